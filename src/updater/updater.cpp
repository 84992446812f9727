// The running server's updater: the periodic check, the download of a verified setup, the
// install request to the update service and the report of the outcome after the restart.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/timeutil.h"
#include "common/version.h"
#include "updater/internal.h"
#include "updater/updater.h"

namespace orvex::updater {

// Keeps the program up to date in two halves around a restart. A check fetches the manifest,
// accepts it only if its signature verifies, and notes in the shared status whether it is newer.
// An install then runs in its own thread: it downloads the setup to the stage folder, compares
// size and digest, writes pending.json, triggers the update service and waits to be ended by the
// setup. The next Start reads pending.json and reports whether the target version was reached. The
// mutex mu guards the status, tasks_mu the threads, and one stop source ends them all.
const std::string_view kDefaultManifestURL = "https://updates.orvex.de/updates/windows/latest.json";

namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

constexpr std::string_view kUpdateService = "ORVEXUpdate";
constexpr auto kClientTimeout = std::chrono::seconds(20);
constexpr auto kFirstCheckDelay = std::chrono::seconds(10);
constexpr auto kCheckInterval = std::chrono::hours(6);
// Bounds the download alone; the wait for the setup afterwards has its own limit,
// opts.ApplyTimeout.
constexpr auto kInstallLimit = std::chrono::minutes(30);
constexpr std::size_t kTailBytes = 16384;
constexpr std::string_view kLogTailIntro = " Letzte Einträge aus update.log:\n";

std::string userAgent() { return fmt::format("ORVEX/{} (windows)", kVersion); }

// RFC 3339 in UTC with the fraction of a second, trailing zeros dropped (none for whole
// seconds).
std::string rfc3339Nano(SysClock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string text = FormatUTC(Time(secs));
  text[10] = 'T';
  if (nanos != 0) {
    // 250 ms become "250000000" and then "25", so the text ends in ".25Z". The digits hold at
    // least one non-zero, so the trimming loop stops before the text is empty.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + "Z";
}

Result<SysClock::time_point> parseRFC3339Nano(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  SysClock::time_point out = *t;
  // Keep the fraction that ParseRFC3339 drops, so a written record reads back the same.
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    std::int64_t nanos = 0;
    int digits = 0;
    for (std::size_t i = dot + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      // Digits past the ninth are skipped, and a shorter fraction is filled up with zeros below:
      // ".25" is read as 25 with two digits and becomes 250000000.
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0'), ++digits;
    }
    while (digits < 9) nanos *= 10, ++digits;
    out += std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(nanos));
  }
  return out;
}

std::string berlinMinute(SysClock::time_point t) {
  const CivilTime c = ToBerlin(std::chrono::floor<std::chrono::seconds>(t));
  return fmt::format("{:02d}.{:02d}.{:04d} um {:02d}:{:02d}", c.day, c.month, c.year, c.hour, c.minute);
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void removeQuietly(const std::string& path) { removeQuietly(files::PathOf(path)); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A stop token that fires when either of two does.
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : a_(std::move(a), [this] { source_.request_stop(); }),
        b_(std::move(b), [this] { source_.request_stop(); }) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  // Must stay declared before the callbacks: they use it as soon as they are built if a token has
  // already fired, and they are destroyed, and thereby unregistered, before it.
  std::stop_source source_;
  std::stop_callback<std::function<void()>> a_;
  std::stop_callback<std::function<void()>> b_;
};

}  // namespace

nlohmann::ordered_json StatusToJSON(const UpdateStatus& s) {
  nlohmann::ordered_json j;
  j["current"] = s.Current;
  if (s.Latest) j["latest"] = ManifestToJSON(*s.Latest);
  j["available"] = s.Available;
  j["checked_at"] = s.CheckedAt ? rfc3339Nano(*s.CheckedAt) : "0001-01-01T00:00:00Z";
  if (!s.CheckError.empty()) j["check_error"] = s.CheckError;
  j["state"] = s.State;
  if (!s.Message.empty()) j["message"] = s.Message;
  j["progress"] = s.Progress;
  if (!s.Target.empty()) j["target"] = s.Target;
  j["can_install"] = s.CanInstall;
  if (!s.CannotInstall.empty()) j["cannot_install"] = s.CannotInstall;
  if (!s.LastResult.empty()) j["last_result"] = s.LastResult;
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  return j;
}

nlohmann::ordered_json PendingToJSON(const Pending& p) {
  nlohmann::ordered_json j;
  j["manifest"] = ManifestToJSON(p.manifest);
  j["requested_by"] = p.RequestedBy;
  j["requested_at"] = rfc3339Nano(p.RequestedAt);
  return j;
}

Result<Pending> ReadPending(const std::string& path) {
  std::ifstream in(files::PathOf(path), std::ios::binary);
  if (!in) {
    std::error_code ec;
    const bool exists = fs::exists(files::PathOf(path), ec);
    // The kind lets a caller tell a missing record from an unreadable one.
    return Fail(fmt::format("open {}: {}", path, exists ? "nicht lesbar" : "Datei existiert nicht"),
                exists ? Error::Kind::Generic : Error::Kind::NotFound);
  }
  std::string text(kMaxJSONBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return internal::ParsePending(text, path);
}

Result<Pending> internal::ParsePending(const std::string& text, const std::string& path) {
  if (text.size() > kMaxJSONBytes) return Fail(fmt::format("{}: größer als 64 KiB", path));
  nlohmann::json j;
  try {
    std::istringstream s(text);
    s >> j;
  } catch (const nlohmann::json::exception& e) {
    return Fail(internal::JSONErrorText(e));
  }
  if (!j.is_object()) return Fail("JSON: kein Objekt");
  Pending p;
  // A missing manifest becomes an empty object, which parses to a manifest without a file name and
  // is refused by the name check below.
  auto m = ManifestFromJSON(j.value("manifest", nlohmann::json::object()));
  if (!m) return Fail(Wrap("manifest", m.error()));
  p.manifest = std::move(*m);
  // The setup is looked for beside this file: a name that could leave the folder is refused.
  if (!internal::ValidSetupName(p.manifest.File)) return Fail("ungültiger Dateiname " + Quote(p.manifest.File));
  if (auto it = j.find("requested_by"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("Feld \"requested_by\" ist keine ganze Zahl");
    p.RequestedBy = it->get<std::int64_t>();
  }
  // A value that is not text is passed over and leaves the time as it was; a text that is no valid
  // time refuses the whole record.
  if (auto it = j.find("requested_at"); it != j.end() && it->is_string()) {
    auto t = parseRFC3339Nano(it->get<std::string>());
    if (!t) return Fail(Wrap("requested_at", t.error()));
    p.RequestedAt = *t;
  }
  return p;
}

// The text goes to a second file in the same folder, which takes the place of `path` only after it
// has been written in full, so a failed write leaves the former record alone.
Status writeJSONAtomic(const std::string& path, const nlohmann::ordered_json& value) {
  const std::string tmp = path + ".tmp";
  // Bytes that are no valid UTF-8 are replaced; the default handler would throw instead.
  const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  {
    std::ofstream out(files::PathOf(tmp), std::ios::binary | std::ios::trunc);
    if (!out) return Fail(fmt::format("open {}: nicht schreibbar", tmp));
    (void)files::SetMode(tmp, 0600);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed before the test, because buffered data may be written out only now and a full disk
    // would show up only here. The file must also be closed for the rename below.
    out.close();
    if (!out) {
      removeQuietly(tmp);
      return Fail(fmt::format("write {}: Schreibfehler", tmp));
    }
  }
  if (auto renamed = files::Rename(tmp, path); !renamed) {
    removeQuietly(tmp);
    return Fail(fmt::format("rename {}: {}", tmp, renamed.error().message()));
  }
  return {};
}

// Gives the last n lines with plain line breaks, or nothing if the file is missing or empty. For
// "a\r\nb\r\nc\r\n" and n = 2 the result is "b\nc".
std::string tailFile(const std::string& path, int n) {
  std::ifstream in(files::PathOf(path), std::ios::binary);
  if (!in || n <= 0) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Only the last 16384 bytes are read, however long the log has grown. If they hold no more than
  // n lines, the first one may begin in the middle.
  const std::streamoff start = size > static_cast<std::streamoff>(kTailBytes) ? size - kTailBytes : 0;
  in.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string unix;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix += text[i];
  }
  while (!unix.empty() && unix.back() == '\n') unix.pop_back();
  if (unix.empty()) return "";
  std::vector<std::string_view> lines;
  std::string_view rest(unix);
  for (;;) {
    auto lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  const std::size_t first = lines.size() > static_cast<std::size_t>(n) ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

struct Updater::Impl {
  Options opts;
  std::string key;  // the release key manifests must verify against

  mutable std::mutex mu;  // guards status
  UpdateStatus status;

  std::stop_source stop;  // fires when the Updater is destroyed (or the server stops)
  // Set by Start; passes the server's stop on to `stop`. Declared after it so that its callback is
  // unregistered before `stop` is destroyed.
  std::optional<std::stop_callback<std::function<void()>>> server_stop;

  std::mutex tasks_mu;  // guards the task threads below
  std::jthread check_task;
  std::jthread install_task;
  std::jthread installed_task;

  std::string pendingPath() const { return files::TextOf(files::PathOf(opts.StageDir) / "pending.json"); }
  std::string updateLogPath() const { return files::TextOf(files::PathOf(opts.DataDir) / "update.log"); }

  // Sleeps for `d` unless `stop` fires first; false when it fired.
  bool sleepFor(std::stop_token st, std::chrono::milliseconds d) {
    // Mutex and condition are local and nobody notifies them: the predicate is false throughout,
    // so only the time or the stop token ends the wait.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, st, d, [] { return false; });
    return !st.stop_requested();
  }

  Result<Manifest> fetchManifest(std::stop_token st, std::chrono::milliseconds limit) {
    std::string body;
    internal::Transfer t;
    t.url = opts.ManifestURL;
    t.user_agent = userAgent();
    t.no_cache = true;
    // `limit` can shorten the 20 seconds but not extend them: 5 s stays 5 s, 60 s becomes 20 s.
    t.timeout = std::min<std::chrono::milliseconds>(kClientTimeout, limit);
    t.stop = st;
    t.sink = [&body](std::string_view d) {
      // body.size() never exceeds kMaxJSONBytes, so the subtraction cannot wrap. At the limit the
      // sink ends the transfer without an error, and a document cut short there fails in
      // ParseManifest.
      body.append(d.substr(0, kMaxJSONBytes - body.size()));
      return body.size() < kMaxJSONBytes;
    };
    auto answer = internal::Get(t);
    if (!answer) return Fail(Wrap("Update-Server nicht erreichbar", answer.error()));
    if (answer->code != 200) return Fail("Update-Server antwortet mit " + answer->status);
    auto m = ParseManifest(body);
    if (!m) return Fail(Wrap("Manifest unlesbar", m.error()));
    // Nothing unverified leaves this function, so the manifest in status.Latest, and with it the
    // one Install takes, has passed Verify.
    if (auto v = m->Verify(key); !v) return Fail(Wrap("Manifest abgelehnt", v.error()));
    return m;
  }

  orvex::Status check(std::stop_token st, std::chrono::milliseconds limit) {
    EitherStop either(st, stop.get_token());
    auto m = fetchManifest(either.Token(), limit);
    // Taken only after the network work, so Status does not wait on a slow server. A failed check
    // sets the time and the error but keeps the manifest and availability of the last good one.
    std::lock_guard lock(mu);
    status.CheckedAt = SysClock::now();
    if (!m) {
      status.CheckError = m.error().Message();
      return Fail(m.error());
    }
    status.CheckError.clear();
    // A good check clears a failed install from the display. An error left by finishPending, which
    // sets LastError without this state, stays.
    if (status.State == "error") {
      status.State.clear();
      status.Message.clear();
      status.LastError.clear();
    }
    // Must come before the move in the next line, which empties the manifest.
    status.Available = CompareVersions(m->Version, status.Current) > 0;
    status.Latest = std::move(*m);
    return {};
  }

  void setState(std::string state, std::string message) {
    std::lock_guard lock(mu);
    status.State = std::move(state);
    status.Message = std::move(message);
    if (status.State == "error") status.LastError = status.Message;
  }

  // Ends an install whose setup was already requested. The record goes first, so the next start
  // does not report the same failure again.
  void failInstall(std::string message) {
    removeQuietly(pendingPath());
    if (std::string tail = tailFile(updateLogPath(), 3); !tail.empty())
      message += std::string(kLogTailIntro) + tail;
    Logf("Update: {}", message);
    setState("error", std::move(message));
  }

  // Leaves the setup under its final name only if size and digest match the manifest; every
  // failure after the file is opened removes the .part file.
  orvex::Status download(std::stop_token st, SysClock::time_point deadline, const Manifest& m) {
    ORVEX_ASSIGN_OR_RETURN(url, internal::ResolveReference(opts.ManifestURL, m.File));
    std::error_code ec;
    const fs::path stage = files::PathOf(opts.StageDir);
    if (!fs::is_directory(stage, ec)) {
      fs::create_directories(stage, ec);
      if (ec) return Fail(fmt::format("mkdir {}: {}", files::TextOf(stage), ec.message()));
      fs::permissions(stage, fs::perms::owner_all, ec);
    }
    // Leftovers of earlier downloads go first; pending.json stays.
    for (auto it = fs::directory_iterator(stage, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = files::TextOf(it->path().filename());
      if (lower(name).ends_with(".exe") || name.ends_with(".part")) removeQuietly(it->path());
    }

    const std::string part = files::TextOf(stage / files::PathOf(m.File + ".part"));
    std::ofstream out;
    bool opened = false, write_failed = false;
    internal::Sha256 sha;
    // One byte more than expected is accepted, so that a longer body shows as a wrong size while
    // its rest is not fetched: for 1000 expected bytes the transfer ends at 1001.
    const std::int64_t cap = m.Size + 1;
    std::int64_t copied = 0;
    internal::progressWriter progress{m.Size, 0, 0, [this](int pct) {
                              std::lock_guard lock(mu);
                              status.Progress = pct;
                            }};
    // Opens the .part file at the first body piece, so an answer other than 200, whose body is not
    // passed on, creates no file. Later calls only return whether writing still works.
    auto open = [&] {
      if (opened) return !write_failed;
      opened = true;
      out.open(files::PathOf(part), std::ios::binary | std::ios::trunc);
      if (!out) return !(write_failed = true);
      (void)files::SetMode(part, 0600);
      return true;
    };

    internal::Transfer t;
    t.url = url;
    t.user_agent = userAgent();
    t.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SysClock::now());
    // Also needed because a timeout of 0 means none to Transfer: less than a millisecond left
    // rounds to 0 and would lift the limit.
    if (t.timeout.count() <= 0) return Fail("Zeitlimit überschritten");
    t.stall = opts.StallTimeout;
    t.stop = st;
    t.sink = [&](std::string_view d) {
      if (!open()) return false;
      d = d.substr(0, static_cast<std::size_t>(cap - copied));
      out.write(d.data(), static_cast<std::streamsize>(d.size()));
      if (!out) return !(write_failed = true);
      sha.Update(d);
      copied += static_cast<std::int64_t>(d.size());
      progress.Write(d.size());
      return copied < cap;
    };
    auto answer = internal::Get(t);
    auto discard = [&] {
      if (out.is_open()) out.close();
      if (opened) removeQuietly(part);
    };
    if (!answer) {
      discard();
      return Fail(answer.error());
    }
    if (answer->code != 200) {
      discard();
      return Fail("Server antwortet mit " + answer->status);
    }
    if (!open()) {
      discard();
      return Fail(fmt::format("open {}: nicht schreibbar", part));
    }
    out.close();
    if (write_failed || !out) {
      removeQuietly(part);
      return Fail(fmt::format("write {}: Schreibfehler", part));
    }
    if (copied != m.Size) {
      removeQuietly(part);
      return Fail(fmt::format("Größe stimmt nicht ({} statt {} Bytes)", copied, m.Size));
    }
    if (sha.Hex() != m.SHA256) {
      removeQuietly(part);
      return Fail("Prüfsumme stimmt nicht — Datei verworfen");
    }
    if (auto renamed = files::Rename(part, files::TextOf(stage / files::PathOf(m.File))); !renamed) {
      removeQuietly(part);
      return Fail(fmt::format("rename {}: {}", part, renamed.error().message()));
    }
    return {};
  }

  // Runs in install_task and reports through the status. In the good case it does not return by
  // itself: the setup ends the program while it is in the waiting loop.
  void install(std::stop_token st, std::int64_t user_id, Manifest m) {
    const auto deadline = SysClock::now() + kInstallLimit;
    if (auto d = download(st, deadline, m); !d) {
      Logf("Update {}: Download: {}", m.Version, d.error().Message());
      setState("error", "Download fehlgeschlagen: " + d.error().Message());
      return;
    }
    Pending p{m, user_id, SysClock::now()};
    // Written before the trigger: the setup may end the program at any moment afterwards, and the
    // restarted one needs the record to report the outcome.
    if (auto w = writeJSONAtomic(pendingPath(), PendingToJSON(p)); !w) {
      setState("error", "Konnte Update nicht vormerken: " + w.error().Message());
      return;
    }
    Logf("Update {} heruntergeladen und geprüft — starte Dienst {}", m.Version, kUpdateService);
    if (auto t = opts.Service.trigger(); !t) {
      removeQuietly(pendingPath());
      Logf("Update {}: Update-Dienst: {}", m.Version, t.error().Message());
      setState("error", "Update-Dienst konnte nicht gestartet werden: " + t.error().Message());
      return;
    }
    setState("installing",
             "Das Setup läuft. ORVEX wird gleich beendet und mit Version " + m.Version + " neu gestartet …");
    const auto apply_deadline = std::chrono::steady_clock::now() + opts.ApplyTimeout;
    while (std::chrono::steady_clock::now() < apply_deadline) {
      // Leaves pending.json in place for the next start.
      if (!sleepFor(st, opts.ApplyPoll)) return;  // the program is ending
      // An error from the query is no verdict; the loop goes on polling until the service has
      // stopped with a failure or the time is up.
      auto r = opts.Service.apply_result();
      if (r && r->stopped && r->failed) {
        failInstall("Der Update-Dienst hat das Update abgelehnt oder konnte das Setup nicht starten.");
        return;
      }
    }
    failInstall("ORVEX wurde nicht neu gestartet — das Setup ist offenbar fehlgeschlagen.");
  }

  void finishPending(std::stop_token st) {
    const std::string path = pendingPath();
    std::error_code ec;
    if (!fs::exists(files::PathOf(path), ec)) return;
    auto p = ReadPending(path);
    if (!p) {
      Logf("Update: {} unlesbar: {}", path, p.error().Message());
      removeQuietly(path);
      return;
    }
    // Removed before the outcome is worked out, so that it is reported once; the setup beside it
    // goes in either case.
    removeQuietly(path);
    removeQuietly(files::PathOf(opts.StageDir) / files::PathOf(p->manifest.File));
    std::lock_guard lock(mu);
    // Reaching the target or a later version counts as installed: 2.1 against a target of 2.1.0
    // compares equal.
    if (CompareVersions(status.Current, p->manifest.Version) < 0) {
      std::string msg = fmt::format("Das Update auf Version {} wurde nicht installiert (läuft weiter mit {}).",
                                    p->manifest.Version, status.Current);
      if (std::string tail = tailFile(updateLogPath(), 6); !tail.empty()) msg += std::string(kLogTailIntro) + tail;
      Logf("{}", msg);
      status.LastError = std::move(msg);
      return;
    }
    status.LastResult = fmt::format("Update auf Version {} wurde am {} installiert.", p->manifest.Version,
                                    berlinMinute(p->RequestedAt));
    Logf("{}", status.LastResult);
    if (opts.OnInstalled) {
      std::lock_guard tasks(tasks_mu);
      // The callback gets its own thread, so a slow one does not hold up Start, and it receives
      // the stop token so that it can end early.
      installed_task = std::jthread([this, st, user = p->RequestedBy, version = p->manifest.Version] {
        opts.OnInstalled(st, user, version);
      });
    }
  }
};

Updater::Updater(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Updater> Updater::New(Options options) {
  auto impl = std::make_shared<Impl>();
  if (options.ManifestURL.empty()) options.ManifestURL = std::string(kDefaultManifestURL);
  impl->key = options.ReleaseKey.empty() ? PublicKey() : options.ReleaseKey;
  impl->opts = std::move(options);
  impl->status.Current = kVersion;
  if (impl->opts.Service.can_install) {
    auto [can, why] = impl->opts.Service.can_install();
    impl->status.CanInstall = can;
    impl->status.CannotInstall = why;
  } else {
    impl->status.CannotInstall = "Kein Update-Dienst auf diesem System.";
  }
  return std::unique_ptr<Updater>(new Updater(std::move(impl)));
}

Updater::~Updater() {
  impl_->stop.request_stop();
  std::lock_guard lock(impl_->tasks_mu);
  // Assigning an empty jthread stops and joins the old one. The threads must be gone before impl_
  // is, since they work on it by reference or pointer.
  impl_->check_task = {};
  impl_->install_task = {};
  impl_->installed_task = {};
}

void Updater::Start(std::stop_token server_stop) {
  Impl& d = *impl_;
  d.server_stop.emplace(std::move(server_stop), [&d] { d.stop.request_stop(); });
  // Comes before the AutoCheck test, so the outcome of an update is reported even with automatic
  // checks off.
  d.finishPending(d.stop.get_token());
  if (!d.opts.AutoCheck) return;
  std::lock_guard lock(d.tasks_mu);
  d.check_task = std::jthread([&d, st = d.stop.get_token()] {
    if (!d.sleepFor(st, kFirstCheckDelay)) return;
    while (!st.stop_requested()) {
      if (auto c = d.check(st, kClientTimeout); !c) Logf("Update-Prüfung: {}", c.error().Message());
      if (!d.sleepFor(st, kCheckInterval)) return;
    }
  });
}

orvex::Status Updater::Check(std::stop_token stop, std::chrono::milliseconds limit) {
  return impl_->check(std::move(stop), limit);
}

UpdateStatus Updater::Status() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

bool Updater::UpdateAvailable() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status.Available;
}

// True after a failed check too, since CheckedAt is set either way.
bool Updater::CheckedOnce() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status.CheckedAt.has_value();
}

// Returns as soon as the thread is started; success here means only that the install has begun,
// and its outcome shows in Status.
orvex::Status Updater::Install(std::int64_t user_id) {
  Impl& d = *impl_;
  Manifest m;
  {
    std::lock_guard lock(d.mu);
    UpdateStatus& s = d.status;
    if (!s.CanInstall) return Fail(s.CannotInstall);
    if (s.State == "downloading" || s.State == "installing") return Fail("Es läuft bereits ein Update.");
    if (!s.Latest || !s.Available) return Fail("Es ist kein neueres Update bekannt. Bitte zuerst nach Updates suchen.");
    // Set under the same lock as the tests above, so a second call at the same moment is refused.
    s.State = "downloading";
    s.Target = s.Latest->Version;
    s.Progress = 0;
    s.Message = "Lade " + s.Latest->File + " herunter …";
    s.LastError.clear();
    // A copy, so a check that replaces Latest during the download does not change what is
    // installed.
    m = *s.Latest;
  }
  // mu has been released by now; the join below could otherwise wait for a task that itself wants
  // mu.
  std::lock_guard tasks(d.tasks_mu);
  d.install_task = {};  // an earlier task has already reported its end; this joins it
  d.install_task = std::jthread([&d, user_id, m = std::move(m), st = d.stop.get_token()] {
    d.install(st, user_id, m);
  });
  return {};
}

}  // namespace orvex::updater
