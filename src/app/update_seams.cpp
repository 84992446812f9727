// The program's update seams: the built-in release key and the system's service manager.
#include "app/app.h"
#include "platform/platform.h"

namespace orvex::app {

const UpdateSeams& updateSeams() {
  static const UpdateSeams seams{"", [] { return platform::SystemServiceManager(); }};
  return seams;
}

}  // namespace orvex::app
