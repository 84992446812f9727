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

}  // namespace

std::function<void(std::string_view)> openUpdateLog(const std::string& data_dir) {
  const std::string path = files::TextOf(files::PathOf(data_dir) / "update.log");
  std::error_code ec;
  if (auto size = fs::file_size(files::PathOf(path), ec); !ec && size > kLogRotateBytes)
    (void)files::Rename(path, path + ".old");
  return [path](std::string_view message) {
    const std::string line = fmt::format("{} {}\r\n", localStamp(), message);
    // One open, one write, one close per line, so lines of other writers interleave whole.
    std::FILE* f = files::OpenStream(path, "ab");
    if (f == nullptr) return;
    (void)files::SetMode(fileno(f), 0644);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  };
}

Status copyVerified(const std::string& source, const std::string& target, const Manifest& m) {
  std::ifstream in(files::PathOf(source), std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: Datei fehlt oder ist nicht lesbar", source));
  std::ofstream out(files::PathOf(target), std::ios::binary | std::ios::trunc);
  if (!out) return Fail(fmt::format("open {}: nicht schreibbar", target));
  (void)files::SetMode(target, 0755);
  internal::Sha256 sha;
  const std::int64_t cap = m.Size + 1;
  std::int64_t copied = 0;
  char buf[65536];
  bool failed = false;
  while (copied < cap && in) {
    in.read(buf, static_cast<std::streamsize>(std::min<std::int64_t>(sizeof buf, cap - copied)));
    const auto n = in.gcount();
    if (n <= 0) break;
    out.write(buf, n);
    if (!out) {
      failed = true;
      break;
    }
    sha.Update(std::string_view(buf, static_cast<std::size_t>(n)));
    copied += n;
  }
  if (in.bad()) failed = true;
  out.close();
  std::error_code ec;
  if (failed || !out) {
    fs::remove(files::PathOf(target), ec);
    return Fail(fmt::format("copy {}: Lese- oder Schreibfehler", target));
  }
  if (copied != m.Size || sha.Hex() != m.SHA256) {
    fs::remove(files::PathOf(target), ec);
    return Fail("Setup passt nicht zur signierten Prüfsumme");
  }
  return {};
}

Status ApplyPending(const std::string& data_dir, const ApplyOptions& options) {
  auto log = openUpdateLog(data_dir);
  auto run = [&]() -> Status {
    const fs::path updates = files::PathOf(data_dir) / "updates";
    auto pending = ReadPending(files::TextOf(updates / "pending.json"));
    if (!pending) return Fail(Wrap("kein vorgemerktes Update", pending.error()));
    const Manifest& m = pending->manifest;
    log(fmt::format("Update auf {} angefordert (aktuell {})", m.Version, kVersion));
    const std::string& key = options.ReleaseKey.empty() ? PublicKey() : options.ReleaseKey;
    if (auto v = m.Verify(key); !v) return Fail(Wrap("Manifest abgelehnt", v.error()));
    if (CompareVersions(m.Version, kVersion) <= 0)
      return Fail(fmt::format("Version {} ist nicht neuer als {}", m.Version, kVersion));

    std::string program = options.ProgramPath;
    if (program.empty()) {
      auto exe = platform::ExecutablePath();
      if (!exe) return Fail(exe.error().message);
      program = *exe;
    }
    const fs::path work = files::PathOf(program).parent_path() / "update";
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
    ORVEX_TRY(copyVerified(files::TextOf(updates / files::PathOf(m.File)), setup, m));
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
