// The update service's work: trust nothing the server left behind, verify the pending release
// again, copy the setup verified into a fresh work folder and start it detached.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "common/files.h"
#include "common/system.h"
#include "common/version.h"
#include "platform/platform.h"
#include "updater/internal.h"
#include "updater/updater.h"

namespace orvex::updater {
namespace {

namespace fs = std::filesystem;

// Compared once per openUpdateLog call, so the log can still grow past this during a run. A file
// of exactly 1048576 bytes stays; one byte more rotates it.
constexpr std::uintmax_t kLogRotateBytes = 1048576;

// The machine's local time as "YYYY-MM-DD hh:mm:ss".
std::string localStamp() {
  const std::tm tm = LocalTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Result<long> startDetached(const std::string& program, const std::string& cwd) {
  auto started = platform::StartDetached(program, {"/S"}, cwd);
  if (!started) return Fail(started.error().message);
  return static_cast<long>(*started);
}

// Copies at most Size + 1 bytes of `in` into `target`, created anew (mode 0755), and keeps the
// copy only with exactly Size bytes and the signed digest.
Status copyVerifiedFrom(platform::InputFile& in, const std::string& target, const Manifest& m) {
  auto out = platform::CreateExclusive(target, 0755);
  if (!out) return Fail(fmt::format("open {}", out.error().message));
  internal::Sha256 sha;
  const std::int64_t cap = m.Size + 1;
  std::int64_t copied = 0;
  char buf[65536];
  Status result;
  while (copied < cap) {
    auto n = in.Read(buf, static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, cap - copied)));
    if (!n) {
      result = Fail(fmt::format("copy {}: {}", target, n.error().message));
      break;
    }
    if (*n == 0) break;
    if (auto w = (*out)->Write(buf, *n); !w) {
      result = Fail(fmt::format("copy {}", w.error().message));
      break;
    }
    sha.Update(std::string_view(buf, *n));
    copied += static_cast<std::int64_t>(*n);
  }
  if (auto c = (*out)->Close(); !c && result) result = Fail(fmt::format("copy {}", c.error().message));
  if (result && (copied != m.Size || sha.Hex() != m.SHA256))
    result = Fail("Setup passt nicht zur signierten Prüfsumme");
  if (!result) {
    std::error_code ec;
    fs::remove(files::PathOf(target), ec);
  }
  return result;
}

// Reads pending.json from the updates folder of `data_dir` without following a link on the way.
Result<Pending> readPendingUnfollowed(const std::string& data_dir) {
  const std::string shown = files::TextOf(files::PathOf(data_dir) / "updates" / "pending.json");
  auto in = platform::OpenUnfollowed(data_dir, "updates/pending.json");
  if (!in) return Fail(fmt::format("open {}", in.error().message));
  std::string text;
  char buf[8192];
  while (text.size() <= kMaxJSONBytes) {
    auto n = (*in)->Read(buf, sizeof buf);
    if (!n) return Fail(fmt::format("read {}: {}", shown, n.error().message));
    if (*n == 0) break;
    text.append(buf, *n);
  }
  if (text.size() > kMaxJSONBytes + 1) text.resize(kMaxJSONBytes + 1);
  return internal::ParsePending(text, shown);
}

// The update service writes its log and runs the setup copy only in folders that nobody but
// the administrator can change: otherwise the web server's account could redirect the log or
// exchange the copy after its check.
Status checkLayout(const std::string& what, const std::string& folder, const std::string& top) {
  if (auto r = platform::CheckOnlyAdminWrites(folder, top.empty() ? "/" : top); !r)
    return Fail(fmt::format("{} {} ist nicht geschützt: {}", what, folder, r.error().message));
  return {};
}

}  // namespace

std::function<void(std::string_view)> openUpdateLog(const std::string& data_dir) {
  const std::string path = files::TextOf(files::PathOf(data_dir) / "update.log");
  std::error_code ec;
  if (auto size = fs::file_size(files::PathOf(path), ec); !ec && size > kLogRotateBytes)
    (void)files::Rename(path, path + ".old");
  return [path](std::string_view message) {
    const std::string line = fmt::format("{} {}\r\n", localStamp(), message);
    // One open, one write, one close per line, so lines of other writers interleave whole. A
    // link in the log's place is not followed: the line is dropped instead.
    (void)platform::AppendUnfollowed(path, line, 0644);
  };
}

Status copyVerified(const std::string& source, const std::string& target, const Manifest& m) {
  const fs::path src = files::PathOf(source);
  auto in = platform::OpenUnfollowed(files::TextOf(src.parent_path()), files::TextOf(src.filename()));
  if (!in) return Fail(fmt::format("open {}", in.error().message));
  return copyVerifiedFrom(**in, target, m);
}

Status ApplyPending(const std::string& data_dir, const ApplyOptions& options) {
  const std::string log_dir = options.LogDir.empty() ? data_dir : options.LogDir;
  // A log folder that others can change gets no line at all; the caller reports the refusal.
  ORVEX_TRY(checkLayout("Ordner des Update-Protokolls", log_dir, options.LayoutTop));
  auto log = openUpdateLog(log_dir);
  auto run = [&]() -> Status {
    std::string program = options.ProgramPath;
    if (program.empty()) {
      auto exe = platform::ExecutablePath();
      if (!exe) return Fail(exe.error().message);
      program = *exe;
    }
    // The work folder and the copy in it must stay as checked until the setup runs.
    ORVEX_TRY(checkLayout("Programmordner", files::TextOf(files::PathOf(program).parent_path()), options.LayoutTop));
    if (!options.ConfigPath.empty())
      ORVEX_TRY(checkLayout("Konfigurationsdatei", options.ConfigPath, options.LayoutTop));

    // Everything in the data folder is the web server's: read without following links.
    auto pending = readPendingUnfollowed(data_dir);
    if (!pending) return Fail(Wrap("kein vorgemerktes Update", pending.error()));
    const Manifest& m = pending->manifest;
    log(fmt::format("Update auf {} angefordert (aktuell {})", m.Version, kVersion));
    const std::string& key = options.ReleaseKey.empty() ? PublicKey() : options.ReleaseKey;
    if (auto v = m.Verify(key); !v) return Fail(Wrap("Manifest abgelehnt", v.error()));
    if (CompareVersions(m.Version, kVersion) <= 0)
      return Fail(fmt::format("Version {} ist nicht neuer als {}", m.Version, kVersion));

    const fs::path work = files::PathOf(program).parent_path() / "update";
    // Emptying the work folder must never take the web server's data with it.
    if (auto rel = files::PathOf(data_dir).lexically_normal().lexically_relative(work.lexically_normal());
        !rel.empty() && *rel.begin() != "..")
      return Fail(fmt::format("Datenordner {} liegt im Arbeitsordner {}", data_dir, files::TextOf(work)));
    std::error_code ec;
    fs::remove_all(work, ec);
    ec.clear();
    fs::create_directories(work, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", files::TextOf(work), ec.message()));
    fs::permissions(work,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);

    const std::string setup = files::TextOf(work / files::PathOf(m.File));
    auto source = platform::OpenUnfollowed(data_dir, "updates/" + m.File);
    if (!source) return Fail(fmt::format("open {}", source.error().message));
    ORVEX_TRY(copyVerifiedFrom(**source, setup, m));
    log(fmt::format("Setup {} geprüft (SHA-256 {})", m.File, m.SHA256));

    auto started =
        options.Start ? options.Start(setup, files::TextOf(work)) : startDetached(setup, files::TextOf(work));
    if (!started) return Fail(Wrap("Setup nicht startbar", started.error()));
    log(fmt::format("Setup gestartet (PID {}) — es stoppt ORVEX, ersetzt das Programm und startet den Dienst neu",
                    *started));
    return {};
  };
  Status result = run();
  if (!result) log("FEHLER: " + result.error().Message());
  return result;
}

}  // namespace orvex::updater
