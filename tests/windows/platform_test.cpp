// The Windows platform layer against a real service control manager (wine's in CI). The
// program is its own service: the services it installs point back at it, where "-service"
// makes it the web server (a stand-in `run` that serves until stopped, or fails at once when
// its configuration file says "fail") or, with "update-apply", the update service.
//
// Prints one line per check ("OK", "SKIP" with the reason where the manager lacks a call,
// "FAIL" with what was seen) and ends with exit status 1 when any check failed.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/services.h"

namespace {

using namespace orvex::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Raised only in failed(), and main turns any nonzero value into exit status 1. A skipped check
// leaves it alone, so a service manager that lacks a call does not fail the run.
int g_failures = 0;

void ok(const std::string& name) { std::printf("OK   %s\n", name.c_str()); }
void skip(const std::string& name, const std::string& why) { std::printf("SKIP %s: %s\n", name.c_str(), why.c_str()); }
void failed(const std::string& name, const std::string& what) {
  std::printf("FAIL %s: %s\n", name.c_str(), what.c_str());
  ++g_failures;
}
// Returns the condition so that a caller can give up when later steps depend on it, as
// checkDetachedStart does. The text in `what` is printed on failure only, but as an ordinary
// argument it is built on each call; it must therefore be valid to evaluate after success too,
// hence the `r ? ... : r.error().message` choices at the call sites.
bool check(bool cond, const std::string& name, const std::string& what) {
  if (cond)
    ok(name);
  else
    failed(name, what);
  // Output to a pipe or file is buffered in blocks. Flushing after each check keeps the lines
  // already decided if a later step crashes or hangs.
  std::fflush(stdout);
  return cond;
}

// A file that is missing or cannot be opened gives an empty string, not an error, so a caller
// cannot tell it from an empty file.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the file is complete when this
// returns. Binary mode keeps line ends as given, which the byte-for-byte comparisons rely on.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Opens and closes the file for each piece of text, so the service processes, which share one
// trace per folder, add to what earlier ones wrote and the test can read it in between.
void appendFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::app) << text; }

// Splits the wide command line itself instead of using main's narrow argv, which cannot hold
// characters outside the ANSI code page. Element 0 is the program; options start at 1.
std::vector<std::string> ownArguments() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(Narrow(argv[i]));
  // The pointer array and its strings are one allocation, so a single LocalFree releases both,
  // after the copies are made.
  LocalFree(argv);
  return out;
}

// Gives the argument following the first match. The loop ends one element early, so an option in
// last place gives "" instead of a read past the end: for {exe, -service, -config, a.conf} the
// match is at 2 and the result is element 3.
std::string valueAfter(const std::vector<std::string>& args, const std::string& option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) return args[i + 1];
  return "";
}

// ---- the program as a service ----

int runAsService(const std::vector<std::string>& args) {
  // The configuration path does two jobs: its content picks the outcome, and its folder holds the
  // trace and the release file. A service does not start in the test's working directory, so this
  // absolute path is how both processes meet in the same folder.
  const fs::path config = fs::path(Widen(valueAfter(args, "-config")));
  const bool fails = readFile(config).find("fail") != std::string::npos;
  const fs::path trace = config.parent_path() / "service-trace.txt";
  appendFile(trace, std::string("gestartet vom Dienstmanager: ") + (StartedByServiceManager() ? "ja" : "nein") + "\n");
  SysResult<int> r = 0;
  if (args.back() == "update-apply") {
    r = RunDispatcher(kUpdateServiceName, [&](const std::vector<std::string>&, ControlQueue&, StatusSink& status) {
      return executeApply(status, [&]() -> std::optional<std::string> {
        // Runs until the test lets it end, so the second start and the stop request meet it
        // running however slowly the service manager answers; bounded for a test that died.
        const fs::path release = config.parent_path() / "release-apply";
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(release) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(10ms);
        // A text means failure and nullopt means success. The test later reads this outcome back
        // through platformApplyResult as `failed`.
        if (fails) return "kein vorgemerktes Update";
        return std::nullopt;
      });
    });
  } else {
    r = RunDispatcher(kWebServiceName, [&](const std::vector<std::string>&, ControlQueue& requests, StatusSink& status) {
      return executeWebServer(
          requests, status,
          [&](std::stop_token stop) -> std::optional<std::string> {
            // Fails before serving at all. The text must reach the trace through the log callback
            // below, where checkServices looks for "Server beendet mit Fehler: Server: listen
            // tcp".
            if (fails) return "Server: listen tcp :8080: bind: address already in use";
            while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(300ms);  // a graceful shutdown takes a moment
            return std::nullopt;
          },
          [&](const std::string& line) { appendFile(trace, line + "\n"); });
    });
  }
  // A service process has no console that the test could read, so a dispatcher error goes to the
  // trace file.
  if (!r) {
    appendFile(trace, "Dispatcher: " + r.error().message + "\n");
    return 1;
  }
  return *r;
}

// The detached child: records its folder and arguments, then ends.
int runAsDetachedChild(const std::vector<std::string>& args) {
  // Joins the folder and the arguments with "|", leaving out the program itself: started in D with
  // detached-child and /S, the record is "D|detached-child|/S", the text checkDetachedStart
  // compares.
  std::string line = Narrow(fs::current_path().wstring());
  for (std::size_t i = 1; i < args.size(); ++i) line += "|" + args[i];
  writeFile(fs::current_path() / "detached.txt", line);
  return 0;
}

// ---- the checks ----

// Passes every call to the system's manager. Where the manager does not know a configuration
// call at all (ERROR_INVALID_LEVEL: wine lacks delayed start, for one), the call is recorded
// as skipped and counts as done, so the algorithms above it run on; the fake covers them.
class LenientManager : public ServiceManager {
 public:
  explicit LenientManager(std::unique_ptr<ServiceManager> real) : real_(std::move(real)) {}
  // Reasons for the calls counted as done without effect, each text once. checkServices prints
  // them as SKIP lines after the first two installs.
  std::vector<std::string> lacking;

  SysStatus Open(const std::string& n) override { return real_->Open(n); }
  SysStatus Create(const ServiceConfig& c) override { return real_->Create(c); }
  SysStatus ChangeConfig(const ServiceConfig& c) override { return real_->ChangeConfig(c); }
  SysResult<ServiceConfig> QueryConfig(const std::string& n) override { return real_->QueryConfig(n); }
  SysStatus SetDescription(const std::string& n, const std::string& d) override {
    return lenient("Beschreibung", real_->SetDescription(n, d));
  }
  SysStatus SetDelayedStart(const std::string& n, bool on) override {
    return lenient("verzögerter Start", real_->SetDelayedStart(n, on));
  }
  SysStatus SetRecovery(const std::string& n, const Recovery& r) override {
    return lenient("Wiederherstellungsaktionen", real_->SetRecovery(n, r));
  }
  SysStatus SetFailureActionsOnNonCrash(const std::string& n, bool on) override {
    return lenient("Wiederherstellung bei Exit-Code", real_->SetFailureActionsOnNonCrash(n, on));
  }
  // Not lenient, unlike the four setters above: an error while setting the access list goes back
  // to the caller unchanged, whatever its code.
  SysStatus SetAccessRules(const std::string& n, const std::string& sddl) override {
    return real_->SetAccessRules(n, sddl);
  }
  SysStatus Delete(const std::string& n) override { return real_->Delete(n); }
  SysStatus Start(const std::string& n) override { return real_->Start(n); }
  SysStatus Stop(const std::string& n) override { return real_->Stop(n); }
  SysResult<ServiceStatus> Query(const std::string& n) override { return real_->Query(n); }

 private:
  // Only ERROR_INVALID_LEVEL becomes success; any other error is passed on as it is.
  SysStatus lenient(const std::string& what, SysStatus r) {
    if (r || r.error().code != ERROR_INVALID_LEVEL) return r;
    const std::string reason = what + ": " + r.error().message;
    // Installing repeatedly meets the same missing call again; the search keeps its reason from
    // being listed twice.
    if (std::find(lacking.begin(), lacking.end(), reason) == lacking.end()) lacking.push_back(reason);
    return {};
  }
  std::unique_ptr<ServiceManager> real_;
};

// Joins arguments with commandLine and lets Windows' own splitter take the line apart again.
// Equality of the whole list shows that quoting neither loses, merges nor splits an argument.
void checkCommandLineRoundTrip() {
  const std::vector<std::vector<std::string>> cases = {
      {"-service", "-config", "C:\\ORVEX\\orvex.conf", "update-apply"},
      {""},
      {"a b", "tab\there"},
      {"say \"hi\""},
      {"q\"x"},
      {"C:\\dir with space\\"},
      {"C:\\trail\\"},
      {"back\\\\\"quote", "\\\\server\\share\\"},
      {"\"", "\\", " ", "a\\\\b c"},
  };
  for (const auto& args : cases) {
    // The path contains a blank, so the program name needs quoting as well. The splitter reads
    // this first element by simpler rules than the rest, without backslash escapes.
    const std::string exe = "C:\\Program Files\\ORVEX\\orvex.exe";
    const std::string line = commandLine(exe, args);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(Widen(line).c_str(), &argc);
    std::vector<std::string> back;
    for (int i = 0; i < argc; ++i) back.push_back(Narrow(argv[i]));
    LocalFree(argv);
    std::vector<std::string> want = {exe};
    want.insert(want.end(), args.begin(), args.end());
    check(back == want, "Befehlszeile hin und zurück: " + line, "zerlegt in " + std::to_string(back.size()) + " Teile");
  }
}

struct Output {
  std::string out;
  std::vector<std::string> notices;
  // Both callbacks capture `this`, so an Output must stay where it was built: a copy's console
  // would still write into the original.
  Console console{[this](const std::string& s) { out += s; }, [this](const std::string& s) { notices.push_back(s); }};
  // Hands over the text and empties the buffer, so each check compares just what was printed since
  // the last take().
  std::string take() { return std::exchange(out, ""); }
};

// Waits until the service is stopped (at most `limit`); its last status.
ServiceStatus waitStopped(ServiceManager& m, const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ServiceStatus st;
  while (std::chrono::steady_clock::now() < deadline) {
    auto q = m.Query(name);
    // A failed query keeps the last good status and the polling goes on. Running out of time is
    // not reported as an error either, so callers must look at the returned state.
    if (q) st = *q;
    if (q && q->state == ServiceState::Stopped) break;
    std::this_thread::sleep_for(100ms);
  }
  return st;
}

// One long scenario in which each step needs the state left by the one before: nothing installed,
// installed, updated, web server run and stopped, failing configuration, update service, removal.
// A step moved or left out changes the texts and states that later checks expect.
void checkServices(const std::string& exe) {
  auto manager = std::make_unique<LenientManager>(SystemServiceManager());
  Output o;
  ServiceContext ctx{*manager, RealClock(), o.console};

  // The expected text requires that neither service exists beforehand, and that their absence is
  // no error.
  auto r = uninstallService(ctx);
  check(r && o.take() == "Dienst ORVEXUpdate ist nicht installiert.\nDienst ORVEX ist nicht installiert.\n",
        "uninstall ohne Dienste", r ? "" : r.error().message);

  // Both configurations lie in one folder, so the trace and the release file stay at the same
  // place when the services are switched from one to the other.
  const fs::path folder = fs::path(Widen(exe)).parent_path() / "dienst";
  fs::create_directories(folder);
  const std::string ok_conf = Narrow((folder / "ok.conf").wstring());
  const std::string fail_conf = Narrow((folder / "fail.conf").wstring());
  writeFile(folder / "ok.conf", "ok\n");
  writeFile(folder / "fail.conf", "fail\n");

  r = installService(ctx, exe, ok_conf);
  check(r && o.take() == "Dienst ORVEX installiert.\nDienst ORVEXUpdate installiert.\n", "install: installiert",
        r ? o.out : r.error().message);
  // The same call over existing services must change them instead of failing on the duplicate; the
  // wording moves from "installiert" to "aktualisiert".
  r = installService(ctx, exe, ok_conf);
  check(r && o.take() == "Dienst ORVEX aktualisiert.\nDienst ORVEXUpdate aktualisiert.\n", "install: aktualisiert",
        r ? o.out : r.error().message);

  // Read back from the service manager, so this also covers the path from the argument list to the
  // stored command line and back.
  auto web = manager->QueryConfig(kWebServiceName);
  check(web && web->executable == exe && web->arguments == std::vector<std::string>{"-service", "-config", ok_conf} &&
            web->start_type == StartType::Automatic && web->display_name == "ORVEX Bestandsverwaltung",
        "ORVEX: Befehlszeile, Starttyp, Anzeigename", web ? web->executable : web.error().message);
  auto upd = manager->QueryConfig(kUpdateServiceName);
  check(upd && upd->arguments == std::vector<std::string>{"-service", "-config", ok_conf, "update-apply"} &&
            upd->start_type == StartType::OnDemand,
        "ORVEXUpdate: Befehlszeile, Starttyp", upd ? upd->executable : upd.error().message);
  if (web && !web->account.empty())
    check(web->account == "NT AUTHORITY\\LocalService", "ORVEX: Konto", web->account);
  else
    skip("ORVEX: Konto", "der Dienstmanager gibt kein Konto zurück");

  for (const auto& n : o.notices) skip("install: " + n, "Hinweis des Dienstmanagers");
  for (const auto& n : manager->lacking) skip("install: " + n, "der Dienstmanager kennt den Aufruf nicht");
  // LenientManager may have counted the setting as done although the manager does not know it. A
  // flag that reads back as off is therefore a skip, not a failure; the same holds for the
  // recovery settings below.
  auto delayed = QueryDelayedStart(kWebServiceName);
  if (!delayed)
    skip("ORVEX: verzögerter Start", "nicht abfragbar: " + delayed.error().message);
  else if (!*delayed)
    skip("ORVEX: verzögerter Start", "der Dienstmanager behält den Schalter nicht (der Fake prüft den Ablauf)");
  else
    ok("ORVEX: verzögerter Start");
  // Values are compared only if the manager kept any actions: restarts after 5, 10 and 30 seconds,
  // with the failure count reset after 86400 seconds, which is one day.
  auto recovery = QueryRecovery(kWebServiceName);
  if (!recovery || recovery->restart_delays.empty())
    skip("ORVEX: Wiederherstellungsaktionen",
         recovery ? "der Dienstmanager behält sie nicht (der Fake prüft den Ablauf)" : recovery.error().message);
  else
    check(recovery->restart_delays == std::vector<std::chrono::seconds>{5s, 10s, 30s} &&
              recovery->reset_period == 86400s,
          "ORVEX: Wiederherstellungsaktionen", std::to_string(recovery->restart_delays.size()) + " Aktionen");
  auto non_crash = QueryFailureActionsOnNonCrash(kWebServiceName);
  if (!non_crash || !*non_crash)
    skip("ORVEX: Wiederherstellung auch bei Exit-Code",
         non_crash ? "der Dienstmanager behält den Schalter nicht" : non_crash.error().message);
  else
    ok("ORVEX: Wiederherstellung auch bei Exit-Code");

  // The SDDL text as the system's parser reads it, and the service's list read back.
  PSECURITY_DESCRIPTOR parsed = nullptr;
  std::string reparsed;
  // Converts the text to a binary descriptor and back. Equality shows that the system accepts the
  // constant and that it is written in the system's own spelling, without which the comparison
  // with the list read back further down could not match. If parsing fails, `reparsed` stays
  // empty.
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(kUpdateServiceSDDL).c_str(), SDDL_REVISION_1, &parsed,
                                                           nullptr)) {
    wchar_t* text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(parsed, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
      reparsed = Narrow(text);
      LocalFree(text);
    }
    LocalFree(parsed);
  }
  check(reparsed == kUpdateServiceSDDL, "ORVEXUpdate: SDDL vom System gelesen", reparsed);
  auto sddl = QueryAccessRules(kUpdateServiceName);
  // "D:" is an access list without entries, taken here as a sign that the manager stores none.
  if (sddl && *sddl == "D:")
    skip("ORVEXUpdate: Zugriffsregeln zurückgelesen",
         "der Dienstmanager hält für Dienste keine Zugriffsliste (Setzen gelang, Lesen liefert eine leere)");
  else
    check(sddl && *sddl == kUpdateServiceSDDL, "ORVEXUpdate: Zugriffsregeln zurückgelesen",
          sddl ? *sddl : sddl.error().message);

  // The web server: start, already running, stop within the bound.
  r = startService(ctx);
  check(r && o.take() == "Dienst ORVEX gestartet.\n", "start", r ? o.out : r.error().message);
  auto st = manager->Query(kWebServiceName);
  check(st && st->state == ServiceState::Running, "ORVEX läuft", st ? std::to_string(static_cast<int>(st->state)) : "");
  // Asks the manager directly to see the raw error 1056; startService right after must treat the
  // same situation as success.
  auto again = manager->Start(kWebServiceName);
  check(!again && again.error().code == kErrorServiceAlreadyRunning, "zweiter Start: 1056",
        again ? "kein Fehler" : std::to_string(again.error().code));
  r = startService(ctx);
  check(r && o.take() == "Dienst ORVEX gestartet.\n", "start bei laufendem Dienst", r ? o.out : r.error().message);
  const std::string trace = readFile(folder / "service-trace.txt");
  check(trace.find("gestartet vom Dienstmanager: ja") != std::string::npos, "Dienstprozess erkennt den Dienstmanager",
        trace);
  const auto stop_begin = std::chrono::steady_clock::now();
  r = stopService(ctx);
  const auto stop_took = std::chrono::steady_clock::now() - stop_begin;
  check(r && o.take() == "Dienst ORVEX gestoppt.\n" && stop_took < 15s, "stop innerhalb von 15 s",
        r ? o.out : r.error().message);
  st = manager->Query(kWebServiceName);
  check(st && st->state == ServiceState::Stopped && st->win32_exit_code == 0, "ORVEX gestoppt mit Exit-Code 0",
        st ? std::to_string(st->win32_exit_code) : "");

  // A run that fails: the service stops with its own exit code 1.
  r = installService(ctx, exe, fail_conf);
  check(r && o.take() == "Dienst ORVEX aktualisiert.\nDienst ORVEXUpdate aktualisiert.\n", "install mit neuer Konfiguration",
        r ? o.out : r.error().message);
  r = startService(ctx);
  // Either text is right, depending on whether the failing process has already ended when
  // startService looks. The end state checked next is what decides.
  const std::string start_text = r ? o.take() : r.error().message;
  check(start_text == "Dienst wurde sofort wieder beendet — siehe orvex.log" || start_text == "Dienst ORVEX gestartet.\n",
        "start eines scheiternden Servers", start_text);
  const ServiceStatus end = waitStopped(*manager, kWebServiceName, 10s);
  // ERROR_SERVICE_SPECIFIC_ERROR in the Win32 field means that the real code is in the service's
  // own field, so the pair expected here is 1066/1.
  check(end.state == ServiceState::Stopped && end.win32_exit_code == ERROR_SERVICE_SPECIFIC_ERROR && end.service_exit_code == 1,
        "scheiternder Server: dienstspezifischer Exit-Code 1",
        std::to_string(end.win32_exit_code) + "/" + std::to_string(end.service_exit_code));
  check(readFile(folder / "service-trace.txt").find("Server beendet mit Fehler: Server: listen tcp") != std::string::npos,
        "scheiternder Server: Logzeile", "");

  // The update service: started twice (1056 counts as started), refuses stop, its end state.
  CanInstallAnswer can = platformCanInstall(*manager);
  check(can.can_install && can.reason.empty(), "platformCanInstall", can.reason);
  // The failing round comes first, so the successful one must also replace a failed end state left
  // by its predecessor.
  for (const char* conf : {"fail", "ok"}) {
    const bool fails = std::string(conf) == "fail";
    r = installService(ctx, exe, fails ? fail_conf : ok_conf);
    o.take();
    // Must happen before the start: the file left by the previous round would let the apply end at
    // once, and the second start and the stop request would no longer meet a running service.
    fs::remove(folder / "release-apply");
    auto t1 = platformTriggerInstall(*manager);
    // The apply is still waiting for the release file, so this start meets a running service and
    // has to count as success.
    auto t2 = platformTriggerInstall(*manager);
    check(t1 && t2, std::string("Update-Dienst zweimal gestartet (") + conf + ")",
          t1 ? (t2 ? "" : t2.error().message) : t1.error().message);
    auto running = platformApplyResult(*manager);
    check(running && !running->stopped, "Update-Dienst läuft noch", running ? "schon beendet" : running.error().message);
    auto refused = manager->Stop(kUpdateServiceName);
    check(!refused && refused.error().code == kErrorInvalidServiceControl, "Update-Dienst lehnt Stop ab",
          refused ? "gestoppt" : std::to_string(refused.error().code));
    // Lets the waiting apply end. The checks for "still running" and for the refused stop must
    // come before this line.
    writeFile(folder / "release-apply", "");
    // The returned status is not needed: if the time runs out, the check of `stopped` below fails.
    waitStopped(*manager, kUpdateServiceName, 15s);
    auto result = platformApplyResult(*manager);
    check(result && result->stopped && result->failed == fails, std::string("Update-Dienst Ergebnis (") + conf + ")",
          result ? (result->failed ? "fehlgeschlagen" : "erfolgreich") : result.error().message);
  }

  // Removal while another program holds the web server open: it stays marked for delete until
  // the handle closes. The holder lets go once it sees the service marked (a change of its
  // configuration is refused with 1072), so an uninstall that returns before then did not wait.
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  // The right to change the configuration is needed for the probe in the thread, not for holding
  // the service open.
  SC_HANDLE held = scm ? OpenServiceW(scm, L"ORVEX", SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG) : nullptr;
  // `uninstalled` tells the thread to give up. `released` also says who owns the handle: once
  // true, the thread has taken over closing it; if still false after the join, this function
  // closes it.
  std::atomic<bool> uninstalled = false, released = false;
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (held && !uninstalled && std::chrono::steady_clock::now() < deadline) {
      // Asks for a change that alters nothing, just to see the error code. GetLastError is read
      // directly after the failed call, before another call can overwrite it.
      if (!ChangeServiceConfigW(held, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr) &&
          GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE) {
        released = true;
        CloseServiceHandle(held);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  r = uninstallService(ctx);
  // Must be read before `uninstalled` is set and before the join, since the thread may still let
  // go in between. Example: uninstall returns early with the service marked, then the next probe
  // releases it; `waited` is false while `released` is true, which counts as a failure below.
  const bool waited = released.load();
  uninstalled = true;
  // After the join nothing else touches `held` or `released`, so the handle can be judged and
  // closed here.
  releaser.join();
  // Not let go yet: the service manager deleted at once, or the uninstall left it marked.
  bool left_marked = false;
  if (held && !released) {
    // Opening by name while `held` is still open tells the two cases apart: success means the
    // entry still exists, so uninstall returned too early; failure means the manager deleted it at
    // once.
    SC_HANDLE again = OpenServiceW(scm, L"ORVEX", SERVICE_QUERY_STATUS);
    left_marked = again != nullptr;
    if (again) CloseServiceHandle(again);
    CloseServiceHandle(held);
  }
  if (scm) CloseServiceHandle(scm);
  check(r && o.take() == "Dienst ORVEXUpdate entfernt.\nDienst ORVEX entfernt.\n", "uninstall", r ? o.out : r.error().message);
  if (waited)
    ok("zum Löschen markiert: gewartet, bis das Handle geschlossen war");
  else if (released || left_marked)
    check(false, "zum Löschen markiert", "uninstall endete, solange das Handle offen war");
  else
    skip("zum Löschen markiert", "der Dienstmanager löscht trotz offenem Handle sofort (der Fake prüft den Ablauf)");
  check(!manager->Open(kWebServiceName) && !manager->Open(kUpdateServiceName), "beide Dienste entfernt", "");
  CanInstallAnswer gone = platformCanInstall(*manager);
  // Only the start of the reason is fixed, so the advice that follows it may be reworded without
  // breaking the check.
  check(!gone.can_install && gone.reason.starts_with("Der Dienst ORVEXUpdate fehlt."), "platformCanInstall ohne Dienst",
        gone.reason);
}

void checkDetachedStart(const std::string& exe) {
  const fs::path dir = fs::path(Widen(exe)).parent_path() / "abgekoppelt";
  fs::create_directories(dir);
  // Removes the record of an earlier run, since the wait below takes the file's mere existence as
  // the sign that this child has run.
  fs::remove(dir / "detached.txt");
  auto pid = StartDetached(exe, {"detached-child", "/S"}, Narrow(dir.wstring()));
  if (!check(pid.has_value() && *pid != 0, "abgekoppelter Start", pid ? "" : pid.error().message)) return;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(dir / "detached.txt") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const std::string seen = readFile(dir / "detached.txt");
  check(seen == Narrow(dir.wstring()) + "|detached-child|/S", "abgekoppelter Start: Ordner und Argumente", seen);
  // The missing program must be reported by StartDetached itself; no child exists that could
  // report it later.
  auto missing = StartDetached(exe + ".fehlt", {"/S"}, Narrow(dir.wstring()));
  check(!missing, "abgekoppelter Start eines fehlenden Programms scheitert", "");
}

}  // namespace

// Files the update service takes from the web server's folder: only plain files with one name,
// no reparse point on the way; nothing created or appended through one.
void checkUnfollowedFiles() {
  // The process id keeps parallel runs apart. A folder left by an earlier process with the same id
  // is removed first, and the error_code overload keeps a failed removal from throwing.
  const fs::path dir = fs::temp_directory_path() / ("orvex-files-" + std::to_string(GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "updates");
  writeFile(dir / "updates" / "pending.json", "{\"ok\":true}");
  const std::string folder = dir.string();
  auto in = OpenUnfollowed(folder, "updates/pending.json");
  std::string text;
  if (in) {
    // The content is 11 bytes long, so a single read into 64 bytes is enough.
    char buf[64];
    auto n = (*in)->Read(buf, sizeof buf);
    if (n) text.assign(buf, *n);
  }
  check(in && text == "{\"ok\":true}", "OpenUnfollowed: gewöhnliche Datei", in ? text : in.error().message);
  in = {};
  check(!OpenUnfollowed(folder, "updates"), "OpenUnfollowed: Ordner abgelehnt", "geöffnet");
  // The path leads to the very file accepted above, so the refusal comes from the ".." and not
  // from a missing file.
  check(!OpenUnfollowed(folder, "updates/../updates/pending.json"), "OpenUnfollowed: \"..\" abgelehnt", "geöffnet");
  // Comes after the check of the ordinary file because pending.json itself has two names from here
  // on. The error text is checked as well, so that a refusal for some other reason does not pass.
  if (CreateHardLinkW(Widen((dir / "updates" / "second").string()).c_str(),
                      Widen((dir / "updates" / "pending.json").string()).c_str(), nullptr)) {
    auto hard = OpenUnfollowed(folder, "updates/second");
    check(!hard && hard.error().message.find("harte Verknüpfung") != std::string::npos,
          "OpenUnfollowed: harte Verknüpfung abgelehnt", hard ? "geöffnet" : hard.error().message);
  } else {
    skip("OpenUnfollowed: harte Verknüpfung", "CreateHardLinkW nicht möglich");
  }
  // Creating symbolic links needs a privilege or developer mode even with the unprivileged flag,
  // so a failure here is a skip.
  if (CreateSymbolicLinkW(Widen((dir / "link").string()).c_str(), Widen((dir / "updates").string()).c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    check(!OpenUnfollowed(folder, "link/pending.json"), "OpenUnfollowed: Verknüpfung unterwegs abgelehnt", "geöffnet");
  } else {
    skip("OpenUnfollowed: Verknüpfung unterwegs", "CreateSymbolicLinkW nicht möglich");
  }
  auto out = CreateExclusive((dir / "copy.exe").string(), 0755);
  // The chain stops at the first failure, and closing is part of it, so the file is complete
  // before it is read back.
  const bool wrote = out && (*out)->Write("xyz", 3) && (*out)->Close();
  check(wrote && readFile(dir / "copy.exe") == "xyz", "CreateExclusive: neue Datei", out ? "" : out.error().message);
  check(!CreateExclusive((dir / "copy.exe").string(), 0755), "CreateExclusive: nie über eine bestehende", "angelegt");
  // The first call has to create the log and the second to add to it; the exact comparison also
  // shows that "\r\n" is written unchanged.
  const bool appended = AppendUnfollowed((dir / "update.log").string(), "a\r\n", 0644) &&
                        AppendUnfollowed((dir / "update.log").string(), "b\r\n", 0644);
  check(appended && readFile(dir / "update.log") == "a\r\nb\r\n", "AppendUnfollowed: Zeilen angehängt",
        readFile(dir / "update.log"));
  fs::remove_all(dir, ec);
}

// The layout check over the rules the system keeps for files: a folder that only the
// administrators (and this account) may change passes; one that everyone may change, or one in a
// folder above where everyone may delete and rename, is refused — unless the check stops below
// that folder. Under wine the rules are the Unix mode bits (SetFileSecurityW sets them, "everyone
// may change" is o+w), so the check sees what the system enforces there.
void checkLayoutRules() {
  HANDLE token = nullptr;
  std::wstring self;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    // This first call only asks for the size the buffer needs and is expected to fail; `size`
    // stays 0 if even that is not available.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    wchar_t* text = nullptr;
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      self = text;
      LocalFree(text);
    }
    CloseHandle(token);
  }
  // "P" cuts off rules inherited from the temporary folder, which would otherwise mix into the
  // cases. SY is the system, BA the administrators; this account is added so that the test can
  // still change the rules and delete the folders afterwards.
  const std::wstring admins = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + self + L")";
  // WD is everyone: read and execute here, full access in `open`. Both otherwise contain the same
  // entries, so a different verdict comes from that one.
  const std::wstring guarded = admins + L"(A;OICI;FRFX;;;WD)";
  const std::wstring open = admins + L"(A;OICI;FA;;;WD)";
  auto rules = [](const fs::path& p, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return false;
    const bool set = SetFileSecurityW(p.wstring().c_str(), DACL_SECURITY_INFORMATION, sd) != FALSE;
    LocalFree(sd);
    return set;
  };
  const fs::path dir = fs::temp_directory_path() / ("orvex-layout-" + std::to_string(GetCurrentProcessId()));
  const fs::path above = dir / "ORVEX";
  const fs::path program = above / "Programm";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(program);
  const std::string top = dir.string();
  // The rules are held by reference, so the strings above must outlive the table. The last two
  // cases set the same rules and differ only in `top`: ending at the program folder, the check
  // never reaches the open folder above and passes.
  struct Case {
    const char* name;
    const std::wstring& above_rules;
    const std::wstring& program_rules;
    std::string top;
    const char* refusal;  // nullptr: passes
  } cases[] = {
      {"nur Administratoren", guarded, guarded, top, nullptr},
      {"Ordner für alle änderbar", guarded, open, top, "S-1-1-0 darf ihn ändern"},
      {"Ordner darüber für alle änderbar", open, guarded, top, "S-1-1-0 darf darin ändern"},
      {"Ordner darüber für alle änderbar, Prüfung endet darunter", open, guarded, program.string(), nullptr},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("CheckOnlyAdminWrites: ") + c.name;
    // Both folders are set anew for each case, so an open rule from the case before does not carry
    // over.
    if (!rules(above, c.above_rules) || !rules(program, c.program_rules)) {
      failed(name, "SetFileSecurityW: " + SystemMessage(GetLastError()));
      continue;
    }
    auto r = CheckOnlyAdminWrites(program.string(), c.top);
    if (c.refusal == nullptr)
      check(r.has_value(), name, r ? "" : r.error().message);
    else
      check(!r && r.error().message.find(c.refusal) != std::string::npos, name, r ? "angenommen" : r.error().message);
  }
  // Takes the open rules back before the clean-up; the results are ignored because the verdicts
  // are already printed.
  rules(above, admins);
  rules(program, admins);
  fs::remove_all(dir, ec);
}

int main() {
  const auto args = ownArguments();
  // The service and child roles must be recognised before any check runs. Otherwise a process
  // started by the test would run the whole test again, installing services and starting further
  // children.
  if (args.size() > 1 && args[1] == "-service") return runAsService(args);
  if (args.size() > 1 && args[1] == "detached-child") return runAsDetachedChild(args);
  // This path goes into the installed services and the detached start, so without it there is
  // nothing to test and the program ends at once.
  auto exe = ExecutablePath();
  if (!exe) {
    std::printf("FAIL Programmpfad: %s\n", exe.error().message.c_str());
    return 1;
  }
  checkCommandLineRoundTrip();
  checkDetachedStart(*exe);
  checkUnfollowedFiles();
  checkLayoutRules();
  checkServices(*exe);
  std::printf("%s\n", g_failures ? "Windows-Plattformtest: FEHLGESCHLAGEN" : "Windows-Plattformtest: bestanden");
  return g_failures ? 1 : 0;
}
