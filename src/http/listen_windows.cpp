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

// The errors a shop meets when the server starts or the updater connects get a fixed German
// text with the code, whatever the system's language (and wine has no text for them at all).
std::optional<std::string> SocketErrorText(int system_code) {
  const char* text = nullptr;
  switch (system_code) {
    case WSAEADDRINUSE: text = "Adresse wird bereits verwendet (der Port ist belegt)"; break;
    case WSAEACCES: text = "Zugriff verweigert (der Port ist gesperrt oder reserviert)"; break;
    case WSAEADDRNOTAVAIL: text = "Adresse auf diesem Rechner nicht verfügbar"; break;
    case WSAECONNREFUSED: text = "Verbindung abgelehnt"; break;
    case WSAETIMEDOUT: text = "Zeitüberschreitung der Verbindung"; break;
    case WSAECONNRESET: text = "Verbindung von der Gegenseite zurückgesetzt"; break;
    case WSAENETUNREACH: text = "Netzwerk nicht erreichbar"; break;
    case WSAEHOSTUNREACH: text = "Rechner nicht erreichbar"; break;
    case WSAEAFNOSUPPORT: text = "Adressfamilie nicht unterstützt"; break;
    default: break;
  }
  if (text != nullptr) return std::string(text) + " (Fehler " + std::to_string(system_code) + ")";
  if (system_code < WSABASEERR || system_code > WSABASEERR + 1999) return std::nullopt;
  return win::ErrorOf(static_cast<DWORD>(system_code)).message();
}

}  // namespace orvex::http::internal
