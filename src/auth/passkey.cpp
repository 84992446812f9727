// The PasskeyService: both passkey ceremonies over our relying party, with the ceremony state in
// webauthn_sessions (one row per begun ceremony, named by the ceremony cookie) and the
// credentials in webauthn_credentials. A passkey login ends like a password login: a session
// row, the session cookie and an audit row.
#include "auth/internal.h"
#include "common/base64.h"
#include "common/log.h"

namespace orvex::auth {
namespace {

constexpr std::string_view kDisplayName = "ORVEX";
constexpr std::string_view kNoCeremony = "keine WebAuthn-Sitzung gefunden";
constexpr std::string_view kUnknownCeremony = "ungültige WebAuthn-Sitzung";
constexpr std::string_view kExpiredCeremony = "WebAuthn-Sitzung abgelaufen";
constexpr std::string_view kBadUserHandle = "ungültiger User-Handle";
constexpr std::string_view kPasskeyNotFound = "Passkey nicht gefunden";

// The cookie lives as long as the ceremony row: storeSession adds the same kCeremonyTTL to the
// current time for the row's expiry, so the two should change together.
http::Cookie ceremonyCookie(std::string_view token, bool secure) {
  http::Cookie c;
  c.name.assign(kCeremonyCookie);
  c.value.assign(token);
  c.path = "/";
  c.max_age = static_cast<int>(std::chrono::seconds(kCeremonyTTL).count());
  c.http_only = true;
  c.same_site = http::Cookie::SameSite::Strict;
  c.secure = secure;
  return c;
}

// The host part of a Host header: without the port, brackets of an IPv6 literal kept.
std::string_view hostWithoutPort(std::string_view host) {
  // An IPv6 literal contains colons itself, so it is cut at the bracket: "[::1]:8080" gives
  // "[::1]". Without a closing bracket the text comes back whole.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  // Without a colon find gives npos and substr keeps everything; "localhost:8080" becomes
  // "localhost".
  return host.substr(0, host.find(':'));
}

}  // namespace

// The text form under which a credential is stored. FinishRegistration writes the row with it and
// FinishLogin updates the row by it, so both must go on using the same encoding.
std::string passkeyIDText(std::string_view raw_id) { return Base64URLEncode(raw_id); }

// The user id as exactly eight bytes, highest byte first: 258 becomes six zero bytes, then 0x01
// and 0x02. Authenticators keep this handle and send it back at login, where FinishLogin's lookup
// reverses it. A change of length or byte order would cut off the passkeys already registered.
std::string userHandle(std::int64_t user_id) {
  std::string handle(8, '\0');
  auto v = static_cast<std::uint64_t>(user_id);
  for (int i = 7; i >= 0; --i) {
    handle[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return handle;
}

PasskeyService::PasskeyService(db::DB db, Service& auth, std::string rpid,
                               std::vector<std::string> rporigins)
    : store_(std::move(db)), auth_(auth), rpid_(std::move(rpid)), rporigins_(std::move(rporigins)) {}

Result<std::unique_ptr<PasskeyService>> NewPasskeyService(db::DB db, Service& auth, std::string rpid,
                                                          std::vector<std::string> rporigins) {
  // A trial run with the fixed settings, its result thrown away: a bad id or origin fails here
  // once instead of in every ceremony. It works on copies, since both values are moved into the
  // service below. An empty id has nothing to test yet, because waForRequest then derives the
  // party from each request.
  if (!rpid.empty()) {
    ORVEX_TRY(webauthn::NewRelyingParty(std::string(kDisplayName), rpid, rporigins));
  }
  return std::make_unique<PasskeyService>(std::move(db), auth, std::move(rpid), std::move(rporigins));
}

// Builds the relying party anew for each ceremony step. A configured id wins together with its
// origins; otherwise both come from the host the request was sent to.
Result<webauthn::RelyingParty> PasskeyService::waForRequest(const http::Request& r) const {
  if (!rpid_.empty()) return webauthn::NewRelyingParty(std::string(kDisplayName), rpid_, rporigins_);
  const std::string host = r.host.empty() ? r.headers.Get("Host") : r.host;
  std::vector<std::string> origins = {"http://", "https://"};
  for (std::string& origin : origins) origin.append(host);
  return webauthn::NewRelyingParty(std::string(kDisplayName), std::string(hostWithoutPort(host)),
                                   std::move(origins));
}

Result<std::vector<webauthn::Credential>> PasskeyService::credentialsByUserID(std::int64_t user_id) const {
  ORVEX_ASSIGN_OR_RETURN(rows, store_.PasskeyCredentialData(user_id));
  std::vector<webauthn::Credential> out;
  for (const std::string& data : rows) {
    // One stored credential that does not parse fails the whole list, and with it each ceremony
    // step that loads this user.
    ORVEX_ASSIGN_OR_RETURN(cred, webauthn::CredentialFromJSON(data));
    out.push_back(std::move(cred));
  }
  return out;
}

Result<webauthn::User> PasskeyService::loadWauthnUser(const domain::User& user) const {
  ORVEX_ASSIGN_OR_RETURN(creds, credentialsByUserID(user.ID));
  return webauthn::User{userHandle(user.ID), user.Username, user.Username, std::move(creds)};
}

// The row is written before the cookie is set, so a failed insert leaves the browser without a
// cookie that names no ceremony. The cookie carries only the random token; the session data stays
// on the server.
Status PasskeyService::storeSession(http::ResponseWriter& w, const webauthn::SessionData& session) const {
  ORVEX_ASSIGN_OR_RETURN(token, newToken());
  ORVEX_TRY(store_.CreateCeremony(token, webauthn::SessionToJSON(session), auth_.Now() + kCeremonyTTL));
  http::SetCookie(w, ceremonyCookie(token, auth_.CookieSecure()));
  return {};
}

Result<webauthn::SessionData> PasskeyService::loadSession(const http::Request& r) const {
  const std::optional<std::string> token = r.CookieValue(kCeremonyCookie);
  if (!token || token->empty()) return Fail(std::string(kNoCeremony));
  // Read and deleted in one statement: of two finish requests with the same cookie, only the
  // first gets the ceremony, and a failed attempt cannot be retried with it.
  auto row = store_.TakeCeremony(*token);
  // Any failure of the store ends up here too, so the caller sees an unknown ceremony and not the
  // store's own error.
  if (!row) return Fail(std::string(kUnknownCeremony));
  // The row is already gone at this point, so an expired ceremony needs no cleanup. The exact
  // moment of expiry still counts as valid.
  if (auth_.Now() > row->ExpiresAt) return Fail(std::string(kExpiredCeremony));
  return webauthn::SessionFromJSON(row->Data);
}

Result<std::string> PasskeyService::BeginRegistration(const http::Request& r, http::ResponseWriter& w,
                                                      const domain::User& user) {
  ORVEX_ASSIGN_OR_RETURN(rp, waForRequest(r));
  ORVEX_ASSIGN_OR_RETURN(wa_user, loadWauthnUser(user));
  ORVEX_ASSIGN_OR_RETURN(begun, webauthn::BeginRegistration(rp, wa_user));
  ORVEX_TRY(storeSession(w, begun.session));
  return std::move(begun.options_json);
}

// The relying party and the user are loaded before loadSession, so a failure there leaves the
// ceremony usable. From loadSession on it is spent: a body over the limit or a failed verification
// means starting again with BeginRegistration.
Status PasskeyService::FinishRegistration(http::Request& r, const domain::User& user,
                                          std::string_view name) {
  ORVEX_ASSIGN_OR_RETURN(rp, waForRequest(r));
  ORVEX_ASSIGN_OR_RETURN(wa_user, loadWauthnUser(user));
  ORVEX_ASSIGN_OR_RETURN(session, loadSession(r));
  ORVEX_ASSIGN_OR_RETURN(body, r.ReadBody(http::kMaxJSONBytes));
  ORVEX_ASSIGN_OR_RETURN(cred, webauthn::FinishRegistration(rp, wa_user, session, body));
  return store_.CreatePasskey(passkeyIDText(cred.id), user.ID, name, webauthn::CredentialToJSON(cred));
}

// Takes no user: the ceremony starts without knowing who logs in, and FinishLogin learns it from
// the user handle in the answer.
Result<std::string> PasskeyService::BeginLogin(const http::Request& r, http::ResponseWriter& w) {
  ORVEX_ASSIGN_OR_RETURN(rp, waForRequest(r));
  ORVEX_ASSIGN_OR_RETURN(begun, webauthn::BeginDiscoverableLogin(rp));
  ORVEX_TRY(storeSession(w, begun.session));
  return std::move(begun.options_json);
}

// Verification calls back into lookup, which finds the account and leaves it in `user`. That copy
// is used only after FinishDiscoverableLogin has succeeded; until then it is merely the account
// the handle claims.
Result<domain::User> PasskeyService::FinishLogin(http::ResponseWriter& w, http::Request& r) {
  ORVEX_ASSIGN_OR_RETURN(rp, waForRequest(r));
  ORVEX_ASSIGN_OR_RETURN(session, loadSession(r));
  ORVEX_ASSIGN_OR_RETURN(body, r.ReadBody(http::kMaxJSONBytes));
  domain::User user;
  // The credential id is ignored here. The account is found by the handle alone, and its stored
  // credentials are handed over for the verification.
  auto lookup = [&](std::string_view, std::string_view handle) -> Result<webauthn::User> {
    if (handle.size() != 8) return Fail(std::string(kBadUserHandle));
    std::uint64_t id = 0;
    // Reads the handle back, highest byte first: trailing bytes 0x01 and 0x02 give (1 << 8) | 2 =
    // 258. The unsigned loop variable matters, since a signed char of 0x80 or more would be
    // sign-extended and overwrite the higher bits.
    for (unsigned char c : handle) id = (id << 8) | c;
    ORVEX_ASSIGN_OR_RETURN(found, store_.UserByID(static_cast<std::int64_t>(id)));
    // The role's permissions are filled in before the copy to `user`, so that the user returned
    // from the login carries them.
    ORVEX_ASSIGN_OR_RETURN(keys, store_.RolePermissions(found.Role));
    for (std::string& key : keys) found.Permissions[std::move(key)] = true;
    user = found;
    return loadWauthnUser(found);
  };
  ORVEX_ASSIGN_OR_RETURN(result, webauthn::FinishDiscoverableLogin(rp, lookup, session, body));
  const std::string id_text = passkeyIDText(result.credential.id);
  // A suspicious counter is only logged; the login goes on.
  if (result.credential.clone_warning) {
    Logf("Passkey {} von {}: Signaturzähler gesunken oder gleich geblieben, möglicherweise geklont",
         id_text, user.Username);
  }
  // The login stands even when the updated counter cannot be written.
  (void)store_.UpdatePasskeyData(id_text, webauthn::CredentialToJSON(result.credential));
  // If no session can be created, the function returns here, before the success is written to the
  // audit log.
  ORVEX_TRY(createSession(auth_, w, user.ID));
  logAudit(auth_, user.ID, kAuditPasskeyLoginSuccess, "user", user.ID);
  return user;
}

Result<std::vector<domain::Passkey>> PasskeyService::Passkeys(std::int64_t user_id) const {
  return store_.Passkeys(user_id);
}

// The owner's id goes to the store along with the passkey id. When nothing was deleted the caller
// gets "not found", with no hint whether the passkey exists under another user.
Status PasskeyService::DeletePasskey(std::string_view id, std::int64_t user_id) const {
  ORVEX_ASSIGN_OR_RETURN(deleted, store_.DeletePasskey(id, user_id));
  if (!deleted) return Fail(std::string(kPasskeyNotFound));
  return {};
}

// A failed purge does no harm to the ceremonies: rows left behind are still refused by the expiry
// check in loadSession.
void PasskeyService::PurgeExpiredSessions() const {
  (void)store_.DeleteExpiredCeremonies(auth_.Now());
}

}  // namespace orvex::auth
