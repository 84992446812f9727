// The service host. This build runs in a console only; installing and running the services
// is not built yet, so every action reports that plainly instead of pretending success.
#include <fmt/format.h>

#include "app/app.h"
#include "common/quote.h"

namespace orvex::app {

bool isWindowsService(bool service_flag) {
  // The service manager query joins here once the platform layer offers it.
  return service_flag;
}

Status runService(const std::string&, bool update_service) {
  return Fail(update_service ? "der Update-Dienst ist in diesem Build noch nicht verfügbar"
                             : "der Dienstbetrieb ist in diesem Build noch nicht verfügbar");
}

Status serviceCommand(std::string_view action, const std::string&) {
  if (action == "install" || action == "uninstall" || action == "start" || action == "stop")
    return Fail("die Dienstverwaltung ist in diesem Build noch nicht verfügbar");
  return Fail(fmt::format("unbekannte Aktion {} (install|uninstall|start|stop)", Quote(action)));
}

Status updateApplyCommand(const std::string&) {
  return Fail("das Installieren von Updates ist in diesem Build noch nicht verfügbar");
}

}  // namespace orvex::app
