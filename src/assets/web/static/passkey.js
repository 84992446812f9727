// What both passkey scripts need: the URL-safe Base64 of the WebAuthn JSON and the plain-text
// error replies of the server.
(function () {
  "use strict";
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
  // A non-success answer becomes an error whose message is the answer's text.
  async function check(resp) {
    if (!resp.ok) throw new Error((await resp.text()).trim() || resp.statusText);
    return resp;
  }
  // Passkeys need a secure page (https, or http on localhost) reached by a host name: browsers
  // refuse an IP address as the relying party. Where they cannot work, no button is offered.
  function usable() {
    if (!window.PublicKeyCredential || !navigator.credentials) return false;
    var host = window.location.hostname;
    var ip = /^\d{1,3}(\.\d{1,3}){3}$/.test(host) || host.indexOf(":") >= 0 || host.charAt(0) === "[";
    return window.isSecureContext === true && !ip;
  }
  var WHY = "Passkeys funktionieren nur über einen Host-Namen mit https (oder über localhost), " +
    "nicht über eine IP-Adresse oder http im Netzwerk; eingestellt wird das mit ORVEX_RPID und ORVEX_RPORIGIN.";
  // Puts the sentence that explains it after `anchor`.
  function explain(anchor) {
    var p = document.createElement("p");
    p.className = "hint passkey-why";
    p.textContent = WHY;
    anchor.parentNode.insertBefore(p, anchor.nextSibling);
    return p;
  }
  // The browser's refusals in German; the server's own texts stay as they are.
  function describe(err) {
    var name = err && err.name;
    if (name === "NotAllowedError") return "Abgebrochen oder Zeit abgelaufen — kein Passkey bestätigt.";
    if (name === "AbortError") return "Abgebrochen.";
    if (name === "InvalidStateError") return "Dieser Passkey ist auf diesem Gerät schon registriert.";
    if (name === "SecurityError") return WHY;
    if (name === "NotSupportedError") return "Dieses Gerät bietet keinen passenden Passkey an.";
    if (name === "TypeError") return "Der Server ist nicht erreichbar.";
    return err && err.message ? err.message : String(err);
  }
  // Runs `ceremony(signal)` with an "Abbrechen" button beside `btn` that ends the wait.
  async function withCancel(btn, ceremony) {
    var controller = new AbortController();
    var cancel = document.createElement("button");
    cancel.type = "button";
    cancel.className = "btn-secondary passkey-cancel";
    cancel.textContent = "Abbrechen";
    cancel.addEventListener("click", function () { controller.abort(); });
    btn.parentNode.insertBefore(cancel, btn.nextSibling);
    // The wait ends on the click itself: a browser may still be setting up its request when the
    // signal fires and then never answer it.
    var aborted = new Promise(function (resolve, reject) {
      controller.signal.addEventListener("abort", function () {
        reject(new DOMException("Abgebrochen", "AbortError"));
      });
    });
    try {
      return await Promise.race([ceremony(controller.signal), aborted]);
    } finally {
      cancel.remove();
    }
  }
  window.orvexPasskey = { fromB64URL: fromB64URL, toB64URL: toB64URL, check: check,
                          usable: usable, explain: explain, describe: describe, withCancel: withCancel };
})();
