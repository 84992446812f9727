#pragma once
// Password login, server-side sessions with CSRF tokens, permissions, the login limiter, the
// security audit log and the access guards that stand in front of the protected routes.
//
// One Service is built at start-up and shared by every request. Everything it keeps lives in
// the database, except the login limiter's attempt lists, which sit behind their own lock.
// No lock is held while bcrypt runs, so a login in progress never delays other requests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timeutil.h"
#include "db/db.h"
#include "domain/domain.h"
#include "http/http.h"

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

// Password attempts per client address: at most `max` allowed attempts in any `window`.
// Only allowed attempts are recorded. Keys whose attempts have all left the window are
// dropped now and then, so the map stays as small as the set of recently active clients.
// Thread-safe: the whole of one allow() runs under the lock.
class rateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  rateLimiter(int max, Clock::duration window) : max_(max), window_(window) {}

  // True when `key` may make another attempt now (and records it).
  bool allow(std::string_view key) { return allow(key, Clock::now()); }
  // Same with an explicit current time (tests drive the clock).
  bool allow(std::string_view key, Clock::time_point now);

  // Number of keys currently remembered.
  std::size_t size() const;

 private:
  void pruneIdle(Clock::time_point cutoff);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Clock::time_point>, std::less<>> attempts_;
  int max_;
  Clock::duration window_;
  std::optional<Clock::time_point> last_prune_;  // time of the last sweep over all keys
};

// A limiter of `max` attempts per `window` (the login limiter: 5 per 60 seconds).
std::unique_ptr<rateLimiter> newRateLimiter(int max, rateLimiter::Clock::duration window);

class Service {
 public:
  // db: the shared database handle; session_ttl: lifetime of a new session; behind_proxy:
  // sets the Secure cookie attribute and makes the limiter key on "X-Forwarded-For".
  Service(db::DB db, std::chrono::nanoseconds session_ttl, bool behind_proxy);

  // Checks user name (exact) and password; on success creates a session and sets the cookie
  // on `w`. Unknown user or wrong password: kInvalidCredentials. Writes the login audit rows.
  Result<domain::User> Login(http::ResponseWriter& w, std::string_view username,
                             std::string_view password);
  // Inserts a new session for `user_id`, sets the session cookie and returns the session id.
  Result<std::string> createSession(http::ResponseWriter& w, std::int64_t user_id);
  // Deletes the request's session (if any) and always sets the clearing cookie.
  void Logout(http::ResponseWriter& w, const http::Request& r);
  // The user of the request's session with Permissions and CSRFToken filled. Fails without a
  // cookie, for an unknown token, after the expiry (kSessionExpired; the row is deleted) and on
  // database errors.
  Result<domain::User> UserFromRequest(const http::Request& r);
  // Replaces user.Permissions with the keys of the user's role.
  Status loadPermissions(domain::User& user);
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

  // Reads a user by exact user name (Permissions not loaded). No row: Error::Kind::NoRows.
  Result<domain::User> userByUsername(std::string_view username);
  // Writes one audit_log row; a user id of 0 is stored as NULL. Failures are ignored.
  void logAudit(std::int64_t user_id, std::string_view action, std::string_view entity,
                std::int64_t entity_id);

  // Guards (see server/): RequireAuth redirects to "/login" (303) for every request without a
  // valid session and otherwise stores the user in the request; RequireCSRF checks the token
  // of every POST and leaves the parsed form on the request.
  http::Handler RequireAuth(http::Handler next);
  http::Handler RequireCSRF(http::Handler next);

  const db::DB& DB() const { return db_; }
  bool CookieSecure() const { return cookie_secure_; }
  std::chrono::nanoseconds SessionTTL() const { return session_ttl_; }

  // Replaces the clock (tests of session expiry).
  void SetClockForTest(std::function<Time()> now) { now_ = std::move(now); }
  // The login limiter (tests drive its clock through allow(key, now)).
  rateLimiter& LoginLimiter() { return *login_limiter_; }

 private:
  Time now() const { return now_ ? now_() : Now(); }

  db::DB db_;
  std::chrono::nanoseconds session_ttl_;
  bool cookie_secure_;
  std::unique_ptr<rateLimiter> login_limiter_;
  std::function<Time()> now_;
};

// Builds the Service with the login limiter of 5 attempts per 60 seconds.
std::unique_ptr<Service> NewService(db::DB db, std::chrono::nanoseconds session_ttl,
                                    bool behind_proxy);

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
// No error when `password` matches `hash`.
Status VerifyPassword(std::string_view hash, std::string_view password);

// 32 random bytes as 43 characters of URL-safe Base64 without padding.
Result<std::string> newToken();
// 12 random bytes as a 16-character URL-safe Base64 password.
Result<std::string> GenerateRandomPassword();

// Prints the framed first-admin banner on standard output (and nowhere else).
void LogInitialPassword(std::string_view password);
// The banner's text (each line ended by "\n"), for LogInitialPassword and its test.
std::string initialPasswordBanner(std::string_view password);

// The limiter key of a request: with `trust` and a non-empty "X-Forwarded-For", its last
// (rightmost) entry, the one our proxy appended; otherwise the host of the peer address.
std::string clientIP(const http::Request& r, bool trust);

// The session cookie as set at login, and the one that ends a session.
http::Cookie sessionCookie(std::string_view token, Time expires, bool secure);
http::Cookie clearSessionCookie(bool secure);

}  // namespace orvex::auth
