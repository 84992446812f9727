#pragma once
// Where the systems differ for the server's sockets (listen_posix.cpp, listen_windows.cpp).
// Internal to the http module; the standard library only, so the Windows half builds on its own.
#include <cstdint>
#include <optional>
#include <string>

namespace orvex::http::internal {

// Raises the limit of open descriptors towards what `connections` need besides the program's
// files; returns the number of connections the limit allows (Windows has no such limit).
int RaiseDescriptorLimit(int connections);

// Sets the options of a listening socket (its native handle) before it binds: on POSIX systems
// SO_REUSEADDR, so a restart need not wait for the old connections in TIME_WAIT; on Windows
// SO_EXCLUSIVEADDRUSE instead, because SO_REUSEADDR there lets a second program bind the same
// port (and TIME_WAIT does not block a bind there anyway). A refused option is no error: the
// bind decides.
void PrepareListener(std::uintptr_t socket);

// The text of a system error from a socket call where this system needs its own: on Windows
// the Winsock codes, for which the C library there only knows "unknown error" — the common
// ones in German from our table, the rest as the system words them. Nothing on POSIX systems,
// where the library's text ("address already in use") is the one we show.
std::optional<std::string> SocketErrorText(int system_code);

}  // namespace orvex::http::internal
