/*
 * Runs the updater end to end against a manifest server on loopback and a faked install service,
 * so checks, downloads and the clean-up at the next start need no real setup. A test puts a signed
 * manifest and setup bytes into the server's folder, builds an updater from the fixture's options
 * and calls Check before Install, which refuses while no newer version is known. Installation goes
 * on after Install returns, so tests poll the status for the state they expect. Time-outs must be
 * set before the updater is built, because the options copy them. The remaining tests cover
 * progress, log tail and JSON forms.
 */
#include "updater/updater.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/version.h"
#include "unit/http/loopback.h"
#include "unit/updater/fixture.h"
#include "updater/internal.h"

namespace orvex::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Folder;
using testing::TestKey;

// A version above and one below the program's own.
std::string newerVersion() { return "9999.1"; }
std::string olderVersion() { return "2000.1"; }

// An update server on loopback: serves <root>/updates/ like a distributing installation and
// can hold a setup download after its first bytes.
class UpdateServer {
 public:
  UpdateServer()
      : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}
  // The destructor body runs before any member is destroyed, so a handler still waiting on cv_ is
  // woken before server_ goes away. Without this, a held download could sit out its full 20
  // seconds.
  ~UpdateServer() { ReleaseStall(); }

  std::string ManifestURL() const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/updates/windows/latest.json";
  }
  // "/updates" is stripped from the request path before the folder lookup, so
  // /updates/windows/latest.json is read from windows/latest.json below root_.
  fs::path Dir() const { return root_.path / "windows"; }

  // Publishes `setup` as `version`, signed with `key`; `served` (if set) is what the server
  // hands out instead of the signed bytes.
  Manifest Publish(const TestKey& key, const std::string& setup, const std::string& version,
                   std::optional<std::string> served = std::nullopt) {
    // Size and checksum in the manifest come from `setup` even when `served` differs; that
    // mismatch is what the download tests rely on. The failures below are EXPECTs because gtest's
    // ASSERT macros need a function returning void.
    Manifest m = testing::ManifestFor(setup, version);
    EXPECT_TRUE(m.Sign(key.priv));
    testing::WriteFile(Dir() / "latest.json", ManifestToJSON(m).dump(2));
    testing::WriteFile(Dir() / m.File, served.value_or(setup));
    return m;
  }
  void WriteManifestText(const std::string& text) { testing::WriteFile(Dir() / "latest.json", text); }

  // Clears released_ as well, so an earlier ReleaseStall does not let the new stall through at
  // once. ReleaseStall leaves stall_ set: later setup requests still get the ten-byte answer, just
  // without the wait, so a test that needs whole downloads has to make them before it stalls.
  void StallSetup() {
    std::lock_guard lock(mu_);
    released_ = false;
    stall_ = true;
  }
  void ReleaseStall() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string UserAgent() {
    std::lock_guard lock(mu_);
    return user_agent_;
  }
  std::string CacheControl() {
    std::lock_guard lock(mu_);
    return cache_control_;
  }

 private:
  // Manifest requests leave their headers behind for the test to read and are then served from the
  // folder, stalled or not. Only other paths, meaning the setup, can be held.
  void serve(http::ResponseWriter& w, http::Request& r) {
    const bool manifest = r.path.ends_with("latest.json");
    if (manifest) {
      std::lock_guard lock(mu_);
      user_agent_ = r.headers.Get("User-Agent");
      cache_control_ = r.headers.Get("Cache-Control");
    }
    if (!manifest && stall_) {
      // Announces 100000 bytes but sends ten and flushes them, so the client has a running
      // download that then falls silent, not a connection that never answered.
      w.Header().Set("Content-Length", "100000");
      w.WriteHeader(200);
      w.Write("0123456789");
      w.Flush();
      std::unique_lock lock(mu_);
      // The wait gives up mu_, so ReleaseStall can take it to set released_. The predicate also
      // covers a release that came before the wait began, and the 20 seconds bound the handler if
      // no release comes.
      cv_.wait_for(lock, 20s, [this] { return released_; });
      return;
    }
    files_(w, r);
  }

  Folder root_;
  // Built from root_, which therefore has to be declared above it.
  http::Handler files_ = http::StripPrefix("/updates", http::DirFileServer(root_.path.string()));
  std::atomic<bool> stall_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string user_agent_, cache_control_;
  // Declared last on purpose of order: the handler uses every member above, so they must exist
  // before the server accepts requests and outlive it on destruction.
  http::testing::TestServer server_;
};

// The update service as a fake: counts starts and answers the end state it is given.
struct FakeService {
  // Atomic because a test changes or reads these while an installation is in progress.
  std::atomic<int> triggers{0};
  std::atomic<bool> stopped{false}, failed{false};
  bool can_install = true;

  InstallService Service() {
    InstallService s;
    s.can_install = [this] { return std::pair<bool, std::string>(can_install, can_install ? "" : "Dienst fehlt"); };
    s.trigger = [this]() -> Status {
      ++triggers;
      return {};
    };
    // Reports whatever the test has set at the moment of the call; a trigger does not change it.
    // The default, neither stopped nor failed, looks like a service that is still at work.
    s.apply_result = [this]() -> Result<InstallService::ApplyState> {
      return InstallService::ApplyState{stopped.load(), failed.load()};
    };
    return s;
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Reads url, key, and both time-outs at the time of the call; changing the fixture's fields
  // afterwards has no effect on an updater already built. The service callbacks and OnInstalled
  // point back into the fixture, so the updater must be gone before it.
  std::unique_ptr<Updater> NewUpdater(std::string url = "") {
    Options o;
    o.ManifestURL = url.empty() ? server.ManifestURL() : url;
    o.StageDir = Stage().string();
    o.DataDir = data.path.string();
    o.AutoCheck = false;
    o.Service = service.Service();
    o.ReleaseKey = key.pub;
    o.StallTimeout = stall_timeout;
    o.ApplyPoll = 10ms;
    o.ApplyTimeout = apply_timeout;
    o.OnInstalled = [this](std::stop_token, std::int64_t user, const std::string& version) {
      std::lock_guard lock(mu);
      installed.emplace_back(user, version);
    };
    return Updater::New(std::move(o));
  }
  fs::path Stage() const { return data.path / "updates"; }
  // The error_code overload yields an end iterator when the folder does not exist, so a missing
  // stage folder reads as an empty one instead of throwing.
  std::vector<std::string> StageFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(Stage(), ec)) names.push_back(e.path().filename().string());
    return names;
  }
  // Waits until the status satisfies `pred` (bounded).
  UpdateStatus WaitFor(Updater& u, const std::function<bool(const UpdateStatus&)>& pred) {
    // After ten seconds the last status is returned even if `pred` never held, so callers have to
    // check the state themselves.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    UpdateStatus s = u.Status();
    while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      s = u.Status();
    }
    return s;
  }

  TestKey key;
  Folder data;
  UpdateServer server;
  FakeService service;
  // Far beyond any test's run, however slow the machine: only the tests of these deadlines
  // shorten them, so no other test's steps race a deadline.
  std::chrono::seconds stall_timeout = 60s;
  std::chrono::milliseconds apply_timeout = 10min;
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::string>> installed;
};

TEST_F(UpdaterTest, CheckFindsANewerVersionAndSendsItsHeaders) {
  auto u = NewUpdater();
  EXPECT_FALSE(u->CheckedOnce());
  const Manifest m = server.Publish(key, "setup", newerVersion());
  ASSERT_TRUE(u->Check());
  UpdateStatus s = u->Status();
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.Latest, m);
  EXPECT_TRUE(u->CheckedOnce());
  EXPECT_EQ(s.Current, kVersion);
  EXPECT_EQ(server.UserAgent(), std::string("ORVEX/") + kVersion + " (windows)");
  EXPECT_EQ(server.CacheControl(), "no-cache");

  // The check itself succeeds, as the manifest is valid, but an older version withdraws the offer
  // made before and Install refuses again.
  server.Publish(key, "setup", olderVersion());
  ASSERT_TRUE(u->Check());
  EXPECT_FALSE(u->UpdateAvailable());
  EXPECT_EQ(u->Install(1).error().Message(),
            "Es ist kein neueres Update bekannt. Bitte zuerst nach Updates suchen.");
}

TEST_F(UpdaterTest, FailedChecksKeepTheLastGoodManifest) {
  auto u = NewUpdater();
  const Manifest good = server.Publish(key, "setup", newerVersion());
  ASSERT_TRUE(u->Check());

  const TestKey other;
  Manifest big = testing::ManifestFor("setup", newerVersion());
  // The notes alone fill the limit, so the JSON around them pushes the text past it. The signature
  // is made with the right key, leaving size as the reason for the refusal.
  big.Notes = std::string(kMaxJSONBytes, 'x');
  ASSERT_TRUE(big.Sign(key.priv));
  struct Case {
    std::function<void()> arrange;
    std::string prefix;
  };
  // Each case arranges its manifest just before its own check. In turn: a newer version signed
  // with a foreign key, a text over the size limit, JSON cut off before its closing brace, and no
  // manifest at all.
  const Case cases[] = {
      {[&] { server.Publish(other, "setup", "9999.2"); }, "Manifest abgelehnt: Signatur ist ungültig"},
      {[&] { server.WriteManifestText(ManifestToJSON(big).dump()); }, "Manifest unlesbar: "},
      {[&] { server.WriteManifestText("{\"version\": \"9999.3\""); }, "Manifest unlesbar: "},
      {[&] { fs::remove(server.Dir() / "latest.json"); }, "Update-Server antwortet mit 404 Not Found"},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto r = u->Check();
    ASSERT_FALSE(r) << c.prefix;
    const UpdateStatus s = u->Status();
    EXPECT_TRUE(s.CheckError.starts_with(c.prefix)) << s.CheckError;
    EXPECT_EQ(s.CheckError, r.error().Message());
    // A failed check reports its error but must not take away the update already known from the
    // good manifest.
    EXPECT_EQ(s.Latest, good);
    EXPECT_TRUE(s.Available);
  }

  // Relies on nothing listening on port 1 of loopback, so the connection itself fails and no HTTP
  // status comes back.
  auto gone = NewUpdater("http://127.0.0.1:1/updates/windows/latest.json");
  EXPECT_TRUE(gone->Check().error().Message().starts_with("Update-Server nicht erreichbar: "));
}

TEST_F(UpdaterTest, InstallDownloadsVerifiesRecordsAndStartsTheService) {
  const std::string setup(5000, 's');
  const Manifest m = server.Publish(key, setup, newerVersion());
  auto u = NewUpdater();
  ASSERT_TRUE(u->Check());
  // Leftovers of earlier downloads, which Install must clear. The upper-case extension shows that
  // the match ignores case, and the second name is a partial download.
  testing::WriteFile(Stage() / "old-setup.EXE", "old");
  testing::WriteFile(Stage() / "x.exe.part", "half");
  ASSERT_TRUE(u->Install(7));

  UpdateStatus s = WaitFor(*u, [](const UpdateStatus& s) { return s.State == "installing"; });
  ASSERT_EQ(s.State, "installing") << s.Message;
  EXPECT_EQ(s.Target, m.Version);
  EXPECT_EQ(s.Progress, 100);
  EXPECT_EQ(s.Message, "Das Setup läuft. ORVEX wird gleich beendet und mit Version " + m.Version +
                           " neu gestartet …");
  EXPECT_EQ(service.triggers.load(), 1);
  EXPECT_EQ(testing::ReadFile(Stage() / m.File), setup);
  auto pending = ReadPending((Stage() / "pending.json").string());
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(pending->manifest, m);
  EXPECT_EQ(pending->RequestedBy, 7);
  EXPECT_FALSE(fs::exists(Stage() / "old-setup.EXE"));
  EXPECT_FALSE(fs::exists(Stage() / "x.exe.part"));
  EXPECT_EQ(u->Install(7).error().Message(), "Es läuft bereits ein Update.");

  // The service refuses: the failure carries the last lines of its log.
  testing::WriteFile(data.path / "update.log", "eins\r\nzwei\r\ndrei\r\nFEHLER: vier\r\n");
  // A poll between these two stores sees a service that stopped without failure, which only means
  // waiting on for the setup. The next poll sees both flags and reports the refusal, with "eins"
  // left out of the log excerpt because three lines are kept.
  service.stopped = true;
  service.failed = true;
  s = WaitFor(*u, [](const UpdateStatus& s) { return s.State == "error"; });
  EXPECT_EQ(s.Message,
            "Der Update-Dienst hat das Update abgelehnt oder konnte das Setup nicht starten. Letzte Einträge aus "
            "update.log:\nzwei\ndrei\nFEHLER: vier");
  EXPECT_EQ(s.LastError, s.Message);
  EXPECT_FALSE(fs::exists(Stage() / "pending.json"));

  // A good check afterwards clears the error.
  ASSERT_TRUE(u->Check());
  s = u->Status();
  EXPECT_EQ(s.State, "");
  EXPECT_EQ(s.LastError, "");
}

TEST_F(UpdaterTest, ASetupThatNeverRestartsTheProgramTimesOut) {
  server.Publish(key, "setup", newerVersion());
  // Has to precede NewUpdater, which copies it. Two seconds lie well within WaitFor's ten, and
  // since the service reports no failure, the time-out is what ends this installation.
  apply_timeout = 2s;
  auto u = NewUpdater();
  ASSERT_TRUE(u->Check());
  ASSERT_TRUE(u->Install(1));
  service.stopped = true;  // stopped without failure: still waiting for the setup
  const UpdateStatus s = WaitFor(*u, [](const UpdateStatus& s) { return s.State == "error"; });
  EXPECT_EQ(s.Message, "ORVEX wurde nicht neu gestartet — das Setup ist offenbar fehlgeschlagen.");
}

TEST_F(UpdaterTest, EndingTheProgramEndsAWaitingInstallation) {
  server.Publish(key, "setup", newerVersion());
  auto u = NewUpdater();
  ASSERT_TRUE(u->Check());
  ASSERT_TRUE(u->Install(1));
  WaitFor(*u, [](const UpdateStatus& s) { return s.State == "installing"; });
  // The server stops while the setup has not finished: the task must not sit out its
  // time-out (or spin through it) before the program can end.
  auto destroyed = std::async(std::launch::async, [&] { u.reset(); });
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}

TEST_F(UpdaterTest, DownloadsThatDoNotMatchTheManifestAreDiscarded) {
  const std::string setup(2000, 'a');
  std::string flipped = setup;
  flipped[1000] = 'b';
  struct Case {
    std::string name;
    std::optional<std::string> served;
    bool stall;
    std::string message;
  };
  // The first two differ from the manifest in length, 2001 and 1999 bytes against 2000. The
  // flipped byte keeps the length, so the checksum has to catch it.
  const Case cases[] = {
      {"one byte longer", setup + "x", false,
       "Download fehlgeschlagen: Größe stimmt nicht (2001 statt 2000 Bytes)"},
      {"one byte shorter", setup.substr(1), false,
       "Download fehlgeschlagen: Größe stimmt nicht (1999 statt 2000 Bytes)"},
      {"flipped byte", flipped, false, "Download fehlgeschlagen: Prüfsumme stimmt nicht — Datei verworfen"},
      {"stalled server", std::nullopt, true, "Download fehlgeschlagen: keine Daten seit 1 Sekunden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Publish(key, setup, newerVersion(), c.served);
    if (c.stall) server.StallSetup();
    stall_timeout = c.stall ? 1s : 60s;
    auto u = NewUpdater();
    ASSERT_TRUE(u->Check());
    ASSERT_TRUE(u->Install(1));
    // A held download is sure to be running still, so the second Install must be refused. In the
    // other cases the first might already have ended.
    if (c.stall) {
      auto again = u->Install(1);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), "Es läuft bereits ein Update.");
    }
    const UpdateStatus s = WaitFor(*u, [](const UpdateStatus& s) { return s.State == "error"; });
    EXPECT_EQ(s.Message, c.message);
    EXPECT_EQ(s.LastError, c.message);
    // front() is evaluated only when the expectation fails, that is, when there is at least one
    // name.
    EXPECT_TRUE(StageFiles().empty()) << StageFiles().front();
    EXPECT_EQ(service.triggers.load(), 0);
    server.ReleaseStall();
  }
}

TEST_F(UpdaterTest, InstallNeedsTheUpdateService) {
  service.can_install = false;
  server.Publish(key, "setup", newerVersion());
  auto u = NewUpdater();
  ASSERT_TRUE(u->Check());
  EXPECT_FALSE(u->Status().CanInstall);
  EXPECT_EQ(u->Install(1).error().Message(), "Dienst fehlt");
  EXPECT_EQ(u->Status().State, "");
  // The refusal comes before anything is written: not even the stage folder is created.
  EXPECT_FALSE(fs::exists(Stage()));
}

TEST(ProgressWriter, ReportsEachNewPercentOnce) {
  std::vector<int> seen;
  // 100 writes of 10 bytes out of 1000 raise the figure by one percent each, so the reports run
  // from 1 to 100 without a gap.
  internal::progressWriter p{1000, 0, 0, [&](int pct) { seen.push_back(pct); }};
  for (int i = 0; i < 100; ++i) p.Write(10);
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 100);
}

class FinishPendingTest : public UpdaterTest {
 protected:
  // Leaves the stage folder as an installation does before the program restarts: the record and
  // the setup beside it. Must run before Start, which evaluates the record.
  void WritePending(const Manifest& m, std::int64_t user) {
    Pending p{m, user, std::chrono::sys_days(std::chrono::year(2026) / 7 / 1) + 8h + 5min};  // 10:05 in Berlin
    fs::create_directories(Stage());
    ASSERT_TRUE(writeJSONAtomic((Stage() / "pending.json").string(), PendingToJSON(p)));
    testing::WriteFile(Stage() / m.File, "setup");
  }
};

TEST_F(FinishPendingTest, TheUpdateTook) {
  // The record names the running version, which is how the updater tells that the setup took
  // effect.
  Manifest m = testing::ManifestFor("setup", kVersion);
  WritePending(m, 42);
  auto u = NewUpdater();
  u->Start({});
  const UpdateStatus s = u->Status();
  EXPECT_EQ(s.LastResult, std::string("Update auf Version ") + kVersion + " wurde am 01.07.2026 um 10:05 installiert.");
  EXPECT_EQ(s.State, "");
  EXPECT_TRUE(StageFiles().empty());
  u.reset();  // joins the callback's task
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0], (std::pair<std::int64_t, std::string>(42, kVersion)));
}

TEST_F(FinishPendingTest, TheUpdateDidNotTake) {
  WritePending(testing::ManifestFor("setup", newerVersion()), 42);
  // Seven lines, of which the message keeps the last six, so "1" is missing from the expected
  // text.
  testing::WriteFile(data.path / "update.log", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n");
  auto u = NewUpdater();
  u->Start({});
  EXPECT_EQ(u->Status().LastError, "Das Update auf Version " + newerVersion() + " wurde nicht installiert (läuft weiter mit " +
                                       kVersion + "). Letzte Einträge aus update.log:\n2\n3\n4\n5\n6\n7");
  EXPECT_TRUE(StageFiles().empty());
  u.reset();
  EXPECT_TRUE(installed.empty());
}

TEST_F(FinishPendingTest, UnreadableRecordsAreDroppedAndNameNothingOutside) {
  const fs::path outside = data.path / "outside.exe";
  // Carries the running version, so if this record were accepted it would count as a successful
  // update and show up in LastResult. Its file name leads from the stage folder to `outside`,
  // which clean-up must not delete.
  Manifest escaping = testing::ManifestFor("setup", kVersion);
  escaping.File = "../outside.exe";
  Pending p{escaping, 1, {}};
  const std::string cases[] = {
      "not json",
      PendingToJSON(p).dump(),
      std::string("{\"manifest\":{}, \"pad\":\"") + std::string(kMaxJSONBytes, ' ') + "\"}",
  };
  for (const std::string& text : cases) {
    testing::WriteFile(outside, "keep me");
    testing::WriteFile(Stage() / "pending.json", text);
    auto u = NewUpdater();
    u->Start({});
    const UpdateStatus s = u->Status();
    EXPECT_EQ(s.LastResult, "");
    EXPECT_EQ(s.LastError, "");
    EXPECT_FALSE(fs::exists(Stage() / "pending.json"));
    EXPECT_TRUE(fs::exists(outside));
    u.reset();
    EXPECT_TRUE(installed.empty());
  }
}

TEST(TailFile, LastLinesOfTheLastSixteenKiB) {
  Folder dir;
  const fs::path log = dir.path / "update.log";
  struct Case {
    std::string content;
    int n;
    std::string want;
  };
  // Line ends are normalised and trailing blank lines do not count. In the last case the text has
  // 20005 bytes; its final 16384 are 16379 times 'x' plus the five of "\nlast", so the long line
  // is cut at its front.
  const Case cases[] = {
      {"a\r\nb\r\nc\r\n\r\n", 2, "b\nc"},
      {"a\nb", 5, "a\nb"},
      {"", 3, ""},
      {"\n\n\n", 3, ""},
      {std::string(20000, 'x') + "\nlast", 2, std::string(16384 - 5, 'x') + "\nlast"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(log, c.content);
    EXPECT_EQ(tailFile(log.string(), c.n), c.want);
  }
  EXPECT_EQ(tailFile((dir.path / "missing").string(), 3), "");
}

TEST(StatusJSON, LeavesOutEmptyOptionalKeys) {
  UpdateStatus s;
  s.Current = "1.2";
  // checked_at is written even when unset, as the zero time, while latest, target, message and the
  // errors are left out when empty.
  EXPECT_EQ(StatusToJSON(s).dump(),
            R"({"current":"1.2","available":false,"checked_at":"0001-01-01T00:00:00Z","state":"","progress":0,)"
            R"("can_install":false})");
  s.Latest = testing::SampleManifest();
  s.CheckedAt = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 9h + 250ms;
  s.Target = "2";
  s.LastError = "x";
  const auto j = StatusToJSON(s);
  // Trailing zeros of the fraction are dropped: 250 ms become ".25", not ".250".
  EXPECT_EQ(j["checked_at"], "2026-12-14T09:00:00.25Z");
  EXPECT_EQ(j["latest"]["version"], "2026.12.15.1");
  EXPECT_EQ(j["target"], "2");
  EXPECT_EQ(j["last_error"], "x");
  EXPECT_FALSE(j.contains("message"));
}

TEST(PendingFile, RoundTripsThroughTheAtomicWriter) {
  Folder dir;
  const std::string path = (dir.path / "pending.json").string();
  Pending p{testing::SampleManifest(), 9,
            std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 9h + std::chrono::microseconds(1500)};
  ASSERT_TRUE(writeJSONAtomic(path, PendingToJSON(p)));
  const std::string text = testing::ReadFile(path);
  // 1500 microseconds give ".0015", so the record keeps more than milliseconds. The match also
  // fixes the two-space indentation.
  EXPECT_NE(text.find("\n  \"requested_at\": \"2026-12-14T09:00:00.0015Z\""), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  // Only the owner may read or write the record. The mask drops bits outside the rwx set before
  // comparing.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto back = ReadPending(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->manifest, p.manifest);
  EXPECT_EQ(back->RequestedBy, 9);
  EXPECT_EQ(back->RequestedAt, p.RequestedAt);
}

}  // namespace
}  // namespace orvex::updater
