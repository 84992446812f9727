/*
 * Checks passwords, keeps login sessions in the database and wraps route handlers in access
 * checks. Login looks up the user, verifies the bcrypt hash and has createSession store a row and
 * set the cookie. On later requests RequireAuth passes that cookie to UserFromRequest, which loads
 * the user, permissions and CSRF token, and then puts the user into the request. RequireCSRF,
 * RequirePermission and RequireAdmin only read that stored user, so RequireAuth has to run before
 * them. Database connections are borrowed for short scopes and given back before slow hashing or a
 * further borrow.
 */
#include "auth/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/base64.h"

namespace orvex::auth {

namespace {

constexpr int kBcryptCost = 12;
// The limit counts bytes, not characters: 36 two-byte umlauts already fill it. bcrypt ignores
// input beyond it, so hashPasswordCost refuses longer text instead of hashing only the start.
constexpr std::size_t kBcryptMaxBytes = 72;
constexpr int kLoginMaxAttempts = 5;
constexpr auto kLoginWindow = std::chrono::seconds(60);
// Private context key under which RequireAuth stores the request's user.
const std::string kUserContextKey = "orvex.auth.user";

Result<std::string> randomBytes(std::size_t n) {
  std::string buf(n, '\0');
  // RAND_bytes reports success only with 1. Other results become an error, so a token or salt is
  // never built from the zero-filled buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1)
    return Fail("Zufallsquelle: RAND_bytes fehlgeschlagen");
  return buf;
}

// Returns a view into `s`, so the caller's text must outlive the result. Text made only of white
// space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Host part of "host:port" / "[v6]:port"; the whole text when there is no port to split off
// (or when it cannot be split cleanly).
std::string hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    // Splits only if the first ']' is directly followed by ':'. For "[a::b]:80" `close` is 5, and
    // the four characters from index 1 give "a::b".
    auto close = addr.find("]:");
    if (close != std::string_view::npos && addr.find(']') == close)
      return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  auto colon = addr.find(':');
  // A second colon without brackets means a bare IPv6 address, where no port can be told apart, so
  // the text is kept whole.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return std::string(addr);
  return std::string(addr.substr(0, colon));
}

std::chrono::system_clock::time_point toSystem(Time t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

// The stored-time text of a column; a NULL or unreadable text gives the zero time, as the
// column is informative only (created_at).
Time optionalTime(const db::Statement& st, int col) {
  auto text = st.OptText(col);
  if (!text) return Time{};
  auto t = ParseUTC(*text);
  return t ? *t : Time{};
}

// Relies on the column order id, username, password_hash, role, created_at at positions 0 to 4.
// Both SELECTs that feed it must keep that order; UserFromRequest puts its extra columns from 5
// on. Permissions and CSRFToken are not filled here.
domain::User scanUser(const db::Statement& st) {
  domain::User u;
  u.ID = st.Int(0);
  u.Username = st.Text(1);
  u.PasswordHash = st.Text(2);
  u.Role = st.Text(3);
  u.CreatedAt = optionalTime(st, 4);
  return u;
}

}  // namespace

// ---- limiter -------------------------------------------------------------------------------

bool rateLimiter::allow(std::string_view key, Clock::time_point now) {
  // One lock covers pruning, counting and appending, so two simultaneous requests cannot both take
  // the last free slot. With a limit of 5 in 60 s and attempts at 0, 10, 20, 30 and 40 s, a try at
  // 50 s is refused. At 60 s the cut-off is 0, the first attempt drops out and the try is allowed.
  std::lock_guard lock(mu_);
  const auto cutoff = now - window_;
  // Must run before the lookup: pruning may erase this very key, which would leave `it` dangling.
  pruneIdle(cutoff);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) it = attempts_.emplace(std::string(key), std::vector<Clock::time_point>{}).first;
  auto& list = it->second;
  // Keep, in order, only the attempts strictly after the cut-off.
  list.erase(list.begin(),
             std::find_if(list.begin(), list.end(), [&](auto t) { return t > cutoff; }));
  // Only allowed attempts are recorded. A refused one does not lengthen the wait, and a list never
  // grows beyond max_ entries.
  if (static_cast<int>(list.size()) < max_) {
    list.push_back(now);
    return true;
  }
  return false;
}

// At most once per window, drops every key whose newest attempt has left the window: such a
// key behaves exactly like a key never seen, so forgetting it changes no answer.
void rateLimiter::pruneIdle(Clock::time_point cutoff) {
  // Recovers the caller's `now` from the cut-off. The caller, allow, already holds mu_, so locking
  // it again here would be wrong.
  const auto now = cutoff + window_;
  if (last_prune_ && now - *last_prune_ < window_) return;
  last_prune_ = now;
  std::erase_if(attempts_, [&](const auto& kv) {
    // Attempts are appended in call order, so back() is the newest; the empty test must come first
    // because back() on an empty list is undefined. The "<=" is the exact counterpart of the
    // strict ">" in allow.
    return kv.second.empty() || kv.second.back() <= cutoff;
  });
}

std::size_t rateLimiter::size() const {
  // The count can include idle keys that the next pruning will drop.
  std::lock_guard lock(mu_);
  return attempts_.size();
}

std::unique_ptr<rateLimiter> newRateLimiter(int max, rateLimiter::Clock::duration window) {
  return std::make_unique<rateLimiter>(max, window);
}

// ---- passwords and tokens ------------------------------------------------------------------

Result<std::string> hashPasswordCost(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxBytes) return Fail("bcrypt: password length exceeds 72 bytes");
  // crypt(3) reads the password as a C string: a NUL byte would silently cut it short, so a
  // later login with only the part before it would match.
  if (password.find('\0') != std::string_view::npos)
    return Fail("bcrypt: password contains a NUL byte");
  ORVEX_ASSIGN_OR_RETURN(salt_bytes, randomBytes(16));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Encodes the "$2a$" prefix, cost and salt into one setting string, which crypt_r then takes its
  // parameters from. Cost 12 gives a text starting with "$2a$12$".
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), salt_bytes.data(),
                       static_cast<int>(salt_bytes.size()), setting, sizeof setting) == nullptr)
    return Fail(fmt::format("bcrypt: salt: {}", std::strerror(errno)));
  // crypt_r keeps its working state here instead of in a shared static buffer, so parallel
  // requests do not disturb each other. The structure is large, hence the heap, and must be zeroed
  // before its first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // A string_view need not end in a NUL byte, which crypt_r needs; the copy provides it and is
  // wiped right after hashing.
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  // crypt_r can signal failure by a text starting with '*' as well as by a null pointer. Such a
  // text must never be stored as a hash.
  if (out == nullptr || out[0] == '*') return Fail("bcrypt: hashing failed");
  // `out` can point into `data`, so the hash has to be copied before the wipe.
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

Result<std::string> HashPassword(std::string_view password) {
  return hashPasswordCost(password, kBcryptCost);
}

Status VerifyPassword(std::string_view hash, std::string_view password) {
  const Error mismatch("bcrypt: hashedPassword is not the hash of the given password");
  if (password.find('\0') != std::string_view::npos) return Fail(mismatch);
  // Seven characters are the length of the leading part, as in "$2a$12$".
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return Fail("bcrypt: invalid hash");
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  std::string setting(hash);
  // The stored hash doubles as the setting: crypt_r takes version, cost and salt from its start.
  // Hashes made with another cost therefore still verify after kBcryptCost changes.
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  // Compared before `data` is wiped, since `out` can point into it. Equal lengths are checked
  // first because CRYPTO_memcmp reads hash.size() bytes from both sides; its running time does not
  // depend on where they differ.
  bool ok = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (!ok) return Fail(mismatch);
  return {};
}

Result<std::string> newToken() {
  // 32 bytes give 256 random bits. createSession draws two independent values, one as session id
  // and one as CSRF token.
  ORVEX_ASSIGN_OR_RETURN(bytes, randomBytes(32));
  return Base64URLEncode(bytes);
}

Result<std::string> GenerateRandomPassword() {
  ORVEX_ASSIGN_OR_RETURN(bytes, randomBytes(12));
  return Base64URLEncode(bytes);
}

std::string initialPasswordBanner(std::string_view password) {
  const std::string rule(64, '=');
  return fmt::format(
      "\n{0}\n  ORVEX — Initialer Admin-Account angelegt\n  Username: admin\n  Passwort: {1}\n"
      "  Bitte SOFORT nach Login ändern. Dieses Passwort wird nicht erneut angezeigt.\n{0}\n\n",
      rule, password);
}

void LogInitialPassword(std::string_view password) {
  // Standard output only: the log (stderr or the service's log file) never sees the password.
  const std::string text = initialPasswordBanner(password);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output is usually fully buffered when it is not a terminal; without the flush the
  // banner could stay unseen for a long time.
  std::fflush(stdout);
}

// ---- cookies, client address, context ------------------------------------------------------

http::Cookie sessionCookie(std::string_view token, Time expires, bool secure) {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = std::string(token);
  c.path = "/";
  c.expires = toSystem(expires);
  // Page scripts cannot read an HttpOnly cookie, and with SameSite=Strict browsers leave it out of
  // requests started by other sites.
  c.http_only = true;
  c.same_site = http::Cookie::SameSite::Strict;
  c.secure = secure;
  return c;
}

http::Cookie clearSessionCookie(bool secure) {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  // Browsers replace a cookie only when name and path match, so both must stay the same as in
  // sessionCookie.
  c.path = "/";
  c.expires = std::chrono::system_clock::time_point{};  // 1970-01-01 00:00:00 UTC
  c.max_age = 0;
  c.http_only = true;
  c.same_site = http::Cookie::SameSite::Strict;
  c.secure = secure;
  return c;
}

std::string clientIP(const http::Request& r, bool trust) {
  if (trust) {
    // Several header lines count as one list joined by commas, in order.
    std::string joined;
    for (const auto& v : r.headers.Values("X-Forwarded-For")) {
      if (!joined.empty()) joined += ',';
      joined += v;
    }
    if (!trimSpace(joined).empty()) {
      // A proxy appends the address it saw, while earlier entries may have been sent by the
      // client, so only the last one counts: "a, b" gives "b". An empty last entry, as in "a,",
      // falls back to the peer address.
      auto comma = joined.rfind(',');
      auto last = trimSpace(comma == std::string::npos ? std::string_view(joined)
                                                       : std::string_view(joined).substr(comma + 1));
      if (!last.empty()) return std::string(last);
    }
  }
  return hostOf(r.remote_addr);
}

const domain::User* UserFromContext(const http::Request& r) {
  return r.Context<domain::User>(kUserContextKey);
}

void SetUserInContext(http::Request& r, domain::User user) {
  r.SetContext(kUserContextKey, std::move(user));
}

// ---- Service -------------------------------------------------------------------------------

Service::Service(db::DB db, std::chrono::nanoseconds session_ttl, bool behind_proxy)
    : db_(std::move(db)),
      session_ttl_(session_ttl),
      cookie_secure_(behind_proxy),
      login_limiter_(newRateLimiter(kLoginMaxAttempts, kLoginWindow)) {}

std::unique_ptr<Service> NewService(db::DB db, std::chrono::nanoseconds session_ttl,
                                    bool behind_proxy) {
  return std::make_unique<Service>(std::move(db), session_ttl, behind_proxy);
}

void Service::logAudit(std::int64_t user_id, std::string_view action, std::string_view entity,
                       std::int64_t entity_id) {
  // Writing the audit row is best effort: a failure at each step is dropped, so it never turns a
  // login result into an error.
  auto conn = db_->Borrow();
  if (!conn) return;
  auto st = (*conn)->Prepare("INSERT INTO audit_log (user_id, action, entity, entity_id) VALUES (?, ?, ?, ?)");
  if (!st) return;
  // An id of 0 stands for an unknown user and is stored as NULL.
  if (user_id == 0)
    st->BindNull(1);
  else
    st->Bind(1, user_id);
  st->Bind(2, action).Bind(3, entity).Bind(4, entity_id);
  (void)st->Exec();
}

Result<domain::User> Service::userByUsername(std::string_view username) {
  ORVEX_ASSIGN_OR_RETURN(conn, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(
      st, conn->Prepare("SELECT id, username, password_hash, role, created_at FROM users WHERE username = ?"));
  st.Bind(1, username);
  ORVEX_ASSIGN_OR_RETURN(row, st.Step());
  // The NoRows kind lets Login tell an unknown name from a database failure.
  if (!row) return Fail("sql: no rows in result set", Error::Kind::NoRows);
  return scanUser(st);
}

Result<domain::User> Service::Login(http::ResponseWriter& w, std::string_view username,
                                    std::string_view password) {
  auto user = userByUsername(username);
  if (!user) {
    // Only a missing user is audited and answered with the general text; a database error is
    // passed on as it is.
    if (user.error().Is(Error::Kind::NoRows)) {
      logAudit(0, kAuditLoginFailure, "user", 0);
      return Fail(std::string(kInvalidCredentials));
    }
    return Fail(user.error());
  }
  // The connection is back in the pool before bcrypt runs; nothing is locked meanwhile.
  if (!VerifyPassword(user->PasswordHash, password)) {
    logAudit(user->ID, kAuditLoginFailure, "user", user->ID);
    return Fail(std::string(kInvalidCredentials));
  }
  // The success row follows the stored session, so a failed createSession leaves neither a success
  // entry nor a session cookie.
  ORVEX_TRY(createSession(w, user->ID));
  logAudit(user->ID, kAuditLoginSuccess, "user", user->ID);
  // This user comes from userByUsername and has no Permissions or CSRFToken; those are filled by
  // UserFromRequest on later requests.
  return *user;
}

Result<std::string> Service::createSession(http::ResponseWriter& w, std::int64_t user_id) {
  ORVEX_ASSIGN_OR_RETURN(id, newToken());
  ORVEX_ASSIGN_OR_RETURN(csrf, newToken());
  // Rounds the lifetime down to whole seconds: 1500 ms become 1 s. The same `expires` goes into
  // the row and the cookie.
  const Time expires = now() + std::chrono::floor<std::chrono::seconds>(session_ttl_);
  ORVEX_ASSIGN_OR_RETURN(conn, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(
      st, conn->Prepare("INSERT INTO sessions (id, user_id, expires_at, csrf_token) VALUES (?, ?, ?, ?)"));
  st.Bind(1, id).Bind(2, user_id).Bind(3, FormatUTC(expires)).Bind(4, csrf);
  ORVEX_TRY(st.Exec());
  // Set only after the insert succeeded, so the browser never receives an id without a row. The
  // CSRF token stays out of the cookie.
  http::SetCookie(w, sessionCookie(id, expires, cookie_secure_));
  return id;
}

void Service::Logout(http::ResponseWriter& w, const http::Request& r) {
  auto token = r.CookieValue(kSessionCookie);
  if (token && !token->empty()) {
    // Database errors are skipped so that the clearing cookie is still sent.
    if (auto conn = db_->Borrow()) {
      if (auto st = (*conn)->Prepare("DELETE FROM sessions WHERE id = ?")) {
        st->Bind(1, *token);
        (void)st->Exec();
      }
    }
  }
  http::SetCookie(w, clearSessionCookie(cookie_secure_));
}

Result<domain::User> Service::UserFromRequest(const http::Request& r) {
  auto token = r.CookieValue(kSessionCookie);
  if (!token || token->empty()) return Fail("keine Session");
  domain::User user;
  Time expires{};
  std::string csrf;
  {
    // The block gives the connection back before the expiry delete or loadPermissions borrows one,
    // so a request does not hold two at once.
    ORVEX_ASSIGN_OR_RETURN(conn, db_->Borrow());
    ORVEX_ASSIGN_OR_RETURN(
        st, conn->Prepare("SELECT u.id, u.username, u.password_hash, u.role, u.created_at, "
                          "s.expires_at, s.csrf_token FROM sessions s JOIN users u ON s.user_id = u.id "
                          "WHERE s.id = ?"));
    st.Bind(1, *token);
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) return Fail("sql: no rows in result set", Error::Kind::NoRows);
    user = scanUser(st);
    // Unlike created_at, an unreadable expiry is an error, because the decision to admit the
    // request depends on it.
    ORVEX_ASSIGN_OR_RETURN(exp, ParseUTC(st.Text(5)));
    expires = exp;
    csrf = st.Text(6);
  }
  // The session still counts at the exact moment of expiry. The delete below may fail without
  // effect on the answer, as the request is refused either way.
  if (now() > expires) {
    if (auto conn = db_->Borrow()) {
      if (auto st = (*conn)->Prepare("DELETE FROM sessions WHERE id = ?")) {
        st->Bind(1, *token);
        (void)st->Exec();
      }
    }
    return Fail(std::string(kSessionExpired));
  }
  // Role and permissions are read again for each request, so a changed role takes effect without a
  // new login.
  ORVEX_TRY(loadPermissions(user));
  user.CSRFToken = std::move(csrf);
  return user;
}

Status Service::loadPermissions(domain::User& user) {
  ORVEX_ASSIGN_OR_RETURN(conn, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, conn->Prepare("SELECT permission FROM role_permissions WHERE role_name = ?"));
  st.Bind(1, user.Role);
  // Collected in a local map first, so an error halfway through leaves the user's permissions
  // untouched.
  decltype(user.Permissions) perms;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    perms[st.Text(0)] = true;
  }
  user.Permissions = std::move(perms);
  return {};
}

Status Service::UpdatePassword(std::int64_t user_id, std::string_view new_password) {
  // Hashing comes before the borrow, so no connection is held during the slow bcrypt run.
  ORVEX_ASSIGN_OR_RETURN(hash, HashPassword(new_password));
  ORVEX_ASSIGN_OR_RETURN(conn, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, conn->Prepare("UPDATE users SET password_hash = ? WHERE id = ?"));
  st.Bind(1, hash).Bind(2, user_id);
  return st.Exec();
}

void Service::PurgeExpired() {
  auto conn = db_->Borrow();
  if (!conn) return;
  auto st = (*conn)->Prepare("DELETE FROM sessions WHERE expires_at < ?");
  if (!st) return;
  // createSession stores expires_at with FormatUTC too, so the comparison in SQL depends on that
  // format sorting in time order. UserFromRequest checks the expiry itself and does not depend on
  // this purge.
  st->Bind(1, FormatUTC(now()));
  (void)st->Exec();
}

bool Service::AllowLogin(const http::Request& r) {
  // A true answer also records an attempt, so call this once per login try. cookie_secure_ holds
  // the behind_proxy setting and thus also decides whether the forwarded header is read.
  return login_limiter_->allow(clientIP(r, cookie_secure_));
}

Result<std::string> Service::EnsureAdminWithPassword(std::string_view password) {
  {
    ORVEX_ASSIGN_OR_RETURN(conn, db_->Borrow());
    ORVEX_ASSIGN_OR_RETURN(st, conn->Prepare("SELECT COUNT(1) FROM users WHERE role = 'admin'"));
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    // An empty result clearly means "nothing created", since an empty password is replaced by a
    // generated one below.
    if (row && st.Int(0) > 0) return std::string();
  }
  std::string pw(password);
  if (pw.empty()) {
    ORVEX_ASSIGN_OR_RETURN(generated, GenerateRandomPassword());
    pw = std::move(generated);
  }
  ORVEX_ASSIGN_OR_RETURN(hash, HashPassword(pw));
  ORVEX_ASSIGN_OR_RETURN(conn, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(
      st, conn->Prepare("INSERT INTO users (username, password_hash, role) VALUES (?, ?, 'admin')"));
  st.Bind(1, "admin").Bind(2, hash);
  ORVEX_TRY(st.Exec());
  // Only the hash is stored, so this return value is the caller's one chance to show a generated
  // password.
  return pw;
}

// ---- guards --------------------------------------------------------------------------------

http::Handler Service::RequireAuth(http::Handler next) {
  // The handler captures `this`, so the Service must outlive the routes built from it.
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto user = UserFromRequest(r);
    if (!user) {
      // Status 303 makes the browser fetch the login page with GET even after a POST.
      http::Redirect(w, r, "/login", 303);
      return;
    }
    SetUserInContext(r, std::move(*user));
    next(w, r);
  };
}

http::Handler Service::RequireCSRF(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Other methods pass unchecked, so routes that change data must accept only POST.
    if (r.method != "POST") {
      next(w, r);
      return;
    }
    const std::string content_type = r.headers.Get("Content-Type");
    const domain::User* user = UserFromContext(r);
    auto tokenMatches = [&](std::string_view sent) {
      // An empty session token never matches; otherwise a request without a token would equal it.
      // The size test keeps CRYPTO_memcmp within both texts.
      return user != nullptr && !user->CSRFToken.empty() && sent.size() == user->CSRFToken.size() &&
             CRYPTO_memcmp(sent.data(), user->CSRFToken.data(), sent.size()) == 0;
    };
    // A prefix test, because the header may carry parameters such as "; charset=utf-8".
    if (content_type.starts_with("application/json")) {
      // JSON posts of our page scripts carry the token in a header; the body stays unread
      // for the handler.
      if (!tokenMatches(r.headers.Get("X-CSRF-Token"))) {
        http::Error(w, "CSRF-Validierung fehlgeschlagen", 403);
        return;
      }
      next(w, r);
      return;
    }
    Status parsed;
    if (content_type.starts_with("multipart/form-data")) {
      // A declared length over the limit would fail at the limit anyway; refusing it now
      // spares reading (and spilling to disk) 600 MiB first.
      if (r.content_length > http::kMaxMultipartBytes) {
        http::Error(w, "Ungültige Anfrage", 400);
        return;
      }
      // Also covers bodies that declare no length, and must be set before parsing starts reading.
      r.LimitBody(http::kMaxMultipartBytes);
      parsed = r.ParseMultipartForm(http::kMultipartMemory);
    } else {
      parsed = r.ParseForm();
    }
    if (!parsed) {
      http::Error(w, "Ungültige Anfrage", 400);
      return;
    }
    if (!tokenMatches(r.FormValue("csrf_token"))) {
      http::Error(w, "CSRF-Validierung fehlgeschlagen", 403);
      return;
    }
    next(w, r);
  };
}

http::Middleware RequirePermission(std::string key) {
  return [key = std::move(key)](http::Handler next) -> http::Handler {
    // The key is copied, not moved, because one middleware may wrap several handlers.
    return [key, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const domain::User* user = UserFromContext(r);
      // Without RequireAuth in front there is no stored user, and the answer is 403 instead of a
      // redirect to the login page.
      if (user == nullptr || !user->Has(key)) {
        http::Error(w, "Keine Berechtigung: " + key, 403);
        return;
      }
      next(w, r);
    };
  };
}

http::Handler RequireAdmin(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const domain::User* user = UserFromContext(r);
    if (user == nullptr || !user->IsAdmin()) {
      http::Error(w, "Nur für Admins", 403);
      return;
    }
    next(w, r);
  };
}

}  // namespace orvex::auth
