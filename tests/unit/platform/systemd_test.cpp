/*
 * Tests the service manager that turns ORVEX and ORVEXUpdate into systemd units, driven through
 * the same install, start, stop and uninstall functions as on Windows. Layout builds a program, a
 * configuration and a place for data in a temporary folder, and Recorder answers the manager's
 * commands from memory, so the unit files, the polkit rule and the command lines can be compared
 * as text. Two tests go further: one hands the generated units to the real systemd-analyze, the
 * other puts small shell scripts for systemctl and getent first on PATH. What the tests can check
 * depends on whether they run as root.
 */
#include "platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "platform/services.h"
#include "unit/temp_dir.h"

namespace orvex::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using unittest::ReadFile;
using unittest::TempDir;
using unittest::WriteFile;

namespace fs = std::filesystem;

// The account the tests give the web server: nobody when the test may hand folders to another
// user (root), else the test's own user.
uid_t webUid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }
gid_t webGid() { return ::geteuid() == 0 ? 65534 : ::getegid(); }
// One line in passwd format with the same numbers as webUid and webGid, so the data folder is
// handed to an account the test can compare with. The recorder and the getent script both answer
// with it.
std::string passwdLine() {
  return "orvex:x:" + std::to_string(webUid()) + ":" + std::to_string(webGid()) + "::/nonexistent:/usr/sbin/nologin\n";
}

// A command runner that records every command, answers "systemctl show" from a table and
// "getent passwd" with the account once it exists.
struct Recorder {
  // One entry per command, its arguments joined by spaces; an argument that itself holds a space
  // can't be told apart here.
  std::vector<std::string> calls;
  std::map<std::string, std::string> show;  // unit → properties text
  bool user_exists = false;

  // The returned function holds the address of this Recorder, which therefore has to outlive the
  // manager that uses it and must not be moved.
  CommandRunner Runner() {
    return [this](const std::vector<std::string>& argv) -> SysResult<CommandResult> {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      // From now on getent finds the account. A second installation with the same recorder
      // therefore sees it and has no reason to call useradd again.
      if (argv[0] == "useradd") user_exists = true;
      // Status 2 is what getent returns for a key it can't find, so before useradd the account is
      // reported as missing and not as a failed command.
      if (argv[0] == "getent") return CommandResult{user_exists ? 0 : 2, user_exists ? passwdLine() : ""};
      // The unit is taken from the last argument. A unit without an entry in the table gets an
      // empty text with status 0.
      if (argv.size() > 1 && argv[1] == "show") return CommandResult{0, show[argv.back()]};
      return CommandResult{0, ""};
    };
  }
};

// An installation in the test's own folder, laid out as the README says: program and
// configuration in folders of root's (the test's folder stands in for "/"), the data folder
// to be made for the web server's account.
struct Layout {
  TempDir root;
  // The space and the percent sign are deliberate: in the unit file the path has to be quoted and
  // the sign doubled, as in "orvex 100%%".
  std::string Program() const { return root.File("opt/orvex 100%/orvex"); }
  std::string Config() const { return root.File("etc/orvex/orvex.conf"); }
  std::string Data() const { return root.File("var/lib/orvex"); }

  // A non-empty argument just means that the test brings its own program; its value isn't used as
  // a path, and no program file is written. The data folder isn't made either, only its parent,
  // since creating it is the installation's task.
  explicit Layout(const std::string& program = "") {
    for (const char* d : {"opt/orvex 100%", "etc/orvex", "var/lib"}) fs::create_directories(root.File(d));
    if (program.empty()) {
      WriteFile(Program(), "#!/bin/sh\n");
      // Sets mode 0755 whatever the umask was, so that neither the group nor others can write to
      // the program, which the layout check would refuse.
      fs::permissions(Program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    }
    WriteFile(Config(), "ORVEX_DB=" + Data() + "/orvex.db\n");
  }
};

// The members are built in the order they are declared: newManager reads layout, dir and rec, and
// ctx refers to manager and console. Moving manager above them would use members that don't exist
// yet.
struct SystemdHost {
  Layout layout;
  TempDir dir;
  Recorder rec;
  std::unique_ptr<ServiceManager> manager;
  std::string out;
  Console console{[this](const std::string& s) { out += s; }, [](const std::string&) {}};
  ServiceContext ctx;

  explicit SystemdHost(const std::string& data_dir = "")
      : manager(newManager(data_dir.empty() ? layout.Data() : data_dir)), ctx{*manager, RealClock(), console} {}
  std::unique_ptr<ServiceManager> newManager(const std::string& data_dir) {
    SystemdOptions o;
    o.unit_dir = dir.File("units");
    o.polkit_dir = dir.File("polkit");
    o.run = rec.Runner();
    o.data_dir = data_dir;
    // The check of who may write ends at the test's own folder. Going on up to "/" would pass the
    // shared temporary folder, which is refused because everyone can write there.
    o.layout_top = layout.root.Path().string();
    return NewSystemdServiceManager(o);
  }
  std::string Unit(const std::string& name) { return ReadFile(dir.File("units/" + name)); }
  SysStatus Install() { return installService(ctx, layout.Program(), layout.Config()); }
};

// The search goes on behind the inserted text, so a replacement that contains the searched text
// isn't replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The confinement both units share, after their own lines.
const char* kSandbox = R"(NoNewPrivileges=yes
ProtectSystem=strict
ReadWritePaths=@WRITABLE@
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
SystemCallErrorNumber=EPERM
)";

// Systemd expands percent signs, so the one in the path is written twice. Keys beginning with X-
// are ignored by systemd and carry what it has no setting for, such as the three restart delays,
// of which RestartSec uses the first. StartLimitIntervalSec=0 turns off the start limit, so
// repeated failures don't end the restarts. The sandbox text ends with a newline, which is why the
// next key follows its placeholder directly.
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
ExecStart="@ROOT@/opt/orvex 100%%/orvex" "-service" "-config" "@ROOT@/etc/orvex/orvex.conf"
User=orvex
Group=orvex
UMask=0077
CapabilityBoundingSet=
AmbientCapabilities=
@SANDBOX@ProtectProc=invisible
ProcSubset=pid
PrivateIPC=yes
RemoveIPC=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
Restart=on-failure
RestartSec=5
X-ORVEX-RestartDelays=5 10 30
X-ORVEX-ResetPeriod=86400

[Install]
WantedBy=multi-user.target
)";

// Without a User line this unit runs as root, and without an [Install] section it can't be
// enabled, so it runs when started. The one capability kept lets it read past file permissions;
// without it even root couldn't look into the web server's 0700 data folder. It has no network,
// and KillMode=process leaves child processes alone when the unit is stopped.
const char* kUpdateUnit = R"(# Erzeugt von "orvex service install"; wird bei jeder Installation neu geschrieben.
[Unit]
Description=Installiert signierte ORVEX-Updates, wenn ein*e Admin sie in ORVEX anstößt. Läuft nur kurz.
X-ORVEX-DisplayName=ORVEX Update
X-ORVEX-Account=LocalSystem

[Service]
Type=oneshot
ExecStart="@ROOT@/opt/orvex 100%%/orvex" "-service" "-config" "@ROOT@/etc/orvex/orvex.conf" "update-apply"
KillMode=process
UMask=0022
CapabilityBoundingSet=CAP_DAC_READ_SEARCH
@SANDBOX@PrivateNetwork=yes
IPAddressDeny=any
RestrictAddressFamilies=AF_UNIX
)";

// Permission is given for one user, one unit and the verb "start". For anything else the function
// returns nothing, which leaves the decision to polkit's other rules.
const char* kUpdateRule = R"(// Erzeugt von "orvex service install": der Webserver (Benutzer orvex) darf orvex-update.service nur so steuern.
polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.systemd1.manage-units" &&
      action.lookup("unit") == "orvex-update.service" &&
      subject.user == "orvex" && (action.lookup("verb") == "start")) {
    return polkit.Result.YES;
  }
});
)";

std::string expectedUnit(const char* unit, const std::string& root, const std::string& writable) {
  // The sandbox text goes in first because it contains @WRITABLE@ itself; in the other order that
  // placeholder would remain in the expected unit.
  return replaceAll(replaceAll(replaceAll(unit, "@SANDBOX@", kSandbox), "@WRITABLE@", writable), "@ROOT@", root);
}

TEST(Systemd, InstallWritesBothUnitsTheRuleTheUserAndTheDataFolderAndIsIdempotent) {
  SystemdHost h;
  ASSERT_TRUE(h.Install());
  EXPECT_EQ(h.out, "Dienst ORVEX installiert.\nDienst ORVEXUpdate installiert.\n");
  const std::string root = h.layout.root.Path().string();
  const std::string web = expectedUnit(kWebUnit, root, "\"" + root + "/var/lib/orvex\"");
  // The update service may write to the folders of the program and the configuration, the web
  // server just to its data folder. The paths are quoted one by one, and the percent sign is
  // doubled here too.
  const std::string update =
      expectedUnit(kUpdateUnit, root, "\"" + root + "/opt/orvex 100%%\" \"" + root + "/etc/orvex\"");
  EXPECT_EQ(h.Unit("orvex.service"), web);
  EXPECT_EQ(h.Unit("orvex-update.service"), update);
  EXPECT_EQ(ReadFile(h.dir.File("polkit/50-orvex-update.rules")), kUpdateRule);
  EXPECT_THAT(h.rec.calls, ::testing::Contains("useradd --system --user-group --home-dir /nonexistent "
                                               "--no-create-home --shell /usr/sbin/nologin orvex"));
  EXPECT_THAT(h.rec.calls, ::testing::Contains("systemctl enable orvex.service"));
  EXPECT_THAT(h.rec.calls, ::testing::Not(::testing::Contains("systemctl enable orvex-update.service")));
  // The data folder: the web server's alone.
  struct stat st {};
  // lstat doesn't follow links, so a link to a folder would fail the S_ISDIR check. The mask 07777
  // drops the file type but keeps the setuid, setgid and sticky bits, which must be unset as well.
  ASSERT_EQ(::lstat(h.layout.Data().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, webUid());
  EXPECT_EQ(st.st_gid, webGid());

  h.out.clear();
  // The recorder still knows the account, so the second run must get by without useradd. The unit
  // texts are compared with the same strings as before, which shows that rewriting them changes
  // nothing.
  h.rec.calls.clear();
  ::chmod(h.layout.Data().c_str(), 0750);  // a loosened folder is tightened again
  ASSERT_TRUE(h.Install());
  EXPECT_EQ(h.out, "Dienst ORVEX aktualisiert.\nDienst ORVEXUpdate aktualisiert.\n");
  EXPECT_EQ(h.Unit("orvex.service"), web);
  EXPECT_EQ(h.Unit("orvex-update.service"), update);
  for (const auto& c : h.rec.calls) EXPECT_THAT(c, ::testing::Not(HasSubstr("useradd")));
  ASSERT_EQ(::lstat(h.layout.Data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Whatever the web server's account could change would decide what root runs or reads: such a
// layout is refused with what to change, before any unit, account or folder is made.
TEST(Systemd, InstallRefusesLayoutsTheWebServerCouldChange) {
  // Some cases hand files to another user, and others depend on the layout belonging to root;
  // neither works from an ordinary account.
  if (::geteuid() != 0) GTEST_SKIP() << "braucht root: Ordner werden einem anderen Benutzer übergeben";
  struct Case {
    std::string name;
    std::function<void(const Layout&)> arrange;
    // A function and not a string, because the message contains paths in a temporary folder that
    // exists only once the case runs.
    std::function<std::string(const Layout&)> error;
    std::string data_dir;  // "" = the layout's
  } cases[] = {
      {"program folder writable by others",
       [](const Layout& l) { ::chmod(fs::path(l.Program()).parent_path().c_str(), 0777); },
       [](const Layout& l) {
         // The program itself keeps mode 0755. The message names it first and then the folder that
         // is the actual reason, since whoever can write to the folder can replace the program.
         const std::string d = fs::path(l.Program()).parent_path().string();
         return "ORVEX: Unsichere Installation: Programm " + l.Program() + ": " + d +
                " ist für Gruppe oder andere beschreibbar (Rechte 0777) — bitte \"chmod go-w " + d + "\"";
       },
       ""},
      {"program owned by the web server",
       [](const Layout& l) { (void)::chown(l.Program().c_str(), 65534, 65534); },
       [](const Layout& l) {
         return "ORVEX: Unsichere Installation: Programm " + l.Program() + ": " + l.Program() +
                " gehört dem Benutzer mit der Nummer 65534 statt root — bitte \"chown root:root " + l.Program() +
                "\"";
       },
       ""},
      {"configuration in a sticky folder open to all, like /tmp",
       [](const Layout& l) { ::chmod(fs::path(l.Config()).parent_path().c_str(), 01777); },
       [](const Layout& l) {
         // The sticky bit stops users from deleting or renaming each other's files, but they can
         // still create new ones, so this mode has a message of its own instead of the chmod
         // advice.
         return "ORVEX: Unsichere Installation: Konfigurationsdatei " + l.Config() + ": " +
                fs::path(l.Config()).parent_path().string() +
                " ist für alle beschreibbar (Rechte 01777, auch mit Sticky-Bit nicht sicher) — Programm und "
                "Konfiguration gehören in Ordner, die nur root beschreiben kann, z. B. /opt/orvex und /etc/orvex";
       },
       ""},
      {"configuration writable by its group",
       [](const Layout& l) { ::chmod(l.Config().c_str(), 0664); },
       [](const Layout& l) {
         // Mode 0664 gives write access to the group and not to others; that alone is enough for a
         // refusal.
         return "ORVEX: Unsichere Installation: Konfigurationsdatei " + l.Config() + ": " + l.Config() +
                " ist für Gruppe oder andere beschreibbar (Rechte 0664) — bitte \"chmod go-w " + l.Config() + "\"";
       },
       ""},
      {"database beside the configuration", [](const Layout&) {},
       [](const Layout& l) {
         // The data folder becomes the web server's property. If it were the configuration's
         // folder, that account could replace the file that root's update service reads.
         return "ORVEX: Unsichere Installation: der Datenordner " + fs::path(l.Config()).parent_path().string() +
                " ist der Ordner des Programms oder der Konfigurationsdatei, liegt darüber oder im Arbeitsordner "
                "der Updates — bitte ORVEX_DB in der Konfigurationsdatei (-config) auf einen eigenen Ordner zeigen "
                "lassen, z. B. ORVEX_DB=/var/lib/orvex/orvex.db";
       },
       "etc/orvex"},
      {"database in the update's work folder, which every update empties", [](const Layout&) {},
       [](const Layout& l) {
         // Here the data folder lies below the program's folder, not above or equal to it; the
         // work folder "update" is ruled out separately.
         return "ORVEX: Unsichere Installation: der Datenordner " + fs::path(l.Program()).parent_path().string() +
                "/update ist der Ordner des Programms oder der Konfigurationsdatei, liegt darüber oder im "
                "Arbeitsordner der Updates — bitte ORVEX_DB in der Konfigurationsdatei (-config) auf einen eigenen "
                "Ordner zeigen lassen, z. B. ORVEX_DB=/var/lib/orvex/orvex.db";
       },
       "opt/orvex 100%/update"},
      {"data folder of root's from an earlier layout",
       [](const Layout& l) { fs::create_directories(l.Data()); },
       [](const Layout& l) {
         // A data folder with the wrong owner is not handed over silently: the installation stops
         // and names the commands. A folder that already belongs to the account but has a looser
         // mode is corrected instead, as the test above shows.
         return "ORVEX: Datenordner " + l.Data() + " gehört nicht orvex — bitte \"chown -R orvex:orvex " + l.Data() +
                "\" und \"chmod 0700 " + l.Data() + "\"";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    c.arrange(layout);
    TempDir dir;
    Recorder rec;
    // The start of the case's name decides whether the account already exists. The data folder
    // case needs it, because ownership is compared with an existing account and useradd must not
    // appear in the calls below. Renaming that case changes its setup.
    rec.user_exists = c.name.starts_with("data folder");
    SystemdOptions o;
    o.unit_dir = dir.File("units");
    o.polkit_dir = dir.File("polkit");
    o.run = rec.Runner();
    o.data_dir = c.data_dir.empty() ? layout.Data() : layout.root.File(c.data_dir);
    o.layout_top = layout.root.Path().string();
    auto manager = NewSystemdServiceManager(o);
    std::string out;
    Console console{[&](const std::string& s) { out += s; }, [](const std::string&) {}};
    ServiceContext ctx{*manager, RealClock(), console};
    auto r = installService(ctx, layout.Program(), layout.Config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error(layout));
    EXPECT_EQ(out, "");
    // The refusal has to come before anything is written, so neither a unit file nor a useradd
    // call may be left behind.
    EXPECT_FALSE(fs::exists(dir.File("units/orvex.service")));
    for (const auto& call : rec.calls) EXPECT_THAT(call, Not(HasSubstr("useradd")));
  }
}

TEST(Systemd, GeneratedUnitsPassSystemdAnalyzeVerifyAndAreConfined) {
  // The real program (this test), so that verify finds the executable.
  Layout layout("self");
  TempDir dir;
  Recorder rec;
  SystemdOptions o;
  o.unit_dir = dir.File("units");
  o.polkit_dir = dir.File("polkit");
  o.run = rec.Runner();
  o.data_dir = layout.Data();
  o.layout_top = layout.root.Path().string();
  auto manager = NewSystemdServiceManager(o);
  Console console{[](const std::string&) {}, [](const std::string&) {}};
  ServiceContext ctx{*manager, RealClock(), console};
  const std::string self = *ExecutablePath();
  // Called without a top folder, so the check runs from the test program up to "/". A program in a
  // folder that others can write to would be refused at installation, and the test is skipped
  // there.
  if (auto safe = CheckOnlyAdminWrites(self); !safe) GTEST_SKIP() << "Build-Ordner nicht geschützt: " << safe.error().message;
  ASSERT_TRUE(installService(ctx, self, layout.Config()));
  // The exposure systemd reports (lower is safer; unconfined these units had 9.2 and 9.6):
  // both "OK", the update service although it must stay root.
  const std::map<std::string, double> bound = {{"orvex.service", 2.0}, {"orvex-update.service", 2.0}};
  // Maps each unit to the highest exposure value it may reach; a setting removed from the sandbox
  // shows up here as a higher number.
  for (const auto& [unit, most] : bound) {
    const std::string path = dir.File("units/" + unit);
    // This runs the real tool. The recorder replaces just the commands that the manager issues.
    auto r = RunCommand({"systemd-analyze", "verify", "--man=no", path});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_status, 0) << unit << ": " << r->output;
    // verify can print a warning and still return 0. It may also mention other units of the
    // machine, so the output is searched for this unit's name instead of being required to be
    // empty.
    EXPECT_THAT(r->output, ::testing::Not(HasSubstr(unit))) << r->output;  // no warnings about it

    // With --offline=true the file itself is rated, so the unit doesn't have to be loaded on this
    // machine.
    auto sec = RunCommand({"systemd-analyze", "security", "--offline=true", "--no-pager", path});
    ASSERT_TRUE(sec) << sec.error().message;
    // Group 1 is the number and group 2 the word after it: "Overall exposure level for
    // orvex.service: 1.5 OK" gives 1.5 and OK. The match refers into sec->output, which has to
    // stay unchanged while m is read.
    static const std::regex kLevel(R"(Overall exposure level for \S+: (\d+\.\d) (\S+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sec->output, m, kLevel)) << sec->output;
    EXPECT_LE(std::stod(m[1].str()), most) << unit << "\n" << sec->output;
    EXPECT_THAT(m[2].str(), ::testing::AnyOf("OK", "SAFE")) << unit;
  }
}

// ActiveState alone doesn't decide. "activating" normally means StartPending, but with
// SubState=auto-restart the process has ended and is waiting for its next start, so it counts as
// Stopped with its exit code. After a signal, ExecMainStatus holds the signal's number, and 9 is
// passed on as the exit code.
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
  ASSERT_TRUE(h.Install());
  for (const auto& c : cases) {
    h.rec.show["orvex-update.service"] = c.show;
    auto st = h.manager->Query("ORVEXUpdate");
    ASSERT_TRUE(st) << c.show;
    EXPECT_EQ(st->state, c.state) << c.show;
    EXPECT_EQ(st->service_exit_code, c.service_exit_code) << c.show;
    // 1066 is the Windows code for a service-specific error: it says that the real number is in
    // service_exit_code. With an exit code of 0, both fields are 0.
    EXPECT_EQ(st->win32_exit_code, c.service_exit_code ? 1066u : 0u) << c.show;
  }
  // The same table entry now feeds platformApplyResult, which has to read a failed unit as both
  // stopped and failed, even without a SubState line.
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
  // The empty loop leaves the last argument, the unit's name, in u. start and stop write the state
  // to a file of that name, and show reads it back, giving inactive if there is none. The state
  // changes at once, so the polling finds it at the first look.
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
  // Finds the account whatever is asked, so the installation has no need to create a real user.
  WriteFile(bin.File("getent"), "#!/bin/sh\necho '" + passwdLine() + "'\n");
  std::filesystem::permissions(bin.File("getent"), std::filesystem::perms::owner_all);
  // Copied into a string before PATH is changed, because the pointer from getenv may become
  // invalid with setenv. The scripts' folder then goes in front, so they are found before the real
  // programs.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.Path().string() + ":" + old_path).c_str(), 1);

  TempDir dir;
  Layout layout;
  SystemdOptions o;
  o.unit_dir = dir.File("units");
  o.polkit_dir = dir.File("polkit");
  o.data_dir = layout.Data();
  o.layout_top = layout.root.Path().string();
  // No runner is set in the options here, unlike in the other tests, so the commands are really
  // executed.
  auto manager = NewSystemdServiceManager(o);  // the real runner, looking on PATH
  std::string out;
  Console console{[&](const std::string& s) { out += s; }, [](const std::string&) {}};
  ServiceContext ctx{*manager, RealClock(), console};
  ASSERT_TRUE(installService(ctx, layout.Program(), layout.Config()));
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
  // Queries and daemon-reload are left out, because how often they occur depends on the polling
  // and not on the outcome.
  for (std::string l; std::getline(calls, l);)
    if (!l.starts_with("show") && l != "daemon-reload") changes.push_back(l);
  // The second startService leaves no entry, since the unit was already active. On uninstalling,
  // the update service was never started and is just disabled, while the running web service is
  // stopped first and then disabled. With --no-block systemctl returns at once, and waiting for
  // the stop is left to the caller.
  EXPECT_THAT(changes, ElementsAre("enable orvex.service", "start orvex.service", "stop --no-block orvex.service",
                                   "start orvex.service", "disable orvex-update.service",
                                   "stop --no-block orvex.service", "disable orvex.service"));
  // Uninstalling has to remove the polkit rule along with both units, or the permission to start
  // the update unit would outlive it.
  EXPECT_FALSE(std::filesystem::exists(dir.File("units/orvex.service")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("units/orvex-update.service")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("polkit/50-orvex-update.rules")));
}

}  // namespace
}  // namespace orvex::platform
