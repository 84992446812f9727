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
  window.orvexPasskey = { fromB64URL: fromB64URL, toB64URL: toB64URL, check: check };
})();
