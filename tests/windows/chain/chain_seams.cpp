// The update chain's seams on Windows, linked only into the two test programs that
// tests/windows/chain/update_chain.sh installs with the real setup: the system's service
// manager (ORVEXUpdate is started by the service control manager, as in the shipped program)
// and the release key the test generated. A service does not inherit the test's environment,
// so the key comes from orvex-chain-key.txt (standard Base64) beside the program: the program
// folder is one only administrators change, and the update service already trusts that
// folder with the program it runs — a test build reading its key from there can be made to
// trust nothing that an administrator could not install anyway. Without the file the program
// refuses to start instead of falling back to the built-in key.
#include <fstream>
#include <sstream>
#include <string>

#include "app/app.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/log.h"
#include "platform/platform.h"

namespace orvex::app {
namespace {

constexpr const char* kKeyFile = "orvex-chain-key.txt";

std::string chainKey() {
  auto exe = platform::ExecutablePath();
  if (!exe) FatalLine(exe.error().message);
  const auto path = files::PathOf(*exe).parent_path() / kKeyFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) FatalLine(files::TextOf(path) + ": Datei fehlt");
  std::ostringstream text;
  text << in.rdbuf();
  std::string line = text.str();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  auto key = Base64Decode(line);
  if (!key || key->size() != 32)
    FatalLine(files::TextOf(path) + ": kein öffentlicher Ed25519-Schlüssel");
  return *key;
}

}  // namespace

const UpdateSeams& updateSeams() {
  static const UpdateSeams seams{chainKey(), [] { return platform::SystemServiceManager(); }};
  return seams;
}

}  // namespace orvex::app
