/*
 * Exercises the backup service end to end against real SQLite files in a temporary folder:
 * creating, naming, listing, pruning, validating, restoring, uploading and scheduling. Each
 * fixture test starts from a freshly migrated and seeded live database, and most then turn one
 * backup file into a candidate, damage or age it, and hand it to Validate or Restore. Results are
 * read back from the file itself, from the folder's contents or from the live database, so
 * leftovers and side effects count as much as return values. Derived fixtures change just the
 * options, and the tests of the background task poll for its outcome up to a deadline.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/migrate_internal.h"
#include "unit/db/db_test_util.h"

namespace orvex::backup {
namespace {

namespace fs = std::filesystem;
using db::testing::MustExec;
using db::testing::Rows;
using db::testing::Scalar;
using db::testing::TempDir;

// A file that cannot be opened reads as an empty string and raises no error, so a caller that
// needs the file to exist has to check that separately.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held before. The parent folder must already exist: the stream does not
// create it and a failed write is not reported here.
void writeAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the 32 raw digest bytes, not hex text, which is enough for comparing. An absent file
// hashes like an empty one because readAll returns "" for it.
std::string sha256(const std::string& path) {
  const std::string data = readAll(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The mask drops the file type bits, so a regular file and a folder can both be compared with a
// plain 0600 or 0700.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Builds the instant from calendar fields taken as UTC, so expectations about Berlin time are
// written with the offset already taken off: 10:10:10 on 18 December in Berlin is utc(2026, 12,
// 18, 9, 10, 10).
Time utc(int y, int mo, int d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

// A migrated live database with an administrator, one vehicle, a login session and a passkey
// ceremony, and a backup Service over a folder beside it.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::testing::MustOpen(tmp_.File("live.db"));
    ASSERT_TRUE(db::Migrate(db_));
    // The session and the passkey ceremony expire in 2999, so when they are missing from a backup
    // or after a restore, expiry cannot be the reason.
    MustExec(db_, R"sql(
      INSERT INTO users (id, username, password_hash, role) VALUES (1, 'admin', 'x', 'admin');
      INSERT INTO manufacturers (name) VALUES ('Testwerk');
      INSERT INTO models (manufacturer_id, name) SELECT id, 'T1' FROM manufacturers WHERE name = 'Testwerk';
      INSERT INTO colors (name) VALUES ('Testrot');
      INSERT INTO vehicles (id, model_id, color_id, notes)
        SELECT 1, m.id, c.id, 'erster Stand' FROM models m, colors c WHERE m.name = 'T1' AND c.name = 'Testrot';
      INSERT INTO sessions (id, user_id, expires_at) VALUES ('s1', 1, '2999-01-01 00:00:00');
      INSERT INTO webauthn_sessions (id, data, expires_at) VALUES ('w1', '{}', '2999-01-01 00:00:00');
    )sql");
    // options() is virtual and is called here rather than in a constructor, so the override of a
    // derived fixture takes effect.
    service_ = std::make_unique<Service>(db_, options());
  }

  // The values after the folder are the number of automatic backups to keep, whether the scheduled
  // task makes backups, and the hour and minute of the nightly run in Berlin time.
  virtual Options options() { return Options{dir(), 0, false, 2, 30}; }
  // Just a path: nothing creates the folder during set-up. Tests that place files in it by hand
  // create it first, and one relies on it being absent.
  std::string dir() const { return tmp_.File("backups"); }
  std::string notes() { return Scalar(db_, "SELECT notes FROM vehicles WHERE id = 1"); }

  // A fresh backup of the live database, as a candidate to validate or to restore.
  std::string makeBackup() {
    // Uses EXPECT because ASSERT needs a function returning void. After a failure the caller gets
    // an empty path and carries on, so its own later checks have to stop the test.
    auto made = service_->Create({}, kKindManual);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? dir() + "/" + made->Name : "";
  }

  // Runs `sql` on the file at `path` with a plain connection (not the defensive one).
  static void onFile(const std::string& path, std::string_view sql) {
    db::OpenOptions o;
    // With a rollback journal the change lands in the database file itself, so a candidate is one
    // complete file with no -wal beside it. Foreign keys are off so that a script may leave rows a
    // normal connection would reject.
    o.journal_mode = "DELETE";
    o.foreign_keys = false;
    auto conn = db::Connection::Open(path, o);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }

  // Keeps the order of List, newest first, so the expected vectors in the tests depend on that
  // order too.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    auto list = service_->List();
    EXPECT_TRUE(list);
    if (list) {
      for (const Info& i : *list) out.push_back(i.Kind);
    }
    return out;
  }

  // Members are destroyed in reverse order: first the service, then the database handle it was
  // given, then the temporary folder that both have files in.
  TempDir tmp_;
  db::DB db_;
  std::unique_ptr<Service> service_;
};

TEST_F(BackupTest, CreateWritesAScrubbedCheckedCopyOwnerOnly) {
  auto made = service_->Create({}, kKindManual);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(BackupKind(made->Name), kKindManual);
  const std::string path = dir() + "/" + made->Name;
  EXPECT_EQ(made->Size, static_cast<std::int64_t>(fs::file_size(path)));
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  // The finished backup must be the sole entry, which also rules out a leftover partial file or
  // journal.
  for (const auto& e : fs::directory_iterator(dir())) EXPECT_EQ(e.path().filename(), made->Name);

  // Read through a read-only check connection, so the file's own mode is seen, not WAL.
  auto conn = openFile(path, true);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto mode = (*conn)->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->Step());
  // The live database runs in WAL mode, yet its copy must report "delete", so that the single file
  // can be moved or downloaded without a companion file.
  EXPECT_EQ(mode->Text(0), "delete");
  auto counts = (*conn)->Prepare(
      "SELECT (SELECT COUNT(*) FROM sessions), (SELECT COUNT(*) FROM webauthn_sessions), "
      "(SELECT notes FROM vehicles WHERE id = 1)");
  ASSERT_TRUE(counts && *counts->Step());
  EXPECT_EQ(counts->Int(0), 0);
  EXPECT_EQ(counts->Int(1), 0);
  EXPECT_EQ(counts->Text(2), "erster Stand");
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM sessions"), "1") << "the live database keeps its sessions";
}

TEST_F(BackupTest, NoSessionTokenSurvivesAnywhereInTheFile) {
  // A few sessions fit one page (their deletion frees none), thousands span many pages (it
  // frees them): in both cases the bytes of the file hold no token and no free page remains.
  for (int sessions : {3, 3000}) {
    // Clears the fixture's session and the rows of the previous round. The ids count from 1 in
    // both rounds, so the second insert would otherwise collide with the first.
    MustExec(db_, "DELETE FROM sessions");
    // The recursive query counts from 1 to the requested number and yields ids such as
    // TOKEN-00000001-GEHEIM. The fixed ending is what the byte search looks for afterwards.
    MustExec(db_, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                              "INSERT INTO sessions (id, user_id, expires_at) "
                              "SELECT printf('TOKEN-%08d-GEHEIM', i), 1, '2999-01-01 00:00:00' FROM n",
                              sessions));
    const std::string path = makeBackup();
    EXPECT_EQ(readAll(path).find("GEHEIM"), std::string::npos) << sessions << " sessions";
    auto conn = openFile(path, true);
    ASSERT_TRUE(conn);
    // Deleting rows can leave whole pages on the free list with their old content still in them,
    // so a count of zero backs up the byte search.
    auto free_pages = (*conn)->Prepare("PRAGMA freelist_count");
    ASSERT_TRUE(free_pages && *free_pages->Step());
    EXPECT_EQ(free_pages->Int(0), 0) << sessions << " sessions";
  }
}

TEST_F(BackupTest, BackupsInOneSecondGetConsecutiveStamps) {
  const Time start = Now();
  std::vector<std::string> names;
  // The kinds alternate to show that a stamp is unique across kinds: a manual backup may not share
  // its second with an automatic one, although their names would differ anyway.
  for (auto kind : {kKindAuto, kKindManual, kKindAuto}) {
    auto made = service_->Create({}, kind);
    ASSERT_TRUE(made) << made.error().Message();
    names.push_back(made->Name);
  }
  const Time end = Now();
  // Every name is new and later than the one before; the third takes the next free second.
  auto list = service_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, names[2]);
  EXPECT_EQ((*list)[2].Name, names[0]);
  // "orvex-" takes 6 characters and a stamp such as 20261218-101010 takes 15. Its fields have
  // fixed width and run from year to second, so comparing the text compares the times.
  for (int i = 0; i < 2; ++i) EXPECT_LT(names[i].substr(6, 15), names[i + 1].substr(6, 15));
  // If all three are made within second 10, they are stamped 10, 11 and 12. The stamps then span
  // two seconds more than the time that really passed, which is the allowance added here.
  EXPECT_LE((*list)[0].Created - (*list)[2].Created, (end - start) + std::chrono::seconds(2));
}

TEST_F(BackupTest, NamesAreBackupsOnlyAsAWholeString) {
  fs::create_directories(dir());
  const std::string good = "orvex-20261218-101010-manuell.db";
  writeAll(dir() + "/" + good, "x");
  // Each name misses the pattern in one way: a path in front, text after the ending, upper case,
  // an unknown kind, a date of seven digits, or nothing at all. Path and Delete must refuse them
  // all with the same message, before the question whether such a file exists.
  for (const char* name : {"../x.db", "orvex-20261218-101010-manuell.db.part",
                           "ORVEX-20261218-101010-manuell.db", "orvex-20261218-101010-weekly.db",
                           "sub/orvex-20261218-101010-manuell.db", "orvex-2026121-101010-auto.db",
                           "orvex-20261218-101010-auto.dbx", ""}) {
    auto p = service_->Path(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().Message(), "ungültiger Name") << name;
    auto d = service_->Delete(name);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().Message(), "ungültiger Name") << name;
  }
  // One second away from the existing file: the name is well formed, so the answer is that the
  // file is missing, not that the name is invalid.
  auto missing = service_->Path("orvex-20261218-101011-manuell.db");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("nicht vorhanden"), std::string::npos) << missing.error().Message();
  ASSERT_TRUE(service_->Path(good));
  EXPECT_TRUE(service_->Delete(good));
  EXPECT_FALSE(fs::exists(dir() + "/" + good));
}

TEST_F(BackupTest, ListShowsOnlyBackupFilesNewestFirst) {
  auto empty = service_->List();
  ASSERT_TRUE(empty) << "a missing folder is no error";
  EXPECT_TRUE(empty->empty());

  fs::create_directories(dir() + "/orvex-20261218-101010-auto.db");  // a folder: not a backup
  for (const char* name : {"orvex-20261218-101010-auto.db.part", "notes.txt", "upload-123.tmp",
                           "orvex-20261218-101010-manuell.db", "orvex-20261218-101010-vor-wiederherstellung.db",
                           "orvex-20261217-235959-auto.db", "orvex-20261318-101010-auto.db"})
    writeAll(dir() + "/" + name, "1234");
  auto list = service_->List();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const Info& i : *list) names.push_back(i.Name);
  // The order is that of the names, descending. It puts month 13 first although its parsed time is
  // zero, and for two files with the same stamp it puts "vor-wiederherstellung" before "manuell".
  EXPECT_EQ(names, (std::vector<std::string>{"orvex-20261318-101010-auto.db",
                                             "orvex-20261218-101010-vor-wiederherstellung.db",
                                             "orvex-20261218-101010-manuell.db",
                                             "orvex-20261217-235959-auto.db"}));
  EXPECT_EQ((*list)[0].Created, Time{}) << "month 13 is listed with the zero time";
  // The stamp in a name is Berlin local time, in December one hour ahead of UTC, so 101010 becomes
  // 09:10:10.
  EXPECT_EQ((*list)[1].Created, utc(2026, 12, 18, 9, 10, 10));
  EXPECT_EQ((*list)[1].KindLabel(), "vor Wiederherstellung");
  EXPECT_EQ((*list)[2].KindLabel(), "von Hand");
  EXPECT_EQ((*list)[3].KindLabel(), "automatisch");
  EXPECT_EQ((*list)[3].Size, 4);
}

TEST_F(BackupTest, PruneKeepsTheNewestAutomaticOnesAndEveryOtherKind) {
  Service keep3(db_, Options{dir(), 3, false, 2, 30});
  fs::create_directories(dir());
  // Five automatic backups, from the 10th to the 14th, meet a limit of 3, so those of the 10th and
  // 11th must go. The manual one from the 1st and the pre-restore one from the 9th are older
  // still, but neither count towards the limit nor get deleted.
  for (int day = 10; day <= 14; ++day) writeAll(fmt::format("{}/orvex-202612{}-023000-auto.db", dir(), day), "a");
  writeAll(dir() + "/orvex-20261201-120000-manuell.db", "m");
  writeAll(dir() + "/orvex-20261209-120000-vor-wiederherstellung.db", "v");
  keep3.Prune();
  auto list = keep3.List();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const Info& i : *list) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "orvex-20261214-023000-auto.db", "orvex-20261213-023000-auto.db",
                       "orvex-20261212-023000-auto.db", "orvex-20261209-120000-vor-wiederherstellung.db",
                       "orvex-20261201-120000-manuell.db"}));
  EXPECT_EQ(service_->Keep(), 14) << "Keep 0 means 14";
}

TEST_F(BackupTest, NextRunFollowsBerlinWallClockAcrossDaylightSaving) {
  struct Case {
    const char* what;
    Time now;
    Time want;
  };
  // In winter Berlin is at UTC+1, so 02:30 is 01:30 UTC; in summer it is at UTC+2 and 02:30 is
  // 00:30 UTC. On 29 March 2026 the clock jumps from 02:00 to 03:00 at 01:00 UTC, so the run at
  // 01:30 UTC reads 03:30. On 25 October 02:30 occurs at 00:30 and again at 01:30 UTC, and the
  // second one is used, so that night gets one run.
  const Case cases[] = {
      {"ordinary day, after the time", utc(2026, 12, 18, 9, 0), utc(2026, 12, 19, 1, 30)},
      {"ordinary day, before the time", utc(2026, 12, 18, 0, 0), utc(2026, 12, 18, 1, 30)},
      {"exactly at the time: tomorrow", utc(2026, 12, 18, 1, 30), utc(2026, 12, 19, 1, 30)},
      {"spring day: 02:30 falls into the gap, runs 03:30 CEST", utc(2026, 3, 29, 0, 0), utc(2026, 3, 29, 1, 30)},
      {"day after spring: back at 02:30 CEST", utc(2026, 3, 29, 1, 31), utc(2026, 3, 30, 0, 30)},
      {"autumn day: second 02:30, winter time", utc(2026, 10, 24, 23, 0), utc(2026, 10, 25, 1, 30)},
      {"autumn day, at the first 02:30: still once, at the second", utc(2026, 10, 25, 0, 30), utc(2026, 10, 25, 1, 30)},
      {"after the autumn run: next day", utc(2026, 10, 25, 1, 31), utc(2026, 10, 26, 1, 30)},
  };
  for (const Case& c : cases) EXPECT_EQ(service_->nextRun(c.now), c.want) << c.what;
  EXPECT_EQ(service_->ScheduleText(), "täglich um 02:30 Uhr");
}

TEST(FileURI, EscapesOnlyTheCharactersThatEndAPath) {
  // A bare "#" or "?" would end the path, and a bare "%" could be read as the start of an escape,
  // so "%e" has to become "%25e". Slashes stay as separators.
  EXPECT_EQ(fileURI("/srv/a b/c#d%e?f.db"), "file:///srv/a%20b/c%23d%25e%3ff.db");
  // Umlauts, "&" and "=" pass through unchanged, since they have no special meaning inside the
  // path part.
  EXPECT_EQ(fileURI("/srv/ümlaut&x=1.db"), "file:///srv/ümlaut&x=1.db");
  // A relative path is resolved against the working directory, because the URI form needs an
  // absolute one.
  EXPECT_EQ(fileURI("rel.db"), "file://" + (fs::current_path() / "rel.db").string());
}

class AwkwardFolderTest : public BackupTest {
  // The "%41" in the folder name would turn into "A" if the percent sign were not escaped, and the
  // database would then be looked for in a different folder.
  Options options() override { return Options{tmp_.File("Daten 1 #2 %41 ?x"), 0, false, 2, 30}; }
};

TEST_F(AwkwardFolderTest, BackupAndValidateWorkInAFolderWithUriCharacters) {
  auto made = service_->Create({}, kKindManual);
  ASSERT_TRUE(made) << made.error().Message();
  const std::string path = tmp_.File("Daten 1 #2 %41 ?x") + "/" + made->Name;
  EXPECT_TRUE(fs::exists(path));
  auto valid = Validate({}, path);
  EXPECT_TRUE(valid) << valid.error().Message();
  EXPECT_FALSE(fs::exists(tmp_.File("Daten 1 ")));  // the URI was not cut at "#" or "?"
}

TEST_F(BackupTest, DatabaseWithoutPasskeyCeremoniesStillBacksUp) {
  // The scrubbing step must cope with a database that lacks this table instead of failing on the
  // delete.
  MustExec(db_, "DROP TABLE webauthn_sessions");
  auto made = service_->Create({}, kKindManual);
  ASSERT_TRUE(made) << made.error().Message();
}

TEST_F(BackupTest, ValidateRefusesEveryFileThatIsNotARestorableBackup) {
  const std::string good = makeBackup();
  ASSERT_TRUE(Validate({}, good));
  const std::string kNotSQLite = "Das ist keine ORVEX-Sicherung (keine SQLite-Datenbank).";
  // Holds the whole file, not just its header; the cases below cut it or change it.
  const std::string header = readAll(good);

  struct Case {
    const char* what;
    std::function<void(const std::string&)> build;  // writes the candidate at the path
    std::string want;                                // message, or its start when ending in "*"
  };
  // Builds a candidate by copying the good backup and running one script on it, so the script is
  // the sole difference. The inner lambda keeps its own copy of the SQL because it outlives the
  // parameter, while the path may be a reference since it lives until the test ends.
  auto copyThen = [&](std::string sql) {
    return [&good, sql](const std::string& p) {
      fs::copy_file(good, p);
      onFile(p, sql);
    };
  };
  // A SQLite file starts with a 16-byte signature, so 15 bytes is one short. The later cases are
  // readable databases that fail one content rule each: a required table, triggers or views, an
  // unknown migration, or an administrator.
  const Case cases[] = {
      {"empty file", [](const std::string& p) { writeAll(p, ""); }, kNotSQLite},
      {"15 bytes of the header", [&](const std::string& p) { writeAll(p, header.substr(0, 15)); }, kNotSQLite},
      {"text file", [](const std::string& p) { writeAll(p, "Fahrzeugliste\nVespa GTS rot\n"); }, kNotSQLite},
      {"flipped header byte", [&](const std::string& p) {
         std::string b = header;
         // Byte 7 is the "f" of "SQLite format 3"; flipping 0x20 makes it "F" (0x66 to 0x46). The
         // size and all other bytes stay right, so the signature alone gives it away.
         b[7] ^= 0x20;
         writeAll(p, b);
       }, kNotSQLite},
      {"truncated to half", [&](const std::string& p) { writeAll(p, header.substr(0, header.size() / 2)); },
       "Datei *"},  // "ist beschädigt" or "lässt sich nicht öffnen", by where the cut falls
      {"another application's database", [](const std::string& p) {
         onFile(p, "CREATE TABLE recipes (id INTEGER PRIMARY KEY, title TEXT);");
       }, "Das ist keine ORVEX-Sicherung (Tabelle users fehlt)."},
      {"no schema_migrations", [](const std::string& p) {
         onFile(p, "CREATE TABLE users (id, role); CREATE TABLE roles (name); CREATE TABLE vehicles (id);");
       }, "Das ist keine ORVEX-Sicherung (Tabelle schema_migrations fehlt)."},
      {"a trigger", copyThen("CREATE TRIGGER t AFTER INSERT ON vehicles BEGIN DELETE FROM users; END;"),
       "Das ist keine ORVEX-Sicherung (enthält Trigger oder Views)."},
      {"a view", copyThen("CREATE VIEW v AS SELECT * FROM users;"),
       "Das ist keine ORVEX-Sicherung (enthält Trigger oder Views)."},
      {"a newer migration", copyThen("INSERT INTO schema_migrations (name) VALUES ('9999_future.sql');"),
       "Die Sicherung stammt von einer neueren ORVEX-Version (Migration 9999_future.sql) — bitte zuerst "
       "ORVEX aktualisieren."},
      {"no administrator", copyThen("UPDATE users SET role = 'user';"),
       "Die Sicherung enthält keinen Admin-Account — nach dem Einspielen könnte sich niemand mehr anmelden."},
      {"missing file", [](const std::string&) {}, "open *"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own file name, since copy_file refuses to overwrite an existing target
    // and a leftover from the previous case would falsify the next one.
    const std::string path = tmp_.File("candidate-" + std::to_string(n++) + ".db");
    c.build(path);
    auto st = Validate({}, path);
    ASSERT_FALSE(st) << c.what;
    // The star is cut off before comparing: "Datei *" accepts any message that starts with "Datei
    // ". All other messages must match in full.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(st.error().Message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.what << ": " << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.want) << c.what;
    }
  }
}

TEST_F(BackupTest, ValidateFindsDamagedPages) {
  // Pad the backup with a few hundred vehicles so that it spans many pages.
  for (int i = 0; i < 300; ++i)
    MustExec(db_, fmt::format("INSERT INTO vehicles (model_id, color_id, notes) "
                              "SELECT model_id, color_id, '{}' FROM vehicles WHERE id = 1",
                              std::string(200, static_cast<char>('a' + i % 26))));
  const std::string good = makeBackup();
  std::string bytes = readAll(good);
  const std::size_t page = 4096;
  // Makes sure the padding worked. The last change below ends at offset 15 * 4096 + 7 = 61447,
  // well inside 20 pages, so the index cannot run past the end.
  ASSERT_GT(bytes.size(), 20 * page);
  // Flip the b-tree headers of several pages past the schema page (fixed positions, so a
  // failure reproduces).
  for (std::size_t p : {3u, 7u, 11u, 15u}) {
    // A b-tree page begins with a type byte of 2, 5, 10 or 13. XOR with 0x5a turns these into
    // 0x58, 0x5f, 0x50 or 0x57, none of which is a valid type.
    for (std::size_t i = 0; i < 8; ++i) bytes[p * page + i] ^= 0x5a;
  }
  const std::string damaged = tmp_.File("damaged.db");
  writeAll(damaged, bytes);
  auto st = Validate({}, damaged);
  ASSERT_FALSE(st);
  // Depending on what the damage hits, the integrity check either reports the fault or cannot run
  // to its end, so both messages are accepted.
  EXPECT_TRUE(st.error().Message().starts_with("Datei ist beschädigt (") ||
              st.error().Message().starts_with("Prüfung fehlgeschlagen: "))
      << st.error().Message();
}

TEST_F(BackupTest, RestoreBringsTheDataBackAndTheSafetyBackupUndoesIt) {
  const std::string first = makeBackup();
  MustExec(db_, "UPDATE vehicles SET notes = 'zweiter Stand' WHERE id = 1");
  MustExec(db_, "INSERT INTO sessions (id, user_id, expires_at) VALUES ('s2', 1, '2999-01-01 00:00:00')");

  // On success Restore returns the description of the safety backup it took of the state being
  // replaced, not that of the file restored.
  auto safety = service_->Restore({}, first);
  ASSERT_TRUE(safety) << safety.error().Message();
  EXPECT_EQ(safety->Kind, kKindPreRestore);
  EXPECT_EQ(notes(), "erster Stand");
  // Both live sessions are gone because the database now has the content of a scrubbed backup, so
  // everyone has to log in again.
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM webauthn_sessions"), "0");
  // The restored file was in "delete" mode; the live database must still be in WAL mode
  // afterwards.
  EXPECT_EQ(Scalar(db_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(kinds(), (std::vector<std::string>{kKindPreRestore.data(), kKindManual.data()}));

  // The safety backup is an ordinary candidate, so restoring it brings back the notes from just
  // before the first restore.
  auto again = service_->Restore({}, dir() + "/" + safety->Name);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(notes(), "zweiter Stand");
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(Scalar(db_, "PRAGMA integrity_check"), "ok");
}

TEST_F(BackupTest, TheServerSignalStopsBackupsAndRestoresThatGetNoTokenOfTheirOwn) {
  const std::string first = makeBackup();
  MustExec(db_, "UPDATE vehicles SET notes = 'zweiter Stand' WHERE id = 1");
  CancelSignal cancel;
  // Create and Restore below are called with an empty token, so the signal handed over here is the
  // one that has to stop them. It fires before either call begins.
  service_->Start(cancel);
  cancel.Fire();

  auto made = service_->Create({}, kKindManual);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Message().find("interrupted"), std::string::npos) << made.error().Message();
  auto restored = service_->Restore({}, first);
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().Message().find("interrupted"), std::string::npos) << restored.error().Message();

  EXPECT_EQ(notes(), "zweiter Stand");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir())) files.push_back(e.path().string());
  // Compares full paths: the folder must hold just the backup made before the signal fired.
  EXPECT_EQ(files, std::vector<std::string>{first}) << "no partial or safety backup is left";
}

TEST_F(BackupTest, RestoreOfAnOlderVersionAppliesTheNewerMigrations) {
  TempDir older_dir;
  const std::string older = older_dir.File("older.db");
  {
    db::DB old = db::testing::MustOpen(older);
    std::vector<EmbeddedFile> files;
    for (const EmbeddedFile& f : db::MigrationFiles()) {
      // Plain text comparison: a name starting with "0005" sorts before "0006", while "0006_" plus
      // anything sorts after it because it is longer. The old database thus stops just short of
      // migration 0006.
      if (std::string_view(f.name) < "0006") files.push_back(f);
    }
    ASSERT_TRUE(db::migrateFiles(old, files));
    // The checkpoint and the change of journal mode move all rows into the main file, since that
    // path alone is passed to Restore.
    MustExec(old, "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'chef', 'x', 'admin');"
                  "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
  }
  auto safety = service_->Restore({}, older);
  ASSERT_TRUE(safety) << safety.error().Message();
  auto known = db::KnownMigrations();
  ASSERT_TRUE(known);
  // The restored file came with fewer migrations, so an equal count shows that the missing ones
  // were applied during the restore.
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM schema_migrations"), std::to_string(known->size()));
  EXPECT_EQ(Scalar(db_, "SELECT username FROM users"), "chef");
}

// A backup from before the FIN: it validates, restores, and comes back with the FIN column and
// its vehicles' first time in stock taken from their change log.
TEST_F(BackupTest, RestoreOfABackupBeforeTheFINMigratesItsVehicles) {
  TempDir older_dir;
  const std::string older = older_dir.File("before-fin.db");
  {
    db::DB old = db::testing::MustOpen(older);
    std::vector<EmbeddedFile> files;
    for (const EmbeddedFile& f : db::MigrationFiles()) {
      if (std::string_view(f.name) < "0007") files.push_back(f);
    }
    ASSERT_TRUE(db::migrateFiles(old, files));
    // The change log records when vehicle 7 went from "bestellt" to "lagernd". That time is what
    // the migration has to carry over into the new column.
    MustExec(old, "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'chef', 'x', 'admin');"
                  "INSERT INTO models (id, manufacturer_id, name) VALUES (1, 1, 'Alt');"
                  "INSERT INTO vehicles (id, model_id, color_id, lifecycle_status) VALUES (7, 1, 1, 'lagernd');"
                  "INSERT INTO vehicle_audit_log (vehicle_id, action, field, old_value, new_value, changed_at) "
                  "VALUES (7, 'lifecycle', 'lifecycle_status', 'bestellt', 'lagernd', '2025-03-04 05:06:07');"
                  "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
  }
  ASSERT_TRUE(Validate({}, older));
  auto safety = service_->Restore({}, older);
  ASSERT_TRUE(safety) << safety.error().Message();
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM schema_migrations WHERE name = '0007_vin_stock.sql'"), "1");
  // COALESCE is needed because joining text with NULL gives NULL, which would hide the stock time
  // as well.
  EXPECT_EQ(Scalar(db_, "SELECT in_stock_at || '|' || COALESCE(vin, 'ohne FIN') FROM vehicles WHERE id = 7"),
            "2025-03-04 05:06:07|ohne FIN");
}

TEST_F(BackupTest, RefusedRestoreLeavesTheLiveDatabaseByteIdenticalAndNoSafetyBackup) {
  const std::string good = makeBackup();
  const std::string bad = tmp_.File("no-admin.db");
  fs::copy_file(good, bad);
  onFile(bad, "UPDATE users SET role = 'user';");
  const std::string small_pages = tmp_.File("small-pages.db");
  fs::copy_file(good, small_pages);
  // A new page size takes effect when VACUUM rewrites the file, and not in WAL mode, which is why
  // the rollback journal of onFile matters here.
  onFile(small_pages, "PRAGMA page_size = 1024; VACUUM;");
  // Shows that the refusal below comes from comparing the file with the live database, not from a
  // fault in the file.
  ASSERT_TRUE(Validate({}, small_pages)) << "valid in itself";

  const std::string live = tmp_.File("live.db");
  // In WAL mode a write may reach the -wal file while the main file stays the same, so both have
  // to be hashed to notice a change.
  const std::string before = sha256(live) + sha256(live + "-wal");
  for (const std::string& candidate : {bad, small_pages}) {
    auto st = service_->Restore({}, candidate);
    ASSERT_FALSE(st) << candidate;
    EXPECT_EQ(sha256(live) + sha256(live + "-wal"), before) << candidate;
    // The one manual backup from the start is still alone, so the refusal comes without a safety
    // backup being left behind.
    EXPECT_EQ(kinds(), std::vector<std::string>{kKindManual.data()}) << candidate;
  }
  auto st = service_->Restore({}, small_pages);
  EXPECT_EQ(st.error().Message(),
            "Die Sicherung hat eine Seitengröße von 1024 Bytes, die laufende Datenbank 4096 Bytes — so "
            "lässt sie sich nicht einspielen.");
  EXPECT_EQ(notes(), "erster Stand");
}

// Yields `size` zero bytes in chunks.
class ZeroStream : public ByteStream {
 public:
  explicit ZeroStream(std::int64_t size) : left_(size) {}
  Result<std::size_t> Read(char* buf, std::size_t len) override {
    // Takes the smaller of what is left and what fits: 10 bytes read through a buffer of 4 come as
    // 4, 4, 2 and then 0, which marks the end of the stream.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(len)));
    std::fill_n(buf, n, '\0');
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  std::int64_t left_;
};

class FailingStream : public ByteStream {
 public:
  Result<std::size_t> Read(char* buf, std::size_t len) override {
    // The first call fills the whole buffer, so the failure comes when part of the upload has
    // already been received and there is something to clean up.
    if (calls_++ == 0) {
      std::fill_n(buf, len, 'x');
      return len;
    }
    return Fail("Verbindung abgebrochen");
  }

 private:
  int calls_ = 0;
};

TEST_F(BackupTest, SaveUploadStoresUpToTheLimitAndLeavesNothingBeyondIt) {
  // The limit is inclusive: exactly this many bytes are accepted, and one more is refused further
  // down. The stream makes its zeros on demand, so no buffer of that size is needed.
  ZeroStream exact(kMaxUploadBytes);
  auto stored = service_->SaveUpload(exact);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(fs::file_size(*stored), static_cast<std::uintmax_t>(kMaxUploadBytes));
  EXPECT_EQ(modeOf(*stored), 0600u);
  const std::string name = fs::path(*stored).filename().string();
  EXPECT_TRUE(name.starts_with("upload-") && name.ends_with(".tmp")) << name;
  EXPECT_TRUE(service_->List()->empty()) << "an upload is never listed";
  // Removed by hand because the final check expects an empty folder.
  fs::remove(*stored);

  ZeroStream over(kMaxUploadBytes + 1);
  auto refused = service_->SaveUpload(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Datei ist zu groß (max. 512 MB)");
  FailingStream broken;
  auto cut = service_->SaveUpload(broken);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "Verbindung abgebrochen");
  EXPECT_TRUE(fs::is_empty(dir())) << "no upload-*.tmp remains";
}

class ScheduleTest : public BackupTest {
  Options options() override { return Options{dir(), 2, true, 2, 30}; }
};

TEST_F(ScheduleTest, StartRemovesLeftoversAndCatchesUpAMissedDay) {
  fs::create_directories(dir());
  // Automatic backups of four and three days ago, whatever today is.
  auto nameAt = [](Time t) {
    // Names carry Berlin local time, so the instant is converted before it is formatted.
    const CivilTime c = ToBerlin(t);
    return fmt::format("orvex-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-auto.db", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
  };
  // At 96 and 72 hours, both are well over a day old at whatever hour the test runs, so a nightly
  // run has certainly been missed.
  const std::string older = nameAt(Now() - std::chrono::hours(96));
  const std::string old = nameAt(Now() - std::chrono::hours(72));
  // The first five are leftovers that Start must delete. "upload-abc.tmp" resembles them but has
  // letters where they have digits, and it must stay, as must the unrelated text file.
  const std::vector<std::string> present = {
      "orvex-20261201-023000-auto.db.part", "orvex-20261201-023000-auto.db.part-journal",
      "upload-0123456789.tmp", "upload-0123456789.tmp-wal", "upload-0123456789.tmp-shm",
      older, old, "upload-abc.tmp", "notes.txt"};
  for (const std::string& name : present)
    writeAll(dir() + "/" + name, "x");
  CancelSignal cancel;
  // Shortens the wait before the task first looks at the folder; it is set before Start so that
  // the task picks it up.
  service_->SetFirstLookDelayForTest(std::chrono::milliseconds(10));
  service_->Start(cancel);
  // Checked without any waiting, so the leftovers must be gone by the time Start returns.
  for (const char* gone : {"orvex-20261201-023000-auto.db.part", "orvex-20261201-023000-auto.db.part-journal",
                           "upload-0123456789.tmp", "upload-0123456789.tmp-wal", "upload-0123456789.tmp-shm"})
    EXPECT_FALSE(fs::exists(dir() + "/" + gone)) << gone;
  EXPECT_TRUE(fs::exists(dir() + "/upload-abc.tmp"));
  EXPECT_TRUE(fs::exists(dir() + "/notes.txt"));

  // The newest automatic backup is days old: one runs right after the first look, and the
  // oldest automatic one is pruned (Keep 2).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both conditions are needed. The folder lists two backups from the beginning, goes to three and
  // returns to two after pruning, so the count alone would be true too early, and the time alone
  // says nothing about the pruning.
  auto settled = [&] { return service_->LastAutoError().second != Time{} && service_->List()->size() == 2; };
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto [err, at] = service_->LastAutoError();
  // An empty text together with a time that is set means that an automatic run took place and
  // succeeded.
  EXPECT_EQ(err, "");
  EXPECT_NE(at, Time{});
  auto list = service_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Kind, kKindAuto);
  EXPECT_EQ((*list)[1].Name, old);
  cancel.Fire();  // the task ends in the middle of its wait for the next night
  // The signal is a local variable and would be destroyed before the fixture's member, so the
  // service is ended here while the signal still exists.
  service_.reset();
}

TEST_F(ScheduleTest, AFailedAutomaticBackupKeepsItsErrorAndPrunesNothing) {
  // The folder path runs through a regular file, so it cannot be created.
  writeAll(tmp_.File("blocker"), "x");
  Service broken(db_, Options{tmp_.File("blocker") + "/backups", 1, true, 2, 30});
  CancelSignal cancel;
  broken.SetFirstLookDelayForTest(std::chrono::milliseconds(1));
  broken.Start(cancel);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The time is set after a failed attempt too, so it serves as the sign that the run is over; the
  // deadline keeps a stuck task from hanging the test.
  while (broken.LastAutoError().second == Time{} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(broken.LastAutoError().first.find("ein Teil des Pfads ist kein Ordner"), std::string::npos)
      << broken.LastAutoError().first;
  cancel.Fire();
}

}  // namespace
}  // namespace orvex::backup
