// The listening socket on Windows. Sockets there count against no descriptor limit.
#include "common/win32.h"

#include "http/listen.h"

namespace orvex::http::internal {

int RaiseDescriptorLimit(int connections) { return connections; }

void PrepareListener(std::uintptr_t socket) {
  const BOOL on = TRUE;
  (void)::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on);
}

}  // namespace orvex::http::internal
