/*
 * Checks how the services ORVEX and ORVEXUpdate are installed, removed, started and stopped, how
 * their command line is quoted, and how the code that runs inside them reports its state. The
 * install and control tests call the functions under test with a ServiceContext whose manager and
 * clock are one FakeServiceManager, then compare the printed text with what the fake holds, so
 * waiting is measured on the fake's clock. The executeWebServer tests use a ControlQueue, real
 * threads and real time instead; they rely on the order of the queue and on a lower time bound.
 * The executeApply test has no queue, since that service takes no controls.
 */
#include "platform/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fake.h"

namespace orvex::platform {
namespace {

using namespace std::chrono_literals;

// Bundles what a service function needs and keeps what it prints. The console's callbacks hold the
// address of this object, and ctx is built from fake and console, so those two must be declared
// before ctx and a Host must stay where it was created.
struct Host {
  FakeServiceManager fake;
  std::string out;
  std::vector<std::string> notices;
  // Output is joined into one string, so a test also checks the order of the lines; notices stay
  // separate entries.
  Console console{[this](const std::string& s) { out += s; }, [this](const std::string& s) { notices.push_back(s); }};
  // The fake is passed twice, as the service manager and as the clock, so timeouts run on the same
  // time that the tests advance with Sleep.
  ServiceContext ctx{fake, fake, console};
};

TEST(CommandLine, QuotesByTheWindowsRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"C:\\Program Files\\ORVEX\\orvex.exe", "-service", "-config", "C:\\ORVEX\\orvex.conf", "update-apply"},
       "\"C:\\Program Files\\ORVEX\\orvex.exe\" -service -config C:\\ORVEX\\orvex.conf update-apply"},
      {{"a.exe", ""}, "a.exe \"\""},
      {{"a.exe", "a b", "tab\there"}, "a.exe \"a b\" \"tab\there\""},
      {{"a.exe", "say \"hi\""}, "a.exe \"say \\\"hi\\\"\""},
      {{"a.exe", "q\"x"}, "a.exe q\\\"x"},
      {{"a.exe", "C:\\dir with space\\"}, "a.exe \"C:\\dir with space\\\\\""},
      {{"a.exe", "C:\\trail\\"}, "a.exe C:\\trail\\"},
      {{"a.exe", "back\\\\\"quote"}, "a.exe back\\\\\\\\\\\"quote"},
  };
  for (const auto& c : cases) {
    // The program is passed apart from its arguments, so a case needs at least one entry in args;
    // begin() + 1 would otherwise lie past the end.
    std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    EXPECT_EQ(commandLine(c.args[0], rest), c.want);
  }
}

TEST(InstallService, SecondRunUpdatesAndChangesNothingElse) {
  Host h;
  ASSERT_TRUE(installService(h.ctx, "/opt/orvex/orvex", "/srv/orvex/orvex.conf"));
  EXPECT_EQ(h.out, "Dienst ORVEX installiert.\nDienst ORVEXUpdate installiert.\n");

  // The web service starts with the machine, delayed, under a restricted account, and is restarted
  // after 5, 10 and 30 seconds. The failure count resets after 86400 s, which is one day.
  const auto* web = h.fake.Find("ORVEX");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->config.arguments, (std::vector<std::string>{"-service", "-config", "/srv/orvex/orvex.conf"}));
  EXPECT_EQ(web->config.account, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(web->config.start_type, StartType::Automatic);
  EXPECT_TRUE(web->delayed_start);
  ASSERT_TRUE(web->recovery.has_value());
  EXPECT_EQ(web->recovery->restart_delays, (std::vector<std::chrono::seconds>{5s, 10s, 30s}));
  EXPECT_EQ(web->recovery->reset_period, 86400s);
  EXPECT_TRUE(web->failure_actions_on_non_crash);
  EXPECT_EQ(web->sddl, "");
  const auto* upd = h.fake.Find("ORVEXUpdate");
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(upd->config.arguments,
            (std::vector<std::string>{"-service", "-config", "/srv/orvex/orvex.conf", "update-apply"}));
  EXPECT_EQ(upd->config.account, "LocalSystem");
  EXPECT_EQ(upd->config.start_type, StartType::OnDemand);
  EXPECT_FALSE(upd->delayed_start);
  EXPECT_FALSE(upd->recovery.has_value());
  // The update service has its own access rule, while the web service's sddl stays empty.
  EXPECT_EQ(upd->sddl, kUpdateServiceSDDL);

  // Copies, not pointers: the second run works on the same records, so a pointer would compare the
  // new values with themselves.
  const auto web_before = *web;
  const auto upd_before = *upd;
  h.out.clear();
  ASSERT_TRUE(installService(h.ctx, "/opt/orvex/orvex", "/srv/orvex/orvex.conf"));
  EXPECT_EQ(h.out, "Dienst ORVEX aktualisiert.\nDienst ORVEXUpdate aktualisiert.\n");
  web = h.fake.Find("ORVEX");
  upd = h.fake.Find("ORVEXUpdate");
  EXPECT_EQ(web->config.arguments, web_before.config.arguments);
  EXPECT_EQ(web->description, web_before.description);
  EXPECT_EQ(web->delayed_start, web_before.delayed_start);
  EXPECT_EQ(upd->config.arguments, upd_before.config.arguments);
  EXPECT_EQ(upd->sddl, upd_before.sddl);
  EXPECT_EQ(web->status.state, ServiceState::Stopped);  // installation starts nothing
  EXPECT_TRUE(h.notices.empty());
}

TEST(InstallService, WithoutConfigTheServicesRunBesideTheProgram) {
  Host h;
  ASSERT_TRUE(installService(h.ctx, "/opt/orvex/orvex", ""));
  EXPECT_EQ(h.fake.Find("ORVEX")->config.arguments, (std::vector<std::string>{"-service"}));
  EXPECT_EQ(h.fake.Find("ORVEXUpdate")->config.arguments, (std::vector<std::string>{"-service", "update-apply"}));
}

TEST(InstallService, FailureNamesTheServiceAndStopsThere) {
  Host h;
  h.fake.Install("ORVEX");
  // The expected error is that the name is taken, not the code 5 given here. Since ORVEX is
  // handled first, the failure must also leave ORVEXUpdate uncreated and print nothing.
  h.fake.Deny("ORVEX", 5);  // exists but the caller may not touch it
  auto r = installService(h.ctx, "/opt/orvex/orvex", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ORVEX: The specified service already exists.");
  EXPECT_EQ(h.fake.Find("ORVEXUpdate"), nullptr);
  EXPECT_EQ(h.out, "");
}

// A manager without the delayed start (wine: 124 on that one call) gets the service without
// the delay and a notice; any other refusal of the setting undoes the new service.
TEST(InstallService, DelayedStartRefusalOnlyInvalidLevelIsPassedOver) {
  {
    Host h;
    h.fake.Lack("SetDelayedStart", kErrorInvalidLevel);
    ASSERT_TRUE(installService(h.ctx, "C:\\ORVEX\\orvex.exe", ""));
    EXPECT_EQ(h.out, "Dienst ORVEX installiert.\nDienst ORVEXUpdate installiert.\n");
    ASSERT_NE(h.fake.Find("ORVEX"), nullptr);
    EXPECT_FALSE(h.fake.Find("ORVEX")->delayed_start);
    EXPECT_EQ(h.notices, (std::vector<std::string>{"Hinweis: verzögerter Start nicht gesetzt: Invalid level. — der "
                                                   "Dienstmanager kennt ihn nicht, ORVEX startet automatisch ohne "
                                                   "Verzögerung"}));
  }
  {
    Host h;
    // Code 5 is access denied. Unlike the invalid level above, it fails the installation, and Find
    // returning null for ORVEX shows that the service created a moment before was taken away
    // again.
    h.fake.Lack("SetDelayedStart", 5);
    auto r = installService(h.ctx, "C:\\ORVEX\\orvex.exe", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ORVEX: Access is denied.");
    EXPECT_EQ(h.fake.Find("ORVEX"), nullptr);
    EXPECT_EQ(h.fake.Find("ORVEXUpdate"), nullptr);
  }
}

TEST(UninstallService, NothingInstalledIsSuccess) {
  Host h;
  ASSERT_TRUE(uninstallService(h.ctx));
  EXPECT_EQ(h.out, "Dienst ORVEXUpdate ist nicht installiert.\nDienst ORVEX ist nicht installiert.\n");
}

TEST(UninstallService, StopsAndRemovesBothUpdateServiceFirst) {
  Host h;
  ASSERT_TRUE(installService(h.ctx, "/opt/orvex/orvex", ""));
  ASSERT_TRUE(h.fake.Start("ORVEX"));
  // Lets time pass on the fake's clock after the start, so that the removal meets a started
  // service and has to stop it first.
  h.fake.Sleep(1s);
  h.out.clear();
  ASSERT_TRUE(uninstallService(h.ctx));
  EXPECT_EQ(h.out, "Dienst ORVEXUpdate entfernt.\nDienst ORVEX entfernt.\n");
  EXPECT_EQ(h.fake.Find("ORVEX"), nullptr);
  EXPECT_EQ(h.fake.Find("ORVEXUpdate"), nullptr);
}

TEST(UninstallService, MarkedForDeleteWaitsThenGivesUpAfterThirtySeconds) {
  Host h;
  h.fake.Install("ORVEXUpdate");
  // While it is held open, the deletion is accepted but the entry stays, which is the state the
  // function has to wait out.
  h.fake.HoldOpen("ORVEXUpdate");  // services.msc has it open
  const auto start = h.fake.Now();
  auto r = uninstallService(h.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Dienst ORVEXUpdate ist zum Löschen markiert, aber noch vorhanden — bitte services.msc schließen und "
            "erneut versuchen");
  // The wait must last the full 30 seconds but may overshoot by less than one, which limits how
  // long the last pause between two checks can be.
  EXPECT_GE(h.fake.Now() - start, 30s);
  EXPECT_LT(h.fake.Now() - start, 31s);
  EXPECT_EQ(h.out, "");  // ORVEX was not touched
  // The deletion was already requested, so letting go of the entry completes it without a second
  // uninstall.
  h.fake.Release("ORVEXUpdate");
  EXPECT_EQ(h.fake.Find("ORVEXUpdate"), nullptr);
}

// A start counts as successful once the service runs and stays up. One that ends after 200 ms with
// exit code 1 and one that needs 31 s to come up must give different errors; a service that was
// running before gives the same success text as a fresh start.
TEST(StartService, OutcomesOfTheStartAndItsPolling) {
  FakeServiceManager::Behaviour failing;
  failing.stops_after = 200ms;
  failing.exit_code = 1;
  FakeServiceManager::Behaviour slow;
  slow.start_delay = 31s;
  struct Case {
    const char* what;
    std::optional<FakeServiceManager::Behaviour> behaviour;
    bool running_before;
    std::string error;  // empty: success
  } cases[] = {
      {"plain start", std::nullopt, false, ""},
      {"already running (1056)", std::nullopt, true, ""},
      {"port taken", failing, false, "Dienst wurde sofort wieder beendet — siehe orvex.log"},
      {"never running", slow, false, "Zeitüberschreitung beim Starten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    h.fake.Install("ORVEX");
    if (c.behaviour) h.fake.SetBehaviour("ORVEX", *c.behaviour);
    if (c.running_before) {
      ASSERT_TRUE(h.fake.Start("ORVEX"));
      h.fake.Sleep(1s);
    }
    auto r = startService(h.ctx);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(h.out, "Dienst ORVEX gestartet.\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // With nothing installed, the caller gets the manager's own error code, so it can tell this from
  // a failed start.
  Host none;
  EXPECT_EQ(startService(none.ctx).error().code, kErrorServiceDoesNotExist);
}

TEST(StopService, StopsOrTimesOut) {
  Host h;
  h.fake.Install("ORVEX");
  ASSERT_TRUE(h.fake.Start("ORVEX"));
  h.fake.Sleep(1s);
  ASSERT_TRUE(stopService(h.ctx));
  EXPECT_EQ(h.out, "Dienst ORVEX gestoppt.\n");
  h.out.clear();
  ASSERT_TRUE(stopService(h.ctx));  // already stopped
  EXPECT_EQ(h.out, "Dienst ORVEX gestoppt.\n");

  FakeServiceManager::Behaviour stuck;
  // The stop takes 40 s, longer than stopService is willing to wait, so the result is a timeout
  // rather than a late success.
  stuck.stop_delay = 40s;
  h.fake.SetBehaviour("ORVEX", stuck);
  ASSERT_TRUE(h.fake.Start("ORVEX"));
  h.fake.Sleep(1s);
  auto r = stopService(h.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Zeitüberschreitung beim Stoppen");
}

// Records the reported states.
class Recorder : public StatusSink {
 public:
  void Report(ServiceState state, bool accept_stop) override {
    std::lock_guard lock(mu_);
    states_.push_back({state, accept_stop});
  }
  std::vector<std::pair<ServiceState, bool>> States() {
    // Returns a copy made under the lock, so a test can compare it while reports may still arrive
    // from another thread.
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<ServiceState, bool>> states_;
};

// The queue keeps its order, so the outcome doesn't depend on when the sender thread runs.
// Interrogate repeats the current state, Other adds no report, and Stop gives StopPending, which
// makes four entries with the two from the start. Stopped is not among them: the function returns
// the exit code instead.
TEST(ExecuteWebServer, StopRequestEndsRunWithExitCodeZero) {
  ControlQueue q;
  Recorder rec;
  std::atomic<bool> run_saw_stop = false;
  std::thread sender([&] {
    q.Push(Control::Interrogate);
    q.Push(Control::Other);
    q.Push(Control::Stop);
  });
  // This loop ends only through the stop token, so executeWebServer has to read the queue while
  // the run is still going on.
  auto code = executeWebServer(q, rec, [&](std::stop_token t) -> std::optional<std::string> {
    while (!t.stop_requested()) std::this_thread::sleep_for(1ms);
    run_saw_stop = true;
    return std::nullopt;
  }, [](const std::string&) {});
  sender.join();
  EXPECT_FALSE(code.service_specific);
  EXPECT_EQ(code.code, 0u);
  EXPECT_TRUE(run_saw_stop);
  auto states = rec.States();
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0], std::make_pair(ServiceState::StartPending, false));
  EXPECT_EQ(states[1], std::make_pair(ServiceState::Running, true));
  EXPECT_EQ(states[2], std::make_pair(ServiceState::Running, true));  // interrogate
  EXPECT_EQ(states[3], std::make_pair(ServiceState::StopPending, false));
}

// Nothing is pushed to the queue here, so the end of the run alone must wake the waiting side. The
// returned text is logged with a prefix and becomes the service-specific code 1.
TEST(ExecuteWebServer, FailingRunGivesServiceSpecificExitCodeOne) {
  ControlQueue q;
  Recorder rec;
  std::vector<std::string> logged;
  auto code = executeWebServer(q, rec, [](std::stop_token) -> std::optional<std::string> {
    return "Server: listen tcp :8080: bind: address already in use";
  }, [&](const std::string& s) { logged.push_back(s); });
  EXPECT_TRUE(code.service_specific);
  EXPECT_EQ(code.code, 1u);
  EXPECT_EQ(logged, std::vector<std::string>{"Server beendet mit Fehler: Server: listen tcp :8080: bind: address already in use"});
}

TEST(ExecuteWebServer, StopIsBoundedWhenRunDoesNotReturn) {
  ControlQueue q;
  Recorder rec;
  // Shared and captured by value, because the task is still running when executeWebServer returns
  // and may read the flag after this test's own variables are gone.
  auto release = std::make_shared<std::atomic<bool>>(false);
  q.Push(Control::Shutdown);
  const auto start = std::chrono::steady_clock::now();
  auto code = executeWebServer(q, rec, [release](std::stop_token) -> std::optional<std::string> {
    while (!*release) std::this_thread::sleep_for(1ms);  // ignores the stop
    return "late";
  }, [](const std::string&) {}, 50ms);
  // The last argument above limits the wait to 50 ms after the stop request. The exit code is then
  // 0, and the text the run returns later no longer counts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(code.code, 0u);
  *release = true;  // the abandoned task ends without touching the gone queue
}

// A single Running report with accept_stop false is expected. The states are read before the
// second call because both calls share the recorder.
TEST(ExecuteApply, AcceptsNoControlAndReportsFailure) {
  Recorder rec;
  auto failed = executeApply(rec, [] { return std::optional<std::string>("kein vorgemerktes Update: x"); });
  EXPECT_TRUE(failed.service_specific);
  EXPECT_EQ(failed.code, 1u);
  EXPECT_EQ(rec.States(), (std::vector<std::pair<ServiceState, bool>>{{ServiceState::Running, false}}));
  auto ok = executeApply(rec, [] { return std::optional<std::string>(); });
  EXPECT_FALSE(ok.service_specific);
  EXPECT_EQ(ok.code, 0u);
}

}  // namespace
}  // namespace orvex::platform
