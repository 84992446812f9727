#pragma once
// Helpers shared by the .cpp files of the auth module (login, passkeys, guards). Not part of
// its API: other modules include only auth.h.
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

#include "auth/auth.h"

namespace orvex::auth {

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

// The limiter key of a request: with `trust` and a non-empty "X-Forwarded-For", its last
// (rightmost) entry, the one our proxy appended; otherwise the host of the peer address.
std::string clientIP(const http::Request& r, bool trust);

// 32 random bytes as 43 characters of URL-safe Base64 without padding (session ids, CSRF
// tokens, ceremony ids).
Result<std::string> newToken();

// Compared with the password when the user name is unknown, so that the answer takes as long
// as for a known name with a wrong password and does not tell which accounts exist. The cost
// is that of every stored hash (12); the password behind it was random and is gone, and the
// hash is never stored, so nothing can log in with it.
inline constexpr std::string_view kDummyHash = "$2a$12$qJaSJju1MqPDtU/epMa8XO0TUh0CbvjINZMi62KBB8Lkf4OgJBjQ6";

// The banner's text (each line ended by "\n"), for LogInitialPassword and its test.
std::string initialPasswordBanner(std::string_view password);

// The session cookie as set at login, and the one that ends a session.
http::Cookie sessionCookie(std::string_view token, Time expires, bool secure);
http::Cookie clearSessionCookie(bool secure);

// Inserts a new session for `user_id` (expiry: now plus the session lifetime), sets the
// session cookie on `w` and returns the session id. Password and passkey login end here. A
// failure (random source, insert) sets no cookie.
Result<std::string> createSession(const Service& svc, http::ResponseWriter& w,
                                  std::int64_t user_id);
// Reads a user by exact user name (Permissions not loaded). No row: Error::Kind::NoRows.
Result<domain::User> userByUsername(const Service& svc, std::string_view username);
// Writes one audit_log row; a user id of 0 is stored as NULL. Failures are ignored: a lost
// audit row must not turn a login into an error.
void logAudit(const Service& svc, std::int64_t user_id, std::string_view action,
              std::string_view entity, std::int64_t entity_id);

}  // namespace orvex::auth
