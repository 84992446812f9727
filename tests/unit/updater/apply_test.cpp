#include "updater/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/version.h"
#include "platform/platform.h"
#include "unit/updater/fixture.h"

namespace orvex::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Folder;

// A data folder with a pending release and a program folder of its own; the setup is a
// script that records its argument and folder, started through the platform's detached start.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program_dir());
    setup = "#!/bin/sh\necho \"$1 $(pwd)\" >> '" + marker().string() + "'\n";
  }

  fs::path program_dir() const { return dir.path / "program"; }
  fs::path work() const { return program_dir() / "update"; }
  fs::path marker() const { return dir.path / "started"; }
  fs::path updates() const { return data_dir / "updates"; }

  // The manifest is computed from `setup`, while `on_disk` becomes the download; passing different
  // bytes yields a valid signature over a checksum that does not fit.
  Manifest Prepare(const std::string& version, const std::string& on_disk) {
    Manifest m = testing::ManifestFor(setup, version);
    EXPECT_TRUE(m.Sign(key.priv));
    Pending p{m, 3, std::chrono::system_clock::now()};
    fs::create_directories(updates());
    EXPECT_TRUE(writeJSONAtomic((updates() / "pending.json").string(), PendingToJSON(p)));
    testing::WriteFile(updates() / m.File, on_disk);
    return m;
  }

  Status Apply() {
    ApplyOptions o;
    o.ReleaseKey = key.pub;
    o.ProgramPath = (program_dir() / "orvex").string();
    o.LayoutTop = dir.path.string();
    o.LogDir = log_dir.string();
    o.ConfigPath = config_path;
    return ApplyPending(data_dir.string(), o);
  }

  std::vector<std::string> LogLines() const {
    std::string text = testing::ReadFile(log_dir / "update.log");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      // Drop the time stamp "YYYY-MM-DD hh:mm:ss ".
      lines.push_back(text.substr(start + 20, end - start - 20));
      start = end + 2;
    }
    return lines;
  }

  // The shell creates the marker before echo fills it, so only text ending in a newline counts as
  // complete. After ten seconds the result is "", which fails the caller's comparison.
  std::string WaitForMarker() const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = testing::ReadFile(marker());
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  // Starts the same script once more, directly, and waits (bounded) for its line: a start that
  // a refused Apply let slip was made before this one, so its line would be in the file first.
  void ExpectNothingStarted() const {
    const fs::path probe = dir.path / "probe.sh";
    testing::WriteFile(probe, setup);
    fs::permissions(probe, fs::perms::owner_all);
    ASSERT_TRUE(platform::StartDetached(probe.string(), {"probe"}, dir.path.string()));
    EXPECT_EQ(WaitForMarker(), "probe " + dir.path.string() + "\n");
    fs::remove(marker());
  }

  Folder dir;
  fs::path data_dir = dir.path;  // the web server's data folder
  fs::path log_dir = dir.path;   // the folder of update.log
  std::string config_path;       // "" = none
  testing::TestKey key;
  std::string setup;
};

TEST_F(ApplyTest, VerifiesCopiesAndStartsTheSetupDetached) {
  const Manifest m = Prepare("9999.1", setup);
  // A file from an earlier run, planted to show that the work folder is cleared before the setup
  // is copied in.
  testing::WriteFile(work() / "leftover.exe", "old");
  auto r = Apply();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(WaitForMarker(), "/S " + work().string() + "\n");
  EXPECT_FALSE(fs::exists(work() / "leftover.exe"));
  EXPECT_EQ(testing::ReadFile(work() / m.File), setup);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string("Update auf 9999.1 angefordert (aktuell ") + kVersion + ")");
  EXPECT_EQ(lines[1], "Setup " + m.File + " geprüft (SHA-256 " + m.SHA256 + ")");
  EXPECT_TRUE(lines[2].starts_with("Setup gestartet (PID ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(") — es stoppt ORVEX, ersetzt das Programm und startet den Dienst neu"));
  // pending.json and the download stay for the server's next start.
  EXPECT_TRUE(fs::exists(updates() / "pending.json"));
  EXPECT_TRUE(fs::exists(updates() / m.File));
}

TEST_F(ApplyTest, RefusalsStartNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  std::string exchanged = setup;
  exchanged[3] = 'X';
  const Case cases[] = {
      {"altered after signing",
       [&] {
         Prepare("9999.1", setup);
         auto p = ReadPending((updates() / "pending.json").string());
         p->manifest.SHA256 = SHA256Hex("other");
         ASSERT_TRUE(writeJSONAtomic((updates() / "pending.json").string(), PendingToJSON(*p)));
       },
       "Manifest abgelehnt: Signatur ist ungültig"},
      {"same version", [&] { Prepare(kVersion, setup); },
       std::string("Version ") + kVersion + " ist nicht neuer als " + kVersion},
      {"older version", [&] { Prepare("2000.1", setup); },
       std::string("Version 2000.1 ist nicht neuer als ") + kVersion},
      {"setup exchanged", [&] { Prepare("9999.1", exchanged); }, "Setup passt nicht zur signierten Prüfsumme"},
      {"setup longer", [&] { Prepare("9999.1", setup + "x"); }, "Setup passt nicht zur signierten Prüfsumme"},
      {"setup named outside the folder",
       [&] {
         Prepare("9999.1", setup);
         auto p = ReadPending((updates() / "pending.json").string());
         auto j = PendingToJSON(*p);
         j["manifest"]["file"] = "../program/orvex-setup.exe";
         ASSERT_TRUE(writeJSONAtomic((updates() / "pending.json").string(), j));
       },
       "kein vorgemerktes Update: ungültiger Dateiname \"../program/orvex-setup.exe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path / "update.log");
    c.arrange();
    auto r = Apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    ASSERT_FALSE(LogLines().empty());
    EXPECT_EQ(LogLines().back(), "FEHLER: " + c.error);
    EXPECT_FALSE(fs::exists(work() / "orvex-setup.exe"));
  }
  ExpectNothingStarted();
}

TEST_F(ApplyTest, WithoutPendingRecordOneErrorLine) {
  auto r = Apply();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("kein vorgemerktes Update: open ")) << r.error().Message();
  const auto lines = LogLines();
  // Only the error is logged; the "angefordert" line of a successful run does not appear when the
  // record cannot be read.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "FEHLER: " + r.error().Message());
}

// The web server's account attacks what the update service reads, writes and runs: the
// attacker is the user nobody (through setpriv), update-apply runs as root, as the service
// does. Data folder of nobody's (0700), service and program folders of root's, and root's own
// files in a folder nobody cannot enter — all inside the test's folder. Each attack would make
// a followed link pay off: its target is root's valid record or an exact copy of the setup.
class ApplyAttackTest : public ApplyTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "braucht root: update-apply läuft als root, der Angreifer als nobody";
    ApplyTest::SetUp();
    data_dir = dir.path / "data";
    log_dir = dir.path / "service";
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(log_dir);
    fs::create_directories(secret());
    fs::permissions(secret(), fs::perms::owner_all);
  }

  fs::path secret() const { return dir.path / "secret"; }  // root's alone

  // The release prepared by the web server: its files belong to nobody.
  Manifest PrepareAsWebServer(const std::string& version) {
    Manifest m = Prepare(version, setup);
    for (const auto& p : {data_dir, updates(), updates() / "pending.json", updates() / m.File})
      EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    fs::permissions(data_dir, fs::perms::owner_all);
    return m;
  }

  // Runs `script` with sh as nobody in the updates folder; its exit status.
  int AsNobody(const std::string& script) {
    auto r = platform::RunCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                                   "cd '" + updates().string() + "' && " + script});
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->exit_status : -1;
  }
};

TEST_F(ApplyAttackTest, LinksAndFifosInTheDataFolderAreNotFollowed) {
  const std::string secret_dir = secret().string();
  struct Case {
    std::string name;
    std::function<void(const Manifest&)> root_prepares;  // what the link would lead to
    std::string attack;                                   // nobody's shell commands
    std::string error;
  };
  const Case cases[] = {
      {"pending.json a link to root's valid record",
       [&](const Manifest&) { fs::copy_file(updates() / "pending.json", secret() / "pending.json"); },
       "rm pending.json && ln -s " + secret_dir + "/pending.json pending.json",
       "/updates/pending.json: ist eine symbolische Verknüpfung — ihr wird nicht gefolgt"},
      {"the setup a link to root's exact copy",
       [&](const Manifest& m) { fs::copy_file(updates() / m.File, secret() / m.File); },
       "rm orvex-setup.exe && ln -s " + secret_dir + "/orvex-setup.exe orvex-setup.exe",
       "/updates/orvex-setup.exe: ist eine symbolische Verknüpfung — ihr wird nicht gefolgt"},
      {"the updates folder a link to root's folder with a valid release",
       [&](const Manifest&) { fs::copy(updates(), secret() / "updates"); },
       "cd .. && mv updates updates.old && ln -s " + secret_dir + "/updates updates",
       "/updates: ist eine symbolische Verknüpfung — ihr wird nicht gefolgt"},
      {"pending.json a FIFO that would block a reader", [](const Manifest&) {},
       "rm pending.json && mkfifo pending.json", "/updates/pending.json: keine reguläre Datei"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir);
    fs::remove_all(secret() / "updates");
    fs::remove(secret() / "pending.json");
    fs::remove(secret() / "orvex-setup.exe");
    fs::remove(log_dir / "update.log");
    const Manifest m = PrepareAsWebServer("9999.1");
    c.root_prepares(m);
    const std::string before = testing::ReadFile(secret() / "pending.json");
    ASSERT_EQ(AsNobody(c.attack), 0);
    auto r = Apply();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    ASSERT_FALSE(LogLines().empty());
    EXPECT_EQ(LogLines().back(), "FEHLER: " + r.error().Message());
    EXPECT_FALSE(fs::exists(work() / m.File));
    EXPECT_EQ(testing::ReadFile(secret() / "pending.json"), before);
  }
  ExpectNothingStarted();

  // The same layout without an attack installs: the refusals above are the links'.
  fs::remove_all(data_dir);
  PrepareAsWebServer("9999.1");
  auto r = Apply();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(WaitForMarker(), "/S " + work().string() + "\n");
}

// The layout the service once asked for — the service folder or the program folder writable
// by the web server — is refused before anything is read, written or started.
TEST_F(ApplyAttackTest, FoldersTheWebServerCanChangeAreRefused) {
  PrepareAsWebServer("9999.1");
  const fs::path target = secret() / "target";
  testing::WriteFile(target, "root's file\n");

  // update.log, in a service folder of nobody's, made a link to a file of root's.
  ASSERT_EQ(::chown(log_dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(AsNobody("ln -s " + target.string() + " " + (log_dir / "update.log").string()), 0);
  auto r = Apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Ordner des Update-Protokolls " + log_dir.string() + " ist nicht geschützt: " +
                                     log_dir.string() + " gehört dem Benutzer mit der Nummer 65534 statt root — bitte "
                                     "\"chown root:root " + log_dir.string() + "\"");
  EXPECT_EQ(testing::ReadFile(target), "root's file\n");
  fs::remove(log_dir / "update.log");
  ASSERT_EQ(::chown(log_dir.c_str(), 0, 0), 0);

  // A program folder that nobody may write (owned, or shared like /tmp): the work folder in it
  // could be exchanged between the check of the copy and its start.
  struct Case {
    std::function<void()> arrange;
    std::string why;
  } cases[] = {
      {[&] { ASSERT_EQ(::chown(program_dir().c_str(), 65534, 65534), 0); },
       " gehört dem Benutzer mit der Nummer 65534 statt root"},
      {[&] { fs::permissions(program_dir(), fs::perms::all | fs::perms::sticky_bit); },
       " ist für alle beschreibbar (Rechte 01777, auch mit Sticky-Bit nicht sicher)"},
      {[&] { fs::permissions(program_dir(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                                fs::perms::others_exec); },
       " ist für Gruppe oder andere beschreibbar (Rechte 0775)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(::chown(program_dir().c_str(), 0, 0), 0);
    fs::permissions(program_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::remove(log_dir / "update.log");
    c.arrange();
    r = Apply();
    ASSERT_FALSE(r);
    const std::string expected = "Programmordner " + program_dir().string() + " ist nicht geschützt: " +
                                 program_dir().string() + c.why;
    EXPECT_TRUE(r.error().Message().starts_with(expected)) << r.error().Message();
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_EQ(LogLines()[0], "FEHLER: " + r.error().Message());
    EXPECT_FALSE(fs::exists(work()));
  }

  // A configuration file the web server may change: it could set LD_PRELOAD for the setup.
  ASSERT_EQ(::chown(program_dir().c_str(), 0, 0), 0);
  fs::permissions(program_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  const fs::path config = log_dir / "orvex.conf";
  testing::WriteFile(config, "ORVEX_DB=" + (data_dir / "orvex.db").string() + "\n");
  ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
  fs::remove(log_dir / "update.log");
  config_path = config.string();
  r = Apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Konfigurationsdatei " + config.string() + " ist nicht geschützt: " + config.string() +
                                     " gehört dem Benutzer mit der Nummer 65534 statt root — bitte \"chown root:root " +
                                     config.string() + "\"");
  EXPECT_EQ(LogLines().back(), "FEHLER: " + r.error().Message());

  ExpectNothingStarted();
}

// Exactly 1048576 bytes stay in place and grow to 1048603; one byte more moves the log to
// update.log.old, and the new one holds 27 bytes: 20 for the stamp, 5 for "Zeile", 2 for CR LF.
// The size is read while `write` still exists, so a line must reach the file during the call.
TEST(UpdateLog, RotatesOnlyAboveOneMiB) {
  for (const std::uintmax_t size : {1048576u, 1048577u}) {
    Folder dir;
    const fs::path log = dir.path / "update.log";
    testing::WriteFile(log, std::string(size, 'x'));
    auto write = openUpdateLog(dir.path.string());
    write("Zeile");
    const bool rotated = size > 1048576;
    EXPECT_EQ(fs::exists(dir.path / "update.log.old"), rotated) << size;
    EXPECT_EQ(fs::file_size(log), (rotated ? 0 : size) + 20 + 5 + 2) << size;
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

}  // namespace
}  // namespace orvex::updater
