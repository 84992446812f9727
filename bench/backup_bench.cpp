// bench_backup: backup and restore of a large database beside their plain counterparts.
//   bench_backup --db LIVE --work DIR [--reps N]
// LIVE is left unchanged. Times, in pairs and alternating so both sides see the same load:
//   backup   - Service::Create (copy, scrub, vacuum, check, rename) beside the sqlite3 CLI's
//              "VACUUM INTO" of the same file;
//   restore  - Service::Restore of that backup into a live database beside "cp" of the file
//              (and beside "cp" followed by a sync of the copy, the plain copy made durable),
//              with the validation and the safety backup timed on their own; the rest of a
//              restore is the online copy with its checkpoint, the migrations and the cleanup.
// Prints one Markdown table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/backup.h"
#include "db/db.h"

namespace {

namespace fs = std::filesystem;
using orvex::backup::Service;

double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void must(bool ok, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "bench_backup: {} fehlgeschlagen\n", what);
    std::exit(1);
  }
}

void run(const std::string& cmd) { must(std::system(cmd.c_str()) == 0, cmd); }

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string live, work;
  int reps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--db") live = argv[i + 1];
    else if (arg == "--work") work = argv[i + 1];
    else if (arg == "--reps") reps = std::atoi(argv[i + 1]);
  }
  if (live.empty() || work.empty() || reps < 1) {
    fmt::print(stderr, "Aufruf: bench_backup --db LIVE --work DIR [--reps N]\n");
    return 2;
  }
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string backups = work + "/backups";

  auto db = orvex::db::Open(live);
  must(db.has_value(), "DB öffnen");
  Service service(*db, orvex::backup::Options{backups, 0, false, 2, 30});
  const double size_mb = static_cast<double>(fs::file_size(live)) / (1 << 20);

  // Backup beside the CLI.
  std::vector<double> ours, cli;
  std::string backup_path;
  for (int i = 0; i < reps; ++i) {
    const std::string cli_out = work + "/cli.db";
    cli.push_back(seconds([&] { run(fmt::format("sqlite3 {} \"VACUUM INTO '{}'\"", shellQuoted(live), cli_out)); }));
    fs::remove(cli_out);
    if (!backup_path.empty()) fs::remove(backup_path);
    orvex::Result<orvex::backup::Info> made;
    ours.push_back(seconds([&] { made = service.Create({}, orvex::backup::kKindManual); }));
    must(made.has_value(), made ? "" : made.error().Message());
    backup_path = backups + "/" + made->Name;
  }

  // Restore beside cp; the target is a live database in WAL mode holding the same data.
  std::vector<double> restore, cp, cp_sync, validate, rest, safety;
  const std::string target = work + "/target.db";
  for (int i = 0; i < reps; ++i) {
    fs::remove(work + "/cp.db");
    cp.push_back(seconds([&] { run(fmt::format("cp {} {}", shellQuoted(backup_path), shellQuoted(work + "/cp.db"))); }));
    fs::remove(work + "/cp.db");
    cp_sync.push_back(seconds([&] {
      run(fmt::format("cp {0} {1} && sync {1}", shellQuoted(backup_path), shellQuoted(work + "/cp.db")));
    }));
    fs::remove(work + "/cp.db");

    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(target + suffix);
    fs::copy_file(backup_path, target);
    auto tdb = orvex::db::Open(target);
    must(tdb.has_value(), "Ziel öffnen");
    Service tservice(*tdb, orvex::backup::Options{work + "/target-backups", 0, false, 2, 30});
    orvex::Result<orvex::backup::Info> done;
    restore.push_back(seconds([&] { done = tservice.Restore({}, backup_path); }));
    must(done.has_value(), done ? "" : done.error().Message());
    fs::remove_all(work + "/target-backups");

    // The first two stages on their own: validation and the safety backup.
    validate.push_back(seconds([&] { must(orvex::backup::Validate({}, backup_path).has_value(), "Validate"); }));
    safety.push_back(seconds([&] { must(tservice.Create({}, orvex::backup::kKindPreRestore).has_value(), "Sicherung"); }));
    fs::remove_all(work + "/target-backups");
    rest.push_back(restore.back() - validate.back() - safety.back());
  }

  fmt::print("Datenbank: {:.0f} MiB, Sicherung: {:.0f} MiB, {} Durchläufe (Median)\n\n", size_mb,
             static_cast<double>(fs::file_size(backup_path)) / (1 << 20), reps);
  fmt::print("| Messung | ORVEX s | Vergleich s | Verhältnis |\n|---|---:|---:|---:|\n");
  fmt::print("| Sicherung (Create) / sqlite3 VACUUM INTO | {:.2f} | {:.2f} | {:.2f} |\n", median(ours), median(cli),
             median(ours) / median(cli));
  fmt::print("| Wiederherstellung (Restore, gesamt) / cp | {:.2f} | {:.2f} | {:.2f} |\n", median(restore), median(cp),
             median(restore) / median(cp));
  fmt::print("| Wiederherstellung (Restore, gesamt) / cp + sync | {:.2f} | {:.2f} | {:.2f} |\n", median(restore),
             median(cp_sync), median(restore) / median(cp_sync));
  fmt::print("| – davon Prüfung (Validate) / cp | {:.2f} | {:.2f} | {:.2f} |\n", median(validate), median(cp),
             median(validate) / median(cp));
  fmt::print("| – davon Sicherheitskopie (create) / cp | {:.2f} | {:.2f} | {:.2f} |\n", median(safety), median(cp),
             median(safety) / median(cp));
  fmt::print("| – davon Rest: Kopie (Online-Backup, Checkpoint), Migration, Sessions / cp | {:.2f} | {:.2f} | {:.2f} |\n",
             median(rest), median(cp), median(rest) / median(cp));
  // What a safety backup costs at the least: the CLI's own copy of the same file.
  fmt::print("| Bezug: sqlite3 VACUUM INTO allein / cp | {:.2f} | {:.2f} | {:.2f} |\n", median(cli), median(cp),
             median(cli) / median(cp));
  fs::remove_all(work);
  return 0;
}
