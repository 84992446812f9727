#pragma once
// Password login, server-side sessions with CSRF tokens, the permissions of the session's user,
// the login limiter and the access guards that stand in front of the protected routes. The
// users, sessions, permission rows and the security audit log are read and written through the
// store; this module holds the rules around them.
//
// One Service is built at start-up and shared by every request. Everything it keeps lives in
// the database, except the login limiter's attempt lists, which sit behind their own lock.
// No lock is held while bcrypt runs, so a login in progress never delays other requests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/webauthn/webauthn.h"
#include "common/error.h"
#include "common/timeutil.h"
#include "db/db.h"
#include "domain/domain.h"
#include "http/http.h"
#include "store/store.h"

namespace orvex::auth {

// Name of the session cookie.
inline constexpr std::string_view kSessionCookie = "orvex_session";

// Audit actions written to audit_log (entity "user" or "system").
inline constexpr std::string_view kAuditLoginSuccess = "login_success";
inline constexpr std::string_view kAuditLoginFailure = "login_failure";
inline constexpr std::string_view kAuditPasskeyLoginSuccess = "passkey_login_success";
inline constexpr std::string_view kAuditPasswordReset = "password_reset";
inline constexpr std::string_view kAuditUserDelete = "user_delete";
inline constexpr std::string_view kAuditUserRoleAssign = "user_role_assign";
inline constexpr std::string_view kAuditBackupCreated = "backup_created";
inline constexpr std::string_view kAuditBackupDownloaded = "backup_downloaded";
inline constexpr std::string_view kAuditBackupDeleted = "backup_deleted";
inline constexpr std::string_view kAuditBackupRestored = "backup_restored";
inline constexpr std::string_view kAuditUpdateRequested = "update_requested";
inline constexpr std::string_view kAuditUpdateInstalled = "update_installed";

// Error text of a failed password login (unknown user or wrong password).
inline constexpr std::string_view kInvalidCredentials = "ungültige Zugangsdaten";
// Error text of a session used after its expiry.
inline constexpr std::string_view kSessionExpired = "session abgelaufen";

class rateLimiter;

class Service {
 public:
  // db: the shared database handle; session_ttl: lifetime of a new session; behind_proxy:
  // sets the Secure cookie attribute and makes the limiter key on "X-Forwarded-For".
  Service(db::DB db, std::chrono::nanoseconds session_ttl, bool behind_proxy);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Checks user name (exact) and password; on success creates a session and sets the cookie
  // on `w`. Unknown user or wrong password: kInvalidCredentials; an unknown user costs one
  // bcrypt comparison like a known one, so the time does not tell whether the name exists. A
  // password over 72 bytes is refused. Writes the login audit rows.
  Result<domain::User> Login(http::ResponseWriter& w, std::string_view username,
                             std::string_view password);
  // Deletes the request's session (if any) and always sets the clearing cookie.
  void Logout(http::ResponseWriter& w, const http::Request& r);
  // The user of the request's session with Permissions and CSRFToken filled. Fails without a
  // cookie, for an unknown token, after the expiry (kSessionExpired; the row is deleted) and on
  // database errors.
  Result<domain::User> UserFromRequest(const http::Request& r);
  // Stores a new bcrypt hash (hashing errors are returned before anything is written).
  Status UpdatePassword(std::int64_t user_id, std::string_view new_password);
  // Deletes expired sessions; errors are ignored.
  void PurgeExpired();
  // True when the request's client address may make another login attempt now.
  bool AllowLogin(const http::Request& r);
  // Creates the user "admin" with `password` (a generated one when empty) unless a user with
  // the role "admin" exists. Returns the password used, or "" when nothing was created.
  Result<std::string> EnsureAdminWithPassword(std::string_view password);
  Result<std::string> EnsureAdmin() { return EnsureAdminWithPassword(""); }

  // Guards (see server/): RequireAuth redirects to "/login" (303) for every request without a
  // valid session and otherwise stores the user in the request; RequireCSRF compares the
  // token of every POST with the session's ("X-CSRF-Token" for JSON, the form field
  // "csrf_token" otherwise): 403 on a mismatch, 400 for a form body the server could not
  // take (its size limits by content type are the http layer's).
  http::Handler RequireAuth(http::Handler next);
  http::Handler RequireCSRF(http::Handler next);

  // The data access the service works through (users, sessions, permissions, audit log).
  const store::Store& Store() const { return store_; }
  bool CookieSecure() const { return cookie_secure_; }
  std::chrono::nanoseconds SessionTTL() const { return session_ttl_; }
  // The current time as the service sees it (session expiry).
  Time Now() const { return now_ ? now_() : orvex::Now(); }

  // Replaces the clock (tests of session expiry).
  void SetClockForTest(std::function<Time()> now) { now_ = std::move(now); }

 private:
  store::Store store_;
  std::chrono::nanoseconds session_ttl_;
  bool cookie_secure_;
  std::unique_ptr<rateLimiter> login_limiter_;
  std::function<Time()> now_;
};

// Builds the Service with the login limiter of 5 attempts per 60 seconds.
std::unique_ptr<Service> NewService(db::DB db, std::chrono::nanoseconds session_ttl,
                                    bool behind_proxy);

// Name of the passkey ceremony cookie.
inline constexpr std::string_view kCeremonyCookie = "orvex_wn_sess";
// Lifetime of a passkey ceremony (begin to finish) and of its cookie.
inline constexpr auto kCeremonyTTL = std::chrono::minutes(5);

// Passkeys: registration on the account page and discoverable login, run by our relying party
// (auth/webauthn). The relying party is built afresh for each step, from the configured id and
// origins or, without a configured id, from the request's Host. Credentials and ceremonies live
// in the database; a finish step consumes its ceremony whether or not it verifies.
class PasskeyService {
 public:
  PasskeyService(db::DB db, Service& auth, std::string rpid, std::vector<std::string> rporigins);

  // The creation options (JSON) for `user`; sets the ceremony cookie.
  Result<std::string> BeginRegistration(const http::Request& r, http::ResponseWriter& w,
                                        const domain::User& user);
  // Verifies the browser's attestation (the request's JSON body) and stores the passkey under
  // `name`.
  Status FinishRegistration(http::Request& r, const domain::User& user, std::string_view name);
  // The assertion options (JSON) of a login without user name; sets the ceremony cookie.
  Result<std::string> BeginLogin(const http::Request& r, http::ResponseWriter& w);
  // Verifies the browser's assertion, opens a session (cookie on `w`) and returns its user.
  Result<domain::User> FinishLogin(http::ResponseWriter& w, http::Request& r);
  // The user's passkeys, oldest first.
  Result<std::vector<domain::Passkey>> Passkeys(std::int64_t user_id) const;
  // Deletes the user's passkey `id`; another user's or an unknown one: "Passkey nicht gefunden".
  Status DeletePasskey(std::string_view id, std::int64_t user_id) const;
  // Deletes expired ceremonies; errors are ignored.
  void PurgeExpiredSessions() const;

 private:
  Result<webauthn::RelyingParty> waForRequest(const http::Request& r) const;
  Result<webauthn::User> loadWauthnUser(const domain::User& user) const;
  Result<std::vector<webauthn::Credential>> credentialsByUserID(std::int64_t user_id) const;
  Status storeSession(http::ResponseWriter& w, const webauthn::SessionData& session) const;
  // Reads and removes the ceremony named by the cookie in one step.
  Result<webauthn::SessionData> loadSession(const http::Request& r) const;

  store::Store store_;
  Service& auth_;
  std::string rpid_;
  std::vector<std::string> rporigins_;
};

// Builds the PasskeyService. With a configured id, the relying party is built once now, so
// that invalid settings stop the start instead of every ceremony.
Result<std::unique_ptr<PasskeyService>> NewPasskeyService(db::DB db, Service& auth, std::string rpid,
                                                          std::vector<std::string> rporigins);

// The passkey text id of a raw credential id (URL-safe Base64 without padding).
std::string passkeyIDText(std::string_view raw_id);
// The 8-byte big-endian user handle of a user id.
std::string userHandle(std::int64_t user_id);

// The user stored by RequireAuth, or nullptr (public routes, tests without the guard).
const domain::User* UserFromContext(const http::Request& r);
// Stores `user` as the request's user (RequireAuth does this; exposed for handler tests).
void SetUserInContext(http::Request& r, domain::User user);

// Guards without state of their own: 403 "Keine Berechtigung: <key>" / 403 "Nur für Admins".
http::Middleware RequirePermission(std::string key);
http::Handler RequireAdmin(http::Handler next);

// bcrypt, version 2a, cost 12, 16 random salt bytes (60-character text). Passwords over 72
// bytes fail with "bcrypt: password length exceeds 72 bytes".
Result<std::string> HashPassword(std::string_view password);
// Same with another cost (tests use a low cost to stay fast; production always uses 12).
Result<std::string> hashPasswordCost(std::string_view password, int cost);
// No error when `password` matches `hash`. A password over 72 bytes never matches (it fails
// with "bcrypt: password length exceeds 72 bytes"), since bcrypt would compare only its start.
Status VerifyPassword(std::string_view hash, std::string_view password);

// 12 random bytes as a 16-character URL-safe Base64 password.
Result<std::string> GenerateRandomPassword();

// Prints the framed first-admin banner on standard output (and nowhere else).
void LogInitialPassword(std::string_view password);

}  // namespace orvex::auth
