#pragma once
// The entry module: command-line options, command dispatch, the server's start-up sequence
// (`run`), `initAdmin`, and the service host commands.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"

namespace orvex::platform {
class ServiceManager;
}

namespace orvex::app {

// The usage text, printed on standard error.
extern const std::string_view kUsage;

struct Options {
  std::string config;              // -config: configuration file ("" = none)
  bool service = false;            // -service: run as a service
  std::vector<std::string> args;   // the command word and its arguments
};

enum class ParseOutcome {
  Ok,
  Help,   // -h or -help: usage, exit status 0
  Error,  // unknown option, missing or bad value: complaint, usage, exit status 2
};

// Parses the options in the single-dash style (also "--name", "-name=value", "-name value",
// "-service=false"); parsing stops at the first argument that is not an option, and "--"
// ends the options. On Error, `complaint` holds the one-line message.
ParseOutcome ParseOptions(const std::vector<std::string>& argv, Options& options, std::string& complaint);

// The path made absolute against the working directory and cleaned ("a/../b" -> "/cwd/b");
// nullopt when the working directory cannot be read.
std::optional<std::string> AbsolutePath(std::string_view path);

// The web server's data folder: that of the database (ORVEX_DB), made absolute. The database,
// its backups (unless ORVEX_BACKUP_DIR says otherwise), the web server's log (unless ORVEX_LOG
// does), the first administrator's password file and the "updates" folder with pending.json and
// the downloads live there. It is the only folder the web server's account writes, so nothing
// in it decides what the update service runs; with the default "./orvex.db" it is the folder of
// the configuration file (or of the executable), as it always was.
std::string DataFolder(std::string_view db_path);

struct RunOptions {
  // Running as a service: there is no console, so a generated first administrator password
  // goes to a file beside the database instead of standard output (which is the log file).
  bool service = false;
};

// Builds the server in its fixed order, serves until `cancel` fires, then shuts down
// gracefully (5 s). Returns an error when a start-up step fails or the server stops by itself.
Status run(CancelSignal& cancel, const RunOptions& options = {});

// Creates the first administrator from ORVEX_INIT_ADMIN_PASSWORD.
Status initAdmin();

// The command "reset-admin-password": gives the administrator "admin" (or, when there is no
// such user, the oldest administrator) a new generated password and writes an audit entry;
// without any administrator it creates "admin" as the first start does. The password is shown
// as at the first start: on standard output, or with `to_file` (service mode) in the
// owner-only file beside the database.
Status resetAdminPassword(bool to_file);

// Writes the password of "admin" under the heading "ORVEX — <title>" into
// "initial-admin-password.txt" beside the database, readable by the owner only, and logs
// `logged` with the file's path (never the password).
Status SaveAdminPasswordFile(const std::string& db_path, std::string_view title,
                             std::string_view logged, std::string_view password);

// True when the process should run as a service: the -service switch, or the service
// manager started it.
bool isWindowsService(bool service_flag);
// Runs as the web-server service (update_service false) or as the update service until the
// service manager stops it; answers the process exit status (on Linux the service's exit
// code, which systemd reads; on Windows 0, the manager holding the code).
Result<int> runService(const std::string& config_path, bool update_service);
// "service ACTION": install | uninstall | start | stop.
Status serviceCommand(std::string_view action, const std::string& config_path);
// What the update chain takes from outside the portable code. The program's own definition
// (update_seams.cpp, linked only into the program) is the built-in release key and the
// system's service manager; the update chain's test build links one with its own key and a
// service manager that runs "update-apply" as a child process.
struct UpdateSeams {
  std::string release_key;  // "" = the built-in key
  std::function<std::unique_ptr<platform::ServiceManager>()> service_manager;
};
const UpdateSeams& updateSeams();

// "update-apply" without -service.
Status updateApplyCommand(const std::string& config_path);

}  // namespace orvex::app
