// The login limiter and the client address it counts by.
#include <algorithm>

#include "auth/internal.h"
#include "common/utf8.h"

namespace orvex::auth {

namespace {

// Host part of "host:port" / "[v6]:port"; the whole text when there is no port to split off
// (or when it cannot be split cleanly).
std::string hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find("]:");
    if (close != std::string_view::npos && addr.find(']') == close)
      return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return std::string(addr);
  return std::string(addr.substr(0, colon));
}

}  // namespace

bool rateLimiter::allow(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto cutoff = now - window_;
  pruneIdle(cutoff);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) it = attempts_.emplace(std::string(key), std::vector<Clock::time_point>{}).first;
  auto& list = it->second;
  // Keep, in order, only the attempts strictly after the cut-off.
  list.erase(list.begin(),
             std::find_if(list.begin(), list.end(), [&](auto t) { return t > cutoff; }));
  if (static_cast<int>(list.size()) < max_) {
    list.push_back(now);
    return true;
  }
  return false;
}

// At most once per window, drops every key whose newest attempt has left the window: such a
// key behaves exactly like a key never seen, so forgetting it changes no answer.
void rateLimiter::pruneIdle(Clock::time_point cutoff) {
  const auto now = cutoff + window_;
  if (last_prune_ && now - *last_prune_ < window_) return;
  last_prune_ = now;
  std::erase_if(attempts_, [&](const auto& kv) {
    return kv.second.empty() || kv.second.back() <= cutoff;
  });
}

std::size_t rateLimiter::size() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

std::unique_ptr<rateLimiter> newRateLimiter(int max, rateLimiter::Clock::duration window) {
  return std::make_unique<rateLimiter>(max, window);
}

std::string clientIP(const http::Request& r, bool trust) {
  if (trust) {
    // Several header lines count as one list joined by commas, in order.
    std::string joined;
    for (const auto& v : r.headers.Values("X-Forwarded-For")) {
      if (!joined.empty()) joined += ',';
      joined += v;
    }
    if (!TrimSpace(joined).empty()) {
      auto comma = joined.rfind(',');
      auto last = TrimSpace(comma == std::string::npos ? std::string_view(joined)
                                                       : std::string_view(joined).substr(comma + 1));
      if (!last.empty()) return std::string(last);
    }
  }
  return hostOf(r.remote_addr);
}

}  // namespace orvex::auth
