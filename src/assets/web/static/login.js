// Passkey login on the login page. Browsers without WebAuthn never see the button.
(function () {
  "use strict";
  var btn = document.getElementById("passkeyBtn");
  var flash = document.getElementById("flashMsg");
  if (!btn) return;
  if (!window.orvexPasskey.usable()) {
    btn.hidden = true;
    btn.style.display = "none";
    if (window.PublicKeyCredential) window.orvexPasskey.explain(btn);
    return;
  }
  var LABEL = "Mit Passkey anmelden";

  var fromB64URL = window.orvexPasskey.fromB64URL;
  var toB64URL = window.orvexPasskey.toB64URL;
  var check = window.orvexPasskey.check;

  btn.addEventListener("click", async function () {
    btn.disabled = true;
    btn.textContent = "Warte auf Passkey…";
    try {
      var begin = await check(await fetch("/passkey/login/begin", { method: "POST" }));
      var options = (await begin.json()).publicKey;
      options.challenge = fromB64URL(options.challenge);
      if (options.allowCredentials) {
        options.allowCredentials.forEach(function (c) { c.id = fromB64URL(c.id); });
      }
      var cred = await window.orvexPasskey.withCancel(btn, function (signal) {
        return navigator.credentials.get({ publicKey: options, signal: signal });
      });
      var r = cred.response;
      var body = {
        id: cred.id,
        rawId: toB64URL(cred.rawId),
        type: cred.type,
        response: {
          clientDataJSON: toB64URL(r.clientDataJSON),
          authenticatorData: toB64URL(r.authenticatorData),
          signature: toB64URL(r.signature),
          userHandle: r.userHandle ? toB64URL(r.userHandle) : null
        }
      };
      await check(await fetch("/passkey/login/finish", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body)
      }));
      window.location.href = "/";
    } catch (err) {
      flash.textContent = "Passkey-Anmeldung fehlgeschlagen: " + window.orvexPasskey.describe(err);
      flash.hidden = false;
      btn.disabled = false;
      btn.textContent = LABEL;
    }
  });
})();
