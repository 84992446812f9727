/*
 * Runs ApplyPending end to end with a shell script in the role of the setup. Prepare signs a
 * manifest with a generated key and stores the pending record and the download in the data folder.
 * Apply then runs the updater on them, and the tests read the outcome from the work folder,
 * update.log and the marker file the script writes. The script runs in a process of its own, so
 * its start is polled for and its absence is checked after a pause. A last test covers log
 * rotation without that fixture.
 */
#include "updater/updater.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/version.h"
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
    // The marker path is absolute because the script runs in the work folder. `$1` and `$(pwd)`
    // expand when it runs, so the marker shows what the updater really passed.
    setup = "#!/bin/sh\necho \"$1 $(pwd)\" > '" + marker().string() + "'\n";
  }

  fs::path program_dir() const { return dir.path / "program"; }
  fs::path work() const { return program_dir() / "update"; }
  fs::path marker() const { return dir.path / "started"; }
  fs::path updates() const { return dir.path / "updates"; }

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

  // The key generated for the test takes the place of the release key, so manifests signed in
  // Prepare can verify. The work folder is expected beside ProgramPath, in "update".
  Status Apply() {
    ApplyOptions o;
    o.ReleaseKey = key.pub;
    o.ProgramPath = (program_dir() / "orvex").string();
    return ApplyPending(dir.path.string(), o);
  }

  // Splits the log at CR LF. For "2026-12-15 10:00:00 Zeile\r\n" the end is 25, substr(20, 5)
  // gives "Zeile" and the next start is 27. Each line must carry the 20-character stamp, or the
  // offsets no longer fit.
  std::vector<std::string> LogLines() const {
    std::string text = testing::ReadFile(dir.path / "update.log");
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

  Folder dir;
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
  // Same length, one byte changed ("#!/Xin/sh"), so a size comparison cannot notice it and the
  // hash has to. The "setup longer" case covers a differing size.
  exchanged[3] = 'X';
  const Case cases[] = {
      {"altered after signing",
       [&] {
         Prepare("9999.1", setup);
         auto p = ReadPending((updates() / "pending.json").string());
         // The old signature stays in the record while the hash changes. ASSERT_TRUE in these
         // lambdas leaves only the lambda, not the test.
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
         // The edit also breaks the signature, yet the expected error names the file: the name is
         // checked first, while the record is read.
         j["manifest"]["file"] = "../program/orvex-setup.exe";
         ASSERT_TRUE(writeJSONAtomic((updates() / "pending.json").string(), j));
       },
       "kein vorgemerktes Update: ungültiger Dateiname \"../program/orvex-setup.exe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a log, so the last line read below belongs to this case.
    fs::remove(dir.path / "update.log");
    c.arrange();
    auto r = Apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(LogLines().back(), "FEHLER: " + c.error);
    EXPECT_FALSE(fs::exists(work() / "orvex-setup.exe"));
  }
  std::this_thread::sleep_for(100ms);  // a wrongly started script would have written by now
  EXPECT_FALSE(fs::exists(marker()));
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
