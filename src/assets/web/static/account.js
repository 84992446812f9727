// Passkey registration on the account page. Browsers without WebAuthn never see the form.
(function () {
  "use strict";
  var area = document.getElementById("passkeyRegArea");
  var btn = document.getElementById("registerPasskeyBtn");
  var nameField = document.getElementById("passkeyName");
  var msg = document.getElementById("passkeyMsg");
  if (!area || !btn) return;
  if (!window.orvexPasskey.usable()) {
    area.hidden = true;
    area.style.display = "none";
    if (window.PublicKeyCredential) window.orvexPasskey.explain(area);
    return;
  }
  var LABEL = "Passkey hinzufügen";
  var csrf = area.getAttribute("data-csrf") || "";

  var fromB64URL = window.orvexPasskey.fromB64URL;
  var toB64URL = window.orvexPasskey.toB64URL;
  var check = window.orvexPasskey.check;
  // The message box, its text inserted as text, never as markup.
  function show(kind, text) {
    msg.textContent = "";
    var box = document.createElement("div");
    box.className = "flash flash-" + kind;
    box.textContent = text;
    msg.appendChild(box);
  }
  function postJSON(url, body) {
    return fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
      body: body
    });
  }

  btn.addEventListener("click", async function () {
    btn.disabled = true;
    btn.textContent = "Warte auf Authenticator…";
    msg.textContent = "";
    try {
      var begin = await check(await postJSON("/passkey/register/begin", "{}"));
      var options = (await begin.json()).publicKey;
      options.challenge = fromB64URL(options.challenge);
      options.user.id = fromB64URL(options.user.id);
      if (options.excludeCredentials) {
        options.excludeCredentials.forEach(function (c) { c.id = fromB64URL(c.id); });
      }
      var cred = await window.orvexPasskey.withCancel(btn, function (signal) {
        return navigator.credentials.create({ publicKey: options, signal: signal });
      });
      var body = {
        id: cred.id,
        rawId: toB64URL(cred.rawId),
        type: cred.type,
        response: {
          clientDataJSON: toB64URL(cred.response.clientDataJSON),
          attestationObject: toB64URL(cred.response.attestationObject)
        }
      };
      var name = nameField.value.trim() || "Passkey";
      await check(await postJSON("/passkey/register/finish?name=" + encodeURIComponent(name),
                                 JSON.stringify(body)));
      show("info", "Passkey erfolgreich registriert. Seite wird neu geladen…");
      setTimeout(function () { window.location.reload(); }, 1200);
    } catch (err) {
      show("error", "Fehler: " + window.orvexPasskey.describe(err));
      btn.disabled = false;
      btn.textContent = LABEL;
    }
  });
})();
