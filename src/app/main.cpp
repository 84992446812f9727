// The entry point: options, the configuration file, then the command word.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "common/files.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/system.h"
#include "common/version.h"
#include "config/config.h"
#include "platform/platform.h"

namespace {

using namespace orvex;

// Writes by length, because a string_view need not end in a NUL byte.
void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  UseUtf8Console();
  const std::vector<std::string> argv_rest = ProgramArguments(argc, argv);
  app::Options options;
  std::string complaint;
  switch (app::ParseOptions(argv_rest, options, complaint)) {
    case app::ParseOutcome::Ok:
      break;
    case app::ParseOutcome::Help:
      writeStderr(app::kUsage);
      return 0;
    case app::ParseOutcome::Error:
      writeStderr(complaint + "\n");
      writeStderr(app::kUsage);
      return 2;
  }

  // The path is made absolute before the folder changes. From "/srv", "-config conf/o.env" becomes
  // "/srv/conf/o.env" and the process moves to "/srv/conf". The relative spelling would then point
  // to "/srv/conf/conf/o.env", so the absolute one is stored for the service calls below. The
  // dereferences rely on Fatalf not returning.
  if (!options.config.empty()) {
    auto abs = app::AbsolutePath(options.config);
    if (!abs) Fatalf("Konfiguration {}: {}", options.config, "Arbeitsverzeichnis nicht lesbar");
    if (auto loaded = config::LoadFile(*abs); !loaded) Fatalf("Konfiguration {}: {}", *abs, loaded.error().Message());
    const std::filesystem::path dir = files::PathOf(*abs).parent_path();
    std::error_code ec;
    std::filesystem::current_path(dir, ec);
    if (ec) Fatalf("Konfiguration {}: chdir {}: {}", *abs, files::TextOf(dir), ec.message());
    options.config = *abs;
  }

  // An empty first argument counts as no command and starts the server too.
  const std::string command = options.args.empty() ? "" : options.args[0];
  if (command.empty()) {
    if (app::isWindowsService(options.service)) {
      auto r = app::runService(options.config, false);
      if (!r) Fatalf("Dienst: {}", r.error().Message());
      return *r;
    }
    // Declared outside the block because the hook's callback holds a reference to it; the hook is
    // gone before the result is reported.
    CancelSignal cancel;
    Status result;
    {
      // Ctrl+C (and SIGTERM, closing the console window) fires the cancellation signal.
      platform::ConsoleStop hook([&cancel] { cancel.Fire(); });
      result = app::run(cancel);
    }
    if (!result) FatalLine(result.error().Message());
    return 0;
  }
  if (command == "service") {
    // A missing action is passed on as "", so serviceCommand has to answer for it.
    const std::string action = options.args.size() > 1 ? options.args[1] : "";
    if (auto r = app::serviceCommand(action, options.config); !r)
      Fatalf("service {}: {}", action, r.error().Message());
    return 0;
  }
  if (command == "version") {
    std::fputs(kVersion, stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  if (command == "init-admin") {
    if (auto r = app::initAdmin(); !r) Fatalf("init-admin: {}", r.error().Message());
    return 0;
  }
  if (command == "update-apply") {
    // The switch has to come before the command word: in "update-apply -service" it lands in
    // options.args and is ignored here. The service's own exit status is passed on.
    if (options.service) {
      auto r = app::runService(options.config, true);
      if (!r) Fatalf("Update-Dienst: {}", r.error().Message());
      return *r;
    } else if (auto r = app::updateApplyCommand(options.config); !r) {
      Fatalf("update-apply: {}", r.error().Message());
    }
    return 0;
  }
  // Exit status 2, the same as for a bad option.
  writeStderr("Unbekannter Befehl " + Quote(command) + "\n\n");
  writeStderr(app::kUsage);
  return 2;
}
