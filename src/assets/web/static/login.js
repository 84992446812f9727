// Passkey login on the login page. Browsers without WebAuthn never see the button.
(function () {
  "use strict";
  var btn = document.getElementById("passkeyBtn");
  var flash = document.getElementById("flashMsg");
  if (!btn) return;
  if (!window.PublicKeyCredential || !navigator.credentials) {
    btn.hidden = true;
    btn.style.display = "none";
    return;
  }
  var LABEL = "Mit Passkey anmelden";

  function fromB64URL(s) {
    s = s.replace(/-/g, "+").replace(/_/g, "/");
    while (s.length % 4) s += "=";
    var bin = atob(s);
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.buffer;
  }
  function toB64URL(buf) {
    var bytes = new Uint8Array(buf);
    var bin = "";
    for (var i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
    return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }
  async function check(resp) {
    if (!resp.ok) throw new Error((await resp.text()).trim() || resp.statusText);
    return resp;
  }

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
      var cred = await navigator.credentials.get({ publicKey: options });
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
      flash.textContent = "Passkey-Anmeldung fehlgeschlagen: " + (err && err.message ? err.message : err);
      flash.hidden = false;
      btn.disabled = false;
      btn.textContent = LABEL;
    }
  });
})();
