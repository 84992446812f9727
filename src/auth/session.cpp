// The Service: password login, server-side sessions with their cookie, the permissions of the
// session's user, the password change and the first administrator account. All data goes
// through the store.
#include "auth/internal.h"

namespace orvex::auth {

namespace {

// Turns a checked password into a stored session with a cookie, and turns that cookie back into a
// user on later requests. Login hands over to createSession, which saves the row before it sets
// the cookie. UserFromRequest looks the row up by the cookie's token and returns the user together
// with the session's CSRF token. Login does not ask the attempt limiter itself, so a handler has
// to call AllowLogin first. EnsureAdminWithPassword stands apart from requests and acts only while
// no administrator exists.
constexpr int kLoginMaxAttempts = 5;
constexpr auto kLoginWindow = std::chrono::seconds(60);

std::chrono::system_clock::time_point toSystem(Time t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

}  // namespace

// ---- cookies -------------------------------------------------------------------------------

http::Cookie sessionCookie(std::string_view token, Time expires, bool secure) {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = std::string(token);
  c.path = "/";
  c.expires = toSystem(expires);
  c.http_only = true;
  c.same_site = http::Cookie::SameSite::Strict;
  c.secure = secure;
  return c;
}

// Name and path must equal those in sessionCookie: a browser replaces a cookie only when both
// match, so a difference would leave the old one in place.
http::Cookie clearSessionCookie(bool secure) {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.path = "/";
  c.expires = std::chrono::system_clock::time_point{};  // 1970-01-01 00:00:00 UTC
  c.max_age = 0;
  c.http_only = true;
  c.same_site = http::Cookie::SameSite::Strict;
  c.secure = secure;
  return c;
}

// ---- helpers shared with passkey login -----------------------------------------------------

Result<std::string> createSession(const Service& svc, http::ResponseWriter& w,
                                  std::int64_t user_id) {
  // Two independent tokens: the id travels in the cookie, while the CSRF token is kept with the
  // session row.
  ORVEX_ASSIGN_OR_RETURN(id, newToken());
  ORVEX_ASSIGN_OR_RETURN(csrf, newToken());
  // Fractions of a second in the lifetime are dropped, so 90.7 s counts as 90 s. Row and cookie
  // get the same expiry.
  const Time expires = svc.Now() + std::chrono::floor<std::chrono::seconds>(svc.SessionTTL());
  ORVEX_TRY(svc.Store().CreateSession(id, user_id, expires, csrf));
  http::SetCookie(w, sessionCookie(id, expires, svc.CookieSecure()));
  return id;
}

Result<domain::User> userByUsername(const Service& svc, std::string_view username) {
  return svc.Store().UserByUsername(username);
}

void logAudit(const Service& svc, std::int64_t user_id, std::string_view action,
              std::string_view entity, std::int64_t entity_id) {
  (void)svc.Store().LogAudit(user_id, action, entity, entity_id);
}

// ---- Service -------------------------------------------------------------------------------

Service::Service(db::DB db, std::chrono::nanoseconds session_ttl, bool behind_proxy)
    : store_(std::move(db)),
      session_ttl_(session_ttl),
      cookie_secure_(behind_proxy),
      login_limiter_(newRateLimiter(kLoginMaxAttempts, kLoginWindow)) {}

Service::~Service() = default;

std::unique_ptr<Service> NewService(db::DB db, std::chrono::nanoseconds session_ttl,
                                    bool behind_proxy) {
  return std::make_unique<Service>(std::move(db), session_ttl, behind_proxy);
}

Result<domain::User> Service::Login(http::ResponseWriter& w, std::string_view username,
                                    std::string_view password) {
  auto user = userByUsername(*this, username);
  if (!user) {
    // Only a missing row is answered as wrong credentials. Other store errors go back unchanged
    // and leave no audit entry.
    if (user.error().Is(Error::Kind::NoRows)) {
      (void)VerifyPassword(kDummyHash, password);  // only for its time
      logAudit(*this, 0, kAuditLoginFailure, "user", 0);
      return Fail(std::string(kInvalidCredentials), Error::Kind::Refused);
    }
    return Fail(user.error());
  }
  // The connection is back in the pool before bcrypt runs; nothing is locked meanwhile.
  if (!VerifyPassword(user->PasswordHash, password)) {
    // The audit row names the account, while the caller gets the same error as for an unknown
    // name.
    logAudit(*this, user->ID, kAuditLoginFailure, "user", user->ID);
    return Fail(std::string(kInvalidCredentials), Error::Kind::Refused);
  }
  // If no session can be created, Login returns here, so a success is audited only once the
  // session exists.
  ORVEX_TRY(createSession(*this, w, user->ID));
  logAudit(*this, user->ID, kAuditLoginSuccess, "user", user->ID);
  return *user;
}

void Service::Logout(http::ResponseWriter& w, const http::Request& r) {
  auto token = r.CookieValue(kSessionCookie);
  // A session that cannot be deleted now ends at its expiry or at the next purge.
  if (token && !token->empty()) (void)store_.DeleteSession(*token);
  // Sent in every case, even without a token or after a failed delete, so the browser forgets the
  // session regardless.
  http::SetCookie(w, clearSessionCookie(cookie_secure_));
}

Result<domain::User> Service::UserFromRequest(const http::Request& r) {
  auto token = r.CookieValue(kSessionCookie);
  if (!token || token->empty()) return Fail("keine Session");
  ORVEX_ASSIGN_OR_RETURN(session, store_.SessionByID(*token));
  // The comparison is strict: a session is still accepted at exactly ExpiresAt.
  if (Now() > session.ExpiresAt) {
    (void)store_.DeleteSession(*token);  // the purge catches it otherwise
    return Fail(std::string(kSessionExpired));
  }
  // The guards see only the user, so the token has to move there; RequireCSRF compares against it.
  session.User.CSRFToken = std::move(session.CSRFToken);
  return std::move(session.User);
}

Status Service::UpdatePassword(std::int64_t user_id, std::string_view new_password) {
  // A password that HashPassword refuses, such as one over 72 bytes, returns here and leaves the
  // stored hash untouched.
  ORVEX_ASSIGN_OR_RETURN(hash, HashPassword(new_password));
  return store_.UpdateUserPassword(user_id, hash);
}

void Service::PurgeExpired() { (void)store_.DeleteExpiredSessions(Now()); }

bool Service::AllowLogin(const http::Request& r) {
  // The proxy setting behind cookie_secure_ also decides whether X-Forwarded-For is believed. Each
  // allowed call uses up one of the five attempts, whatever the login's outcome, so call it once
  // per attempt.
  return login_limiter_->allow(clientIP(r, cookie_secure_));
}

// Returns the plain password of the account just created, or an empty string when an administrator
// already existed and nothing was changed.
Result<std::string> Service::EnsureAdminWithPassword(std::string_view password) {
  ORVEX_ASSIGN_OR_RETURN(exists, store_.AdminExists());
  if (exists) return std::string();
  std::string pw(password);
  if (pw.empty()) {
    // 12 random bytes give a password of 16 Base64 characters.
    ORVEX_ASSIGN_OR_RETURN(generated, GenerateRandomPassword());
    pw = std::move(generated);
  }
  ORVEX_ASSIGN_OR_RETURN(hash, HashPassword(pw));
  ORVEX_TRY(store_.CreateUser("admin", hash, "admin"));
  return pw;
}

}  // namespace orvex::auth
