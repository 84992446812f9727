/*
 * Tests the service manager built on systemd, which carries out the same install, start, stop and
 * uninstall commands by writing unit files and calling systemctl. Most tests replace the command
 * runner with a Recorder, which logs the commands and supplies the answers, while the files go to
 * a temporary directory and are compared with the expected texts below. One test checks the
 * generated units with the real systemd-analyze, and another uses the default runner with a small
 * systemctl script found through PATH. Together they cover the written files, the commands issued
 * and the translation of systemd states into service states.
 */
#include "platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/services.h"
#include "unit/temp_dir.h"

namespace orvex::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using unittest::ReadFile;
using unittest::TempDir;
using unittest::WriteFile;

// A command runner that records every command and answers "systemctl show" from a table.
struct Recorder {
  // One entry per command with its arguments joined by single blanks, so an argument that contains
  // a blank cannot be told from two arguments.
  std::vector<std::string> calls;
  std::map<std::string, std::string> show;  // unit → properties text
  bool user_exists = false;

  // The returned function captures this, so the Recorder must stay in place and outlive the
  // manager that uses it.
  CommandRunner Runner() {
    return [this](const std::vector<std::string>& argv) -> SysResult<CommandResult> {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      // getent exits with 2 when the name is not in the database, which is how the installer
      // learns that it has to create the user.
      if (argv[0] == "getent") return CommandResult{user_exists ? 0 : 2, ""};
      // The unit name is the last argument of the command. A unit without an entry in the table
      // gets empty text with exit status 0.
      if (argv.size() > 1 && argv[1] == "show") return CommandResult{0, show[argv.back()]};
      return CommandResult{0, ""};
    };
  }
};

// The order of the members matters: newManager reads dir and rec, and ctx needs the manager and
// the console, so each must be declared after what it uses. Destruction runs in reverse, so the
// manager goes before the recorder and the directory.
struct SystemdHost {
  TempDir dir;
  Recorder rec;
  std::unique_ptr<ServiceManager> manager;
  std::string out;
  Console console{[this](const std::string& s) { out += s; }, [](const std::string&) {}};
  ServiceContext ctx;

  SystemdHost() : manager(newManager()), ctx{*manager, RealClock(), console} {}
  std::unique_ptr<ServiceManager> newManager() {
    SystemdOptions o;
    o.unit_dir = dir.File("units");
    o.polkit_dir = dir.File("polkit");
    o.run = rec.Runner();
    return NewSystemdServiceManager(o);
  }
  std::string Unit(const std::string& name) { return ReadFile(dir.File("units/" + name)); }
};

// Compared character by character, so a change in the generated unit has to be repeated here.
// systemd ignores keys that begin with X-, which lets the unit hold settings that have no direct
// counterpart: the three restart delays 5, 10 and 30 are kept there, while RestartSec takes only
// the first. StartLimitIntervalSec=0 turns off the start rate limit, so repeated failures do not
// end the restarts.
const char* kWebUnit = R"(# Erzeugt von "orvex service install"; wird bei jeder Installation neu geschrieben.
[Unit]
Description=ORVEX — Fahrzeugbestandswerkzeug (Webserver)
X-ORVEX-DisplayName=ORVEX Bestandsverwaltung
X-ORVEX-Account=NT AUTHORITY\LocalService
After=network-online.target
Wants=network-online.target
StartLimitIntervalSec=0

[Service]
Type=simple
ExecStart="/opt/orvex 100%/orvex" "-service" "-config" "/srv/orvex/orvex.conf"
User=orvex
Group=orvex
Restart=on-failure
RestartSec=5
X-ORVEX-RestartDelays=5 10 30
X-ORVEX-ResetPeriod=86400

[Install]
WantedBy=multi-user.target
)";

// Without a User line the program runs as root, the counterpart of LocalSystem. There is no
// [Install] section because the unit is started on demand and not at boot. A oneshot unit counts
// as activating until its program ends, so a running update is seen as StartPending.
const char* kUpdateUnit = R"(# Erzeugt von "orvex service install"; wird bei jeder Installation neu geschrieben.
[Unit]
Description=Installiert signierte ORVEX-Updates, wenn ein*e Admin sie in ORVEX anstößt. Läuft nur kurz.
X-ORVEX-DisplayName=ORVEX Update
X-ORVEX-Account=LocalSystem

[Service]
Type=oneshot
ExecStart="/opt/orvex 100%%/orvex" "-service" "-config" "/srv/orvex/orvex.conf" "update-apply"
)";

// The web server runs as an ordinary user and needs this rule to start the update unit. Only the
// verb "start" is granted; for other verbs, units or users the function returns nothing, and
// polkit goes on to its other rules and defaults.
const char* kUpdateRule = R"(// Erzeugt von "orvex service install": der Webserver (Benutzer orvex) darf orvex-update.service nur so steuern.
polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.systemd1.manage-units" &&
      action.lookup("unit") == "orvex-update.service" &&
      subject.user == "orvex" && (action.lookup("verb") == "start")) {
    return polkit.Result.YES;
  }
});
)";

TEST(Systemd, InstallWritesBothUnitsTheRuleAndTheUserAndIsIdempotent) {
  SystemdHost h;
  ASSERT_TRUE(installService(h.ctx, "/opt/orvex 100%/orvex", "/srv/orvex/orvex.conf"));
  EXPECT_EQ(h.out, "Dienst ORVEX installiert.\nDienst ORVEXUpdate installiert.\n");
  std::string web = kWebUnit;
  web.replace(web.find("100%"), 4, "100%%");  // systemd reads "%%" as one "%"
  EXPECT_EQ(h.Unit("orvex.service"), web);
  EXPECT_EQ(h.Unit("orvex-update.service"), kUpdateUnit);
  EXPECT_EQ(ReadFile(h.dir.File("polkit/50-orvex-update.rules")), kUpdateRule);
  EXPECT_THAT(h.rec.calls, ::testing::Contains("useradd --system --user-group --home-dir /nonexistent "
                                               "--no-create-home --shell /usr/sbin/nologin orvex"));
  EXPECT_THAT(h.rec.calls, ::testing::Contains("systemctl enable orvex.service"));
  // The update service has start type OnDemand, so enabling it would be wrong; only the automatic
  // web server is enabled.
  EXPECT_THAT(h.rec.calls, ::testing::Not(::testing::Contains("systemctl enable orvex-update.service")));

  h.out.clear();
  h.rec.calls.clear();
  // getent now answers 0, so the second installation must find the user and leave out useradd. The
  // calls were cleared above, so the check at the end sees only this run.
  h.rec.user_exists = true;
  ASSERT_TRUE(installService(h.ctx, "/opt/orvex 100%/orvex", "/srv/orvex/orvex.conf"));
  EXPECT_EQ(h.out, "Dienst ORVEX aktualisiert.\nDienst ORVEXUpdate aktualisiert.\n");
  EXPECT_EQ(h.Unit("orvex.service"), web);
  EXPECT_EQ(h.Unit("orvex-update.service"), kUpdateUnit);
  for (const auto& c : h.rec.calls) EXPECT_THAT(c, ::testing::Not(HasSubstr("useradd")));
}

TEST(Systemd, GeneratedUnitsPassSystemdAnalyzeVerify) {
  SystemdHost h;
  // The test's own program serves as the service program because systemd-analyze complains when
  // the file named in ExecStart does not exist.
  const std::string self = *ExecutablePath();
  ASSERT_TRUE(installService(h.ctx, self, h.dir.File("orvex.conf")));
  for (const char* unit : {"orvex.service", "orvex-update.service"}) {
    auto r = RunCommand({"systemd-analyze", "verify", "--man=no", h.dir.File(std::string("units/") + unit)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_status, 0) << unit << ": " << r->output;
    // systemd-analyze can print a warning and still exit with 0, so the output is searched as
    // well. Messages about other units of the machine are tolerated.
    EXPECT_THAT(r->output, ::testing::Not(HasSubstr(unit))) << r->output;  // no warnings about it
  }
}

TEST(Systemd, QueryMapsUnitStatesToServiceStates) {
  struct Case {
    std::string show;
    ServiceState state;
    std::uint32_t service_exit_code;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\nResult=success\nExecMainStatus=0\n",
       ServiceState::Running, 0},
      {"LoadState=loaded\nActiveState=activating\nSubState=start\nResult=success\nExecMainStatus=0\n",
       ServiceState::StartPending, 0},
      {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\nResult=success\nExecMainStatus=0\n",
       ServiceState::StopPending, 0},
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\nResult=success\nExecMainStatus=0\n",
       ServiceState::Stopped, 0},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\nResult=exit-code\nExecMainStatus=1\n",
       ServiceState::Stopped, 1},
      {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainStatus=1\n",
       ServiceState::Stopped, 1},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\nResult=signal\nExecMainStatus=9\n",
       ServiceState::Stopped, 9},
  };
  SystemdHost h;
  ASSERT_TRUE(installService(h.ctx, "/opt/orvex/orvex", ""));
  for (const auto& c : cases) {
    h.rec.show["orvex-update.service"] = c.show;
    auto st = h.manager->Query("ORVEXUpdate");
    ASSERT_TRUE(st) << c.show;
    EXPECT_EQ(st->state, c.state) << c.show;
    EXPECT_EQ(st->service_exit_code, c.service_exit_code) << c.show;
    // A non-zero status is reported in the Windows manner: 1066 in the general code and the actual
    // value in the service's own field. A status of 0 leaves both at 0.
    EXPECT_EQ(st->win32_exit_code, c.service_exit_code ? 1066u : 0u) << c.show;
  }
  // This answer has no SubState line, and the failed end must still be recognised from the
  // remaining properties.
  h.rec.show["orvex-update.service"] = "LoadState=loaded\nActiveState=failed\nResult=exit-code\nExecMainStatus=1\n";
  auto applied = platformApplyResult(*h.manager);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->stopped);
  EXPECT_TRUE(applied->failed);

  auto missing = h.manager->Query("ORVEXNix");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kErrorServiceDoesNotExist);
}

TEST(Systemd, StartStopAndUninstallThroughAStandInSystemctl) {
  // A systemctl on PATH that logs its arguments and keeps one state per unit in a file.
  TempDir bin;
  const std::string log = bin.File("calls.log");
  // The empty loop over the arguments leaves the last one in u, which is the unit name even when
  // --no-block comes before it. The unit's state is kept in a file of that name, and a missing
  // file reads as inactive. Other verbs, such as enable and daemon-reload, are only logged and
  // succeed.
  WriteFile(bin.File("systemctl"), "#!/bin/sh\n"
                                   "echo \"$*\" >> '" + log + "'\n"
                                   "dir='" + bin.Path().string() + "'\n"
                                   "for u; do :; done\n"
                                   "case \"$1\" in\n"
                                   "  show) echo LoadState=loaded; echo \"ActiveState=$(cat \"$dir/$u\" 2>/dev/null || echo inactive)\"; echo Result=success ;;\n"
                                   "  start) echo active > \"$dir/$u\" ;;\n"
                                   "  stop) echo inactive > \"$dir/$u\" ;;\n"
                                   "esac\n");
  std::filesystem::permissions(bin.File("systemctl"), std::filesystem::perms::owner_all);
  // Exits with 0 for every query, so the user counts as present and the installation does not try
  // to run useradd on the machine.
  WriteFile(bin.File("getent"), "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bin.File("getent"), std::filesystem::perms::owner_all);
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.Path().string() + ":" + old_path).c_str(), 1);

  TempDir dir;
  SystemdOptions o;
  o.unit_dir = dir.File("units");
  o.polkit_dir = dir.File("polkit");
  auto manager = NewSystemdServiceManager(o);  // the real runner, looking on PATH
  std::string out;
  Console console{[&](const std::string& s) { out += s; }, [](const std::string&) {}};
  ServiceContext ctx{*manager, RealClock(), console};
  ASSERT_TRUE(installService(ctx, "/opt/orvex/orvex", ""));
  ASSERT_TRUE(startService(ctx));
  ASSERT_TRUE(startService(ctx));  // already running
  ASSERT_TRUE(stopService(ctx));
  ASSERT_TRUE(startService(ctx));
  ASSERT_TRUE(uninstallService(ctx));
  ::setenv("PATH", old_path.c_str(), 1);

  EXPECT_EQ(out,
            "Dienst ORVEX installiert.\nDienst ORVEXUpdate installiert.\n"
            "Dienst ORVEX gestartet.\nDienst ORVEX gestartet.\nDienst ORVEX gestoppt.\nDienst ORVEX gestartet.\n"
            "Dienst ORVEXUpdate entfernt.\nDienst ORVEX entfernt.\n");
  std::vector<std::string> changes;  // the calls that change something, without the queries
  std::istringstream calls(ReadFile(log));
  // State queries and daemon-reload are left out, as their number depends on polling and not on
  // what the commands change.
  for (std::string l; std::getline(calls, l);)
    if (!l.starts_with("show") && l != "daemon-reload") changes.push_back(l);
  // The second startService adds no "start" line because the unit was already active. Uninstalling
  // also issues no stop for the update unit, which never ran, while the web server is stopped
  // before it is disabled.
  EXPECT_THAT(changes, ElementsAre("enable orvex.service", "start orvex.service", "stop --no-block orvex.service",
                                   "start orvex.service", "disable orvex-update.service",
                                   "stop --no-block orvex.service", "disable orvex.service"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("units/orvex.service")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("units/orvex-update.service")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("polkit/50-orvex-update.rules")));
}

}  // namespace
}  // namespace orvex::platform
