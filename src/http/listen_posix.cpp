// The listening socket and the descriptor limit on POSIX systems.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "http/listen.h"

namespace orvex::http::internal {
namespace {

// Descriptors beyond the connections: database, log, upload and backup files.
constexpr rlim_t kSpareDescriptors = 1024;

}  // namespace

// Raises the soft descriptor limit towards the hard one.
int RaiseDescriptorLimit(int connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return connections;
  rlim_t want = static_cast<rlim_t>(connections) + kSpareDescriptors;
  if (lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return connections;
  return static_cast<int>(std::max<rlim_t>(lim.rlim_cur > kSpareDescriptors ? lim.rlim_cur - kSpareDescriptors : lim.rlim_cur / 2, 1));
}

void PrepareListener(std::uintptr_t socket) {
  const int on = 1;
  (void)::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

std::optional<std::string> SocketErrorText(int) { return std::nullopt; }

}  // namespace orvex::http::internal
