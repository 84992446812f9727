// The backup page against the real executable: its refusals and messages, the download with
// its headers and ranges, upload and restore with the logout they end in, and servers killed
// with SIGKILL in the middle of a backup and of a restore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "db/db.h"
#include "http/http.h"
#include "integration/harness.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using itest::HttpClient;
using itest::HttpResponse;
using itest::Pairs;

// The constructor hands this to init-admin through the environment, and login() uses it as its
// default password, so both sides have to keep sharing this one constant.
constexpr const char* kAdminPassword = "Admin-Start-Passwort";
// bcrypt (cost 4) of "Rollen-Test-42", for a plain user put straight into the database.
constexpr const char* kUserHash = "$2b$04$xXxIhab3VRSjpldsCI0wkeRqDGkM9Y1S/rktluBV5FhCoqUlTblOi";
// Has to stay the plain text behind kUserHash. If one of them changes, the other must be
// regenerated, or the login of the plain user fails.
constexpr const char* kUserPassword = "Rollen-Test-42";

// One logged-in browser: the client holds the session cookie and `csrf` the token that belongs to
// it. Both lose their worth once a restore ends the session, so a test that goes on afterwards has
// to call login() again.
struct Session {
  std::unique_ptr<HttpClient> http;
  std::string csrf;

  // `fields` is taken by value, so adding the token does not touch the caller's list. Because the
  // token is sent with each form, a refusal seen by a test comes from the page's own checks and
  // not from a missing token.
  HttpResponse Post(const std::string& target, Pairs fields = {}) {
    fields.emplace_back("csrf_token", csrf);
    return http->PostForm(target, fields);
  }
  // A multipart form with the token, `fields` and optionally one file part "file".
  HttpResponse PostMultipart(const std::string& target, Pairs fields, const std::string* file_name,
                             const std::string& content = "") {
    // A null `file_name` stands for a form without a file part, which is how the case "upload
    // without a file" is sent.
    fields.emplace_back("csrf_token", csrf);
    return http->Do(itest::MultipartRequest(target, fields, file_name, content));
  }
};

// A server whose database has an administrator (password known) and a backup folder of its own.
class BackupServer {
 public:
  // Prepares the database but does not start the server: init-admin runs first as a separate
  // process on the same path, then the test opens its own handle. A test has to call
  // proc().Start() before login(), and may fill the database before that, as grow() does.
  explicit BackupServer(std::map<std::string, std::string> env = {}) {
    itest::ServerProcess::Options options;
    options.env = std::move(env);
    server_ = std::make_unique<itest::ServerProcess>(options);
    auto init = itest::RunBinary({"init-admin"},
                                 {{"ORVEX_DB", server_->DBPath()}, {"ORVEX_INIT_ADMIN_PASSWORD", kAdminPassword}},
                                 server_->Dir());
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(init.exit_code, 0) << init.err;
    auto opened = db::Open(server_->DBPath());
    EXPECT_TRUE(opened) << opened.error().Message();
    db_ = *opened;
  }

  itest::ServerProcess& proc() { return *server_; }
  db::DB& db() { return db_; }
  // The tests set no folder of their own, so they rely on the server keeping its backups in
  // "backups" below its directory.
  std::string dir() const { return server_->Dir() + "/backups"; }

  // Logs in through the real form and then reads the CSRF token from the account page, since the
  // login answer is just a redirect. The checks are non-fatal because the function returns a
  // value; after a failed login the token stays empty and the later requests fail as well.
  Session login(const std::string& user = "admin", const std::string& password = kAdminPassword) {
    Session s{std::make_unique<HttpClient>(server_->Port()), ""};
    auto r = s.http->PostForm("/login", {{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, 303) << r.body;
    auto page = s.http->Get("/account");
    std::smatch m;
    // The backslash before the last quote is needed: a bare quote right after the closing
    // parenthesis would end the raw string there. The regex reads it as a plain quote.
    static const std::regex token(R"(name="csrf_token" value="([^"]+)\")");
    EXPECT_TRUE(std::regex_search(page.body, m, token)) << page.body;
    if (!m.empty()) s.csrf = m[1];
    return s;
  }

  // Reads through the test's own handle and not through the server, so it shows what really is in
  // the database file, also while the server runs and after a restore has replaced the contents.
  std::int64_t count(const std::string& sql) {
    auto conn = db_->Borrow();
    EXPECT_TRUE(conn);
    auto st = (*conn)->Prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return st->Int(0);
  }
  // A fatal failure here leaves just this function. The calling test runs on, so the cause is the
  // first failure in the output and not the ones that follow it.
  void exec(const std::string& sql) {
    auto conn = db_->Borrow();
    ASSERT_TRUE(conn);
    auto st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }

  // The file names in the backup folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms are used because the folder may not exist yet and files may vanish
    // while killWhen() polls. A missing folder gives an empty list, where a range-for loop could
    // throw.
    for (fs::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    // Directory order is unspecified, and the tests compare the result with fixed lists such as
    // {"notes.txt", name}.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Compares the kind that BackupKind reads from each name and adds the result as 0 or 1. Other
  // files in the folder, such as notes.txt, do not count.
  int filesOfKind(std::string_view kind) const {
    int n = 0;
    for (const auto& f : files()) n += backup::BackupKind(f) == kind;
    return n;
  }

 private:
  // Declared before db_ on purpose: members are destroyed in reverse order, so the database handle
  // is released before the server object goes.
  std::unique_ptr<itest::ServerProcess> server_;
  db::DB db_;
};

// Takes one decoded parameter out of a redirect target, which is where the page puts its messages.
// A target without a query, or with one that cannot be parsed, gives an empty text, so the
// comparison with the expected message fails and nothing crashes.
std::string queryText(const std::string& location, std::string_view key) {
  auto q = location.find('?');
  auto values = http::ParseQuery(q == std::string::npos ? "" : location.substr(q + 1));
  return values ? values->Get(key) : "";
}

// The steps build on each other: the one backup made at the start is the file that later steps
// download, try to restore and finally delete, and the comparisons of the folder's contents count
// on no other backup having appeared.
TEST(BackupPage, RefusalsAndMessagesChangeNothing) {
  BackupServer srv;
  ASSERT_TRUE(srv.proc().Start()) << srv.proc().Stderr();
  Session s = srv.login();
  auto page = s.http->Get("/admin/backup");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Noch keine Sicherungen vorhanden."));

  auto made = s.Post("/admin/backup/create");
  ASSERT_EQ(made.status, 303);
  const std::string ok = queryText(made.Header("Location"), "ok");
  // Fatal, because cutting out the name below relies on exactly this shape of the message.
  ASSERT_TRUE(std::regex_match(ok, std::regex(R"(Sicherung orvex-\d{8}-\d{6}-manuell\.db erstellt\.)"))) << ok;
  // Cuts the name out of the message: "Sicherung " in front and " erstellt." behind are 10
  // characters each. A message of 52 characters therefore leaves a name of 32, as in
  // orvex-20270101-120000-manuell.db.
  const std::string name = ok.substr(10, ok.size() - 10 - 10);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_created' AND entity = 'system'"), 1);

  const std::string kConfirm = "Bitte bestätige, dass der aktuelle Stand ersetzt werden soll.";
  const std::string text = "x.txt";
  // A copy whose schema SQLite cannot read: the person learns that in German, not SQLite's
  // "malformed database schema (audit_log)".
  itest::TempDir tmp;
  // VACUUM INTO writes a complete, valid copy of the live database. It is damaged afterwards, so
  // that it still looks like a SQLite file and gets another refusal than the text file does.
  const std::string damaged = tmp.File("schaden.db");
  srv.exec("VACUUM INTO '" + damaged + "'");
  {
    // The inner scope ends the connection before the file is read for the upload, so the change is
    // completely in the file by then.
    auto conn = db::Connection::Open(damaged);
    ASSERT_TRUE(conn);
    // With writable_schema on, SQLite lets sqlite_master be edited like a table. The stored
    // statement now breaks off after the opening parenthesis, and the next connection that reads
    // the schema cannot parse it.
    ASSERT_TRUE((*conn)->ExecScript("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE "
                                    "audit_log (' WHERE name = 'audit_log'"));
  }
  const std::string damaged_name = "schaden.db";
  // `send` is a function and not a finished answer, so that the requests go out one after the
  // other in the loop, each checked before the next. `what` names the case in a failure message.
  struct Case {
    const char* what;
    std::function<HttpResponse()> send;
    std::string err;
  };
  // The lambdas capture by reference, so `name`, `text` and `damaged_name` have to outlive the
  // loop. The second case shows that a confirmation with a value other than "1", here "on", counts
  // as none.
  const Case cases[] = {
      {"restore without confirmation", [&] { return s.Post("/admin/backup/" + name + "/restore"); }, kConfirm},
      {"restore with another confirmation", [&] { return s.Post("/admin/backup/" + name + "/restore", {{"confirm", "on"}}); }, kConfirm},
      {"upload without confirmation", [&] { return s.PostMultipart("/admin/backup/upload", {}, &text, "x"); }, kConfirm},
      {"upload without a file", [&] { return s.PostMultipart("/admin/backup/upload", {{"confirm", "1"}}, nullptr); },
       "Bitte eine Sicherungsdatei auswählen."},
      {"upload of a text file",
       [&] { return s.PostMultipart("/admin/backup/upload", {{"confirm", "1"}}, &text, "Fahrzeugliste\n"); },
       "Wiederherstellung abgebrochen: Das ist keine ORVEX-Sicherung (keine SQLite-Datenbank)."},
      {"upload of a database with a damaged schema",
       [&] {
         return s.PostMultipart("/admin/backup/upload", {{"confirm", "1"}}, &damaged_name, itest::ReadFile(damaged));
       },
       "Wiederherstellung abgebrochen: Datei lässt sich nicht öffnen: Die Datenbank ist beschädigt"},
      {"restore of an unknown name",
       [&] { return s.Post("/admin/backup/orvex-20200101-000000-auto.db/restore", {{"confirm", "1"}}); },
       "Sicherung nicht gefunden."},
      {"delete of a non-backup name", [&] { return s.Post("/admin/backup/notes.txt/delete"); },
       "Löschen fehlgeschlagen: ungültiger Name"},
  };
  for (const Case& c : cases) {
    auto r = c.send();
    EXPECT_EQ(r.status, 303) << c.what << ": " << r.body;
    // Compared as a whole, so that no text of SQLite's can hang on to the German message
    // unnoticed.
    EXPECT_EQ(queryText(r.Header("Location"), "err"), c.err) << c.what;
    // A completed restore clears the session cookie. A refusal must not touch it, or a mere typing
    // error would log the administrator out.
    EXPECT_FALSE(r.SetCookieValue("orvex_session").has_value()) << c.what;
  }
  // Waits for the text, since the log comes from another process and may reach the test later than
  // the HTTP answer.
  EXPECT_TRUE(srv.proc().WaitForStderr("malformed database schema (audit_log)")) << "SQLite's text is in the log";
  EXPECT_EQ(srv.files(), std::vector<std::string>{name}) << "no safety backup, no upload file left";
  EXPECT_EQ(s.http->Get("/admin/backup").status, 200) << "still logged in";

  // The message travels through the query unchanged and is shown escaped.
  auto flash = s.http->Get("/admin/backup?err=" + http::QueryEscape("Fehler & Ärger: „x“ <b>") + "&ok=egal");
  EXPECT_THAT(flash.body, HasSubstr("<div class=\"flash flash-error\">Fehler &amp; Ärger: „x“ &lt;b&gt;</div>"));
  // With both parameters in the address the error is shown and the success message is left out.
  EXPECT_THAT(flash.body, Not(HasSubstr("egal")));

  // Downloads: headers, ranges, conditional requests; bad names are 404 without an audit row.
  auto dl = s.http->Get("/admin/backup/download/" + name);
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.Header("Content-Type"), "application/vnd.sqlite3");
  EXPECT_EQ(dl.Header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(dl.Header("Cache-Control"), "no-store");
  // The download has to be the stored file byte for byte, since people upload it again later to
  // restore from it.
  EXPECT_EQ(dl.body, itest::ReadFile(srv.dir() + "/" + name));
  auto part = s.http->Get("/admin/backup/download/" + name, {{"Range", "bytes=0-15"}});
  EXPECT_EQ(part.status, 206);
  // The range 0-15 includes both ends, which makes 16 bytes: the 15 visible characters and a zero
  // byte. The explicit length is needed because a string built from the literal alone would stop
  // before the zero.
  EXPECT_EQ(part.body, std::string("SQLite format 3\0", 16));
  // Sends back the time stamp of the first answer, so the file counts as unchanged and no body is
  // needed.
  auto again = s.http->Get("/admin/backup/download/" + name, {{"If-Modified-Since", dl.Header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  const auto audited = srv.count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_downloaded'");
  // One row each for the full download, the range and the conditional request: the answers 200,
  // 206 and 304 are all recorded.
  EXPECT_EQ(audited, 3);
  // This file really exists in the folder, so its 404 below shows that the name is checked and not
  // just whether the file is there. The temporary stream is closed at the end of the statement,
  // which writes the content out.
  std::ofstream(srv.dir() + "/notes.txt") << "x";
  // In this order: an encoded slash that would lead out of the folder, an existing file that is no
  // backup, a well-formed name without a file, and the same name with its prefix in capitals.
  for (const char* bad : {"..%2Fx.db", "notes.txt", "orvex-20200101-000000-auto.db", "ORVEX-20200101-000000-auto.db"}) {
    auto r = s.http->Get(std::string("/admin/backup/download/") + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "404 page not found\n") << bad;
  }
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_downloaded'"), audited);

  // A user who is no administrator is refused on every route.
  srv.exec(std::string("INSERT INTO users (username, password_hash, role) VALUES ('leser', '") + kUserHash + "', 'user')");
  Session user = srv.login("leser", kUserPassword);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/admin/backup"}, {"POST", "/admin/backup/create"}, {"POST", "/admin/backup/upload"},
      {"GET", "/admin/backup/download/" + name}, {"POST", "/admin/backup/" + name + "/restore"},
      {"POST", "/admin/backup/" + name + "/delete"}};
  for (const auto& [method, route] : routes) {
    // The forms carry a valid token and the confirmation, so the role is the one thing left that
    // can cause the refusal.
    auto r = method == "GET" ? user.http->Get(route) : user.Post(route, {{"confirm", "1"}});
    EXPECT_EQ(r.status, 403) << method << " " << route;
  }
  // The folder is as it was before: the plain user's create added nothing and the delete removed
  // nothing.
  EXPECT_EQ(srv.files(), (std::vector<std::string>{"notes.txt", name}));

  auto del = s.Post("/admin/backup/" + name + "/delete");
  EXPECT_EQ(queryText(del.Header("Location"), "ok"), "Sicherung " + name + " gelöscht.");
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_deleted'"), 1);
  // Stop() gives the exit code. Zero shows that the server ended in an orderly way after all these
  // requests.
  EXPECT_EQ(srv.proc().Stop(), 0);
}

// Restores three times in a row: from a stored backup, from the same file uploaded, and from an
// uploaded WAL copy. Each one ends all sessions, so a fresh login has to come before the next.
TEST(BackupPage, RestoreAndUploadLogEveryoneOutAndLandOnTheLoginPage) {
  BackupServer srv;
  ASSERT_TRUE(srv.proc().Start()) << srv.proc().Stderr();
  Session s = srv.login();
  // A second browser that takes no part in the restore and shows afterwards whether its session
  // ended too.
  Session other = srv.login();
  auto made = s.Post("/admin/backup/create");
  const std::string ok = queryText(made.Header("Location"), "ok");
  const std::string name = ok.substr(10, ok.size() - 10 - 10);
  // Written after the backup was made, so the row has to be gone once the older state is back.
  srv.exec("INSERT INTO manufacturers (name) VALUES ('NachDerSicherung')");

  auto restored = s.Post("/admin/backup/" + name + "/restore", {{"confirm", "1"}});
  ASSERT_EQ(restored.status, 303) << restored.body;
  const std::string location = restored.Header("Location");
  ASSERT_THAT(location, StartsWith("/login?info="));
  const std::string info = queryText(location, "info");
  EXPECT_TRUE(std::regex_match(info, std::regex("Die Daten aus " + name +
                                                R"( wurden wiederhergestellt\. Der vorherige Stand ist als )"
                                                R"(orvex-\d{8}-\d{6}-vor-wiederherstellung\.db gesichert\. )"
                                                R"(Bitte melde dich neu an\.)")))
      << info;
  // An empty value means that the cookie was sent and cleared. A missing cookie would give an
  // empty optional, which is not equal to "" and fails here.
  EXPECT_EQ(restored.SetCookieValue("orvex_session"), "");
  EXPECT_THAT(restored.Header("Set-Cookie"), HasSubstr("Max-Age=0"));
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM manufacturers WHERE name = 'NachDerSicherung'"), 0);
  // Counted in the restored database. The restore replaced the audit log along with the rest, so a
  // row written just to the previous state would be missing here.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_restored'"), 1);
  EXPECT_EQ(srv.filesOfKind(backup::kKindPreRestore), 1);
  // The client still sends its old cookie, but no session row matches it any more, so it is
  // redirected where it would otherwise get the page with status 200.
  EXPECT_EQ(other.http->Get("/admin/backup").status, 303) << "every other session ended too";

  // The same file uploaded: restored again, and no upload file stays behind.
  Session again = srv.login();
  const std::string content = itest::ReadFile(srv.dir() + "/" + name);
  auto uploaded = again.PostMultipart("/admin/backup/upload", {{"confirm", "1"}}, &name, content);
  ASSERT_EQ(uploaded.status, 303) << uploaded.body;
  EXPECT_THAT(uploaded.Header("Location"), StartsWith("/login?info="));
  EXPECT_THAT(queryText(uploaded.Header("Location"), "info"), StartsWith("Die Daten aus " + name + " wurden"));
  // The upload path saves the replaced state as well, so there is now a second safety backup
  // beside the one from the first restore.
  EXPECT_EQ(srv.filesOfKind(backup::kKindPreRestore), 2);

  // A plain copy of a live database (WAL mode) restores too and leaves none of SQLite's
  // companion files behind.
  itest::TempDir tmp;
  const std::string wal_copy = tmp.Write("orvex.db", content);
  {
    auto opened = db::Open(wal_copy);  // switches the file to WAL mode
    ASSERT_TRUE(opened) << opened.error().Message();
  }
  Session third = srv.login();
  const std::string wal_name = "orvex.db";
  // The file is read after the handle above is gone. Its header still names WAL mode, so whoever
  // opens the upload can cause files with the endings -wal and -shm beside it.
  auto wal = third.PostMultipart("/admin/backup/upload", {{"confirm", "1"}}, &wal_name, itest::ReadFile(wal_copy));
  EXPECT_THAT(wal.Header("Location"), StartsWith("/login?info=")) << wal.Header("Location");
  // SQLite names its companion files after the database with an ending added, so this one prefix
  // covers the upload and its companions.
  for (const auto& f : srv.files()) EXPECT_FALSE(f.starts_with("upload-")) << f;
  EXPECT_EQ(srv.proc().Stop(), 0);
}

TEST(BackupPage, RestoresSentTwiceWithOneLoginRestoreOnce) {
  BackupServer srv;
  ASSERT_TRUE(srv.proc().Start()) << srv.proc().Stderr();
  Session s = srv.login();
  auto made = s.Post("/admin/backup/create");
  const std::string ok = queryText(made.Header("Location"), "ok");
  const std::string name = ok.substr(10, ok.size() - 10 - 10);

  // A double click: the same login sends the restore three times at once.
  const std::string session = s.http->Cookie("orvex_session").value_or("");
  // Sized before the threads start and not changed afterwards, so each thread can keep a reference
  // to its own element and write to it without a lock.
  std::vector<HttpResponse> answers(3);
  std::vector<std::thread> clicks;
  for (auto& answer : answers)
    clicks.emplace_back([&, session] {
      // Each click has a client and connection of its own with the shared cookie, so that the
      // three requests can be under way at the same time.
      HttpClient http(srv.proc().Port());
      http.SetCookie("orvex_session", session);
      answer = http.PostForm("/admin/backup/" + name + "/restore", {{"confirm", "1"}, {"csrf_token", s.csrf}});
    });
  // The answers may be read only after the joins, since the threads write them.
  for (auto& c : clicks) c.join();

  int restored = 0;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 303) << a.body;
    const std::string location = a.Header("Location");
    // The winner lands on the login page with the message. The others find their session ended by
    // it and get the plain redirect, without the message and without a second restore.
    if (location.starts_with("/login?info=")) ++restored;
    else EXPECT_EQ(location, "/login");
  }
  EXPECT_EQ(restored, 1);
  EXPECT_EQ(srv.filesOfKind(backup::kKindPreRestore), 1) << "only the first restore copies the state it replaces";
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_restored'"), 1);
  EXPECT_EQ(srv.proc().Stop(), 0);
}

// A database copied with a plain VACUUM INTO still holds the session rows of its moment; once
// it is restored, none of those sessions may open a page.
TEST(BackupPage, RestoredSessionRowsDoNotLogAnyoneIn) {
  BackupServer srv;
  ASSERT_TRUE(srv.proc().Start()) << srv.proc().Stderr();
  Session admin = srv.login();
  Session other = srv.login();
  // Shows that this session works before the restore, so the redirect at the end can be put down
  // to the restore.
  ASSERT_EQ(other.http->Get("/admin/backup").status, 200);
  itest::TempDir tmp;
  const std::string copy = tmp.File("kopie.db");
  srv.exec("VACUUM INTO '" + copy + "'");
  {
    auto conn = db::Connection::Open(copy);
    ASSERT_TRUE(conn);
    auto st = (*conn)->Prepare("SELECT COUNT(*) FROM sessions");
    ASSERT_TRUE(st && *st->Step());
    // Guards the point of the test: without session rows in the copy, the checks below would pass
    // without proving anything.
    ASSERT_EQ(st->Int(0), 2) << "the copy holds both sessions";
  }
  const std::string file_name = "kopie.db";
  auto uploaded = admin.PostMultipart("/admin/backup/upload", {{"confirm", "1"}}, &file_name, itest::ReadFile(copy));
  ASSERT_THAT(uploaded.Header("Location"), StartsWith("/login?info=")) << uploaded.body;
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM sessions"), 0);
  // The client still holds the cookie whose row was in the uploaded copy. The row must not come
  // back with the data.
  auto page = other.http->Get("/admin/backup");
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.Header("Location"), "/login");
  EXPECT_EQ(srv.proc().Stop(), 0);
}

// Writers keep creating while an administrator restores: every create the server confirmed
// is in the state the safety backup holds and not in the restored one (the backup was made
// before any of them), and nothing lands after the restore, since it ended the writers'
// session. Writers that came during the restore waited for it.
TEST(BackupPage, WritesDuringARestoreAreInTheSafetyBackupAndNoneLandAfter) {
  BackupServer srv;
  ASSERT_TRUE(srv.proc().Start()) << srv.proc().Stderr();
  Session admin = srv.login();
  // All the writer threads share this login, which is separate from the administrator's, so its
  // end shows that a restore reaches the sessions of others.
  Session writer = srv.login();
  auto made = admin.Post("/admin/backup/create");
  const std::string ok = queryText(made.Header("Location"), "ok");
  const std::string name = ok.substr(10, ok.size() - 10 - 10);
  const std::string cookie = writer.http->Cookie("orvex_session").value_or("");

  constexpr int kWriters = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> confirmed_count{0};
  std::atomic<int> logged_out{0};
  // One list per thread, so that they need no lock. The lists are read after the join.
  std::vector<std::vector<std::string>> confirmed(kWriters);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&, t] {
      HttpClient http(srv.proc().Port());
      http.SetCookie("orvex_session", cookie);
      bool out = false;
      // The loop goes on after the logout until `stop` is set. The attempts made after the restore
      // are what can show a write landing in the restored state.
      for (int i = 0; !stop; ++i) {
        // Thread and counter make each name unique, such as W3-17, and let the query at the end
        // find them all by their pattern.
        const std::string mfr = fmt::format("W{}-{}", t, i);
        auto r = http.PostForm("/admin/manufacturers", {{"name", mfr}, {"csrf_token", writer.csrf}});
        // The redirect back to the list is the server's confirmation. Any other answer leaves the
        // name unrecorded, because nothing was promised for it.
        if (r.status == 303 && r.Header("Location") == "/admin/manufacturers") {
          confirmed[t].push_back(mfr);
          ++confirmed_count;
        } else if (r.status == 303 && r.Header("Location") == "/login" && !out) {
          // Makes each thread count once although it keeps being redirected, so that `logged_out`
          // can reach kWriters exactly.
          out = true;
          ++logged_out;
        }
      }
    });
  // Polls every 2 milliseconds for at most 30 seconds. The condition is asked once more at the
  // end, so the result is false after a timeout unless it has come true in the meantime.
  auto waitFor = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  // The restore starts with writes in full flow. If it came too early, there would be hardly any
  // confirmed names to look for.
  EXPECT_TRUE(waitFor([&] { return confirmed_count >= 40; }));
  auto restored = admin.Post("/admin/backup/" + name + "/restore", {{"confirm", "1"}});
  EXPECT_THAT(restored.Header("Location"), StartsWith("/login?info=")) << restored.body;
  // Every writer is sent to the login once the restore ended its session.
  EXPECT_TRUE(waitFor([&] { return logged_out == kWriters; }));
  // Set after all the writers have seen the logout, so each of them has tried at least one write
  // against the restored state.
  stop = true;
  for (auto& w : writers) w.join();

  std::string safety;
  for (const auto& f : srv.files())
    if (backup::BackupKind(f) == backup::kKindPreRestore) safety = srv.dir() + "/" + f;
  ASSERT_FALSE(safety.empty());
  // The file is evidence and must stay as the server wrote it. It is opened read-only, and the
  // journal mode is left blank because switching it would be a write.
  db::OpenOptions read_only;
  read_only.read_only = true;
  read_only.journal_mode.clear();
  auto before = db::Connection::Open(safety, read_only);
  ASSERT_TRUE(before) << before.error().Message();
  // Binds the name as a parameter and returns true for exactly one row. A name that was lost and a
  // name that was stored twice both fail.
  auto inSafety = [&](const std::string& mfr) {
    auto st = (*before)->Prepare("SELECT COUNT(*) FROM manufacturers WHERE name = ?");
    st->Bind(1, mfr);
    auto row = st->Step();
    return row && *row && st->Int(0) == 1;
  };
  int total = 0;
  for (const auto& names : confirmed)
    for (const auto& mfr : names) {
      ++total;
      EXPECT_TRUE(inSafety(mfr)) << mfr << " was confirmed but is missing from the safety backup";
    }
  // Keeps the loop above from passing on empty lists. The number is the one waited for before the
  // restore.
  EXPECT_GE(total, 40);
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM manufacturers WHERE name LIKE 'W%-%'"), 0)
      << "no write landed in the restored state";
  EXPECT_EQ(srv.proc().Stop(), 0);
}

TEST(BackupPage, StartUpLogsTheScheduleOnlyWhenItIsOn) {
  // The empty value of ORVEX_BACKUP_DISABLED switches the schedule on. Without it a test server
  // runs with the schedule off, as `off` below shows. The time "7:05" has to appear in the log as
  // 07:05.
  BackupServer on({{"ORVEX_BACKUP_DISABLED", ""}, {"ORVEX_BACKUP_TIME", "7:05"}, {"ORVEX_BACKUP_KEEP", "5"}});
  ASSERT_TRUE(on.proc().Start()) << on.proc().Stderr();
  EXPECT_THAT(on.proc().Stderr(), HasSubstr(" Datensicherung: täglich um 07:05 Uhr nach " + on.dir() + " (behalte 5)\n"));
  EXPECT_EQ(on.proc().Stop(), 0);

  BackupServer off;
  ASSERT_TRUE(off.proc().Start()) << off.proc().Stderr();
  EXPECT_THAT(off.proc().Stderr(), Not(HasSubstr("Datensicherung")));
  Session s = off.login();
  EXPECT_THAT(s.http->Get("/admin/backup").body, HasSubstr("Automatische Sicherung ist abgeschaltet"));
  EXPECT_EQ(off.proc().Stop(), 0);
}

// ---- SIGKILL in the middle ----

// Fills the database with enough vehicles (about 30 MB) that a copy takes a noticeable time.
void grow(BackupServer& srv, const std::string& marker) {
  // 30000 rows with 1000 characters each make the 30 MB: SQLite's printf repeats a character as
  // often as the precision says. The joins pick one model and one colour, so they do not multiply
  // the rows. The colour named by `marker` later tells which state a database holds.
  srv.exec("INSERT INTO manufacturers (name) VALUES ('Kill-Werk');"
           "INSERT INTO models (manufacturer_id, name) SELECT id, 'K1' FROM manufacturers WHERE name = 'Kill-Werk';"
           "INSERT INTO colors (name) VALUES ('Kill-Farbe');"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
           "INSERT INTO vehicles (model_id, color_id, notes) "
           "SELECT m.id, c.id, printf('%.1000c', 'x') FROM n, models m, colors c "
           "WHERE m.name = 'K1' AND c.name = 'Kill-Farbe';"
           "INSERT INTO colors (name) VALUES ('" + marker + "');");
}

// Sends `request` in the background and, as soon as `ready` holds, kills the server.
void killWhen(BackupServer& srv, const std::string& request, const std::function<bool()>& ready) {
  // A bare socket is used because HttpClient waits for the answer, while this function has to
  // watch the folder as soon as the request is out.
  const int fd = itest::ConnectLoopback(srv.proc().Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(itest::SendAll(fd, request));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // SIGKILL cannot be caught, so the server gets no chance to tidy up. If `ready` does not come
  // true within 30 seconds, the kill follows all the same.
  srv.proc().Signal(SIGKILL);
  // The process has to be gone before the caller starts it again on the same database.
  EXPECT_TRUE(srv.proc().Wait(std::chrono::seconds(10)).has_value());
  ::close(fd);
}

// Builds the request as raw text for killWhen(). The session must be logged in, since its cookie
// is read without a check, and Content-Length has to be the size of the encoded body with the
// token already added.
std::string formRequest(Session& s, const std::string& target, Pairs fields, int port) {
  fields.emplace_back("csrf_token", s.csrf);
  const std::string body = itest::FormEncode(fields);
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nCookie: orvex_session=" + *s.http->Cookie("orvex_session") +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// After the restart: the live database is sound, every file under a backup name validates, and
// the working files are gone.
void expectSoundAfterRestart(BackupServer& srv) {
  // The start belongs to the check: whatever the killed server left behind has to be dealt with by
  // the time this one is up.
  ASSERT_TRUE(srv.proc().Start()) << srv.proc().Stderr();
  auto conn = srv.db()->Borrow();
  ASSERT_TRUE(conn);
  auto check = (*conn)->Prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->Step());
  // SQLite answers with the single row "ok" when it finds no damage, and with descriptions of the
  // problems otherwise.
  EXPECT_EQ(check->Text(0), "ok");
  for (const auto& f : srv.files()) {
    // A working file such as one ending in .part has no backup kind, so it is reported here as
    // left over.
    EXPECT_FALSE(backup::BackupKind(f).empty()) << "leftover " << f;
    EXPECT_TRUE(backup::Validate({}, srv.dir() + "/" + f)) << f;
  }
  EXPECT_EQ(srv.proc().Stop(), 0);
}

TEST(BackupCrash, KillDuringABackupLeavesNoUncheckedBackup) {
  BackupServer srv;
  grow(srv, "Stand-A");
  ASSERT_TRUE(srv.proc().Start()) << srv.proc().Stderr();
  Session s = srv.login();
  // A .part file shows that the copy is being written and has not got its final name yet, so the
  // kill falls into the middle of the backup.
  killWhen(srv, formRequest(s, "/admin/backup/create", {}, srv.proc().Port()), [&] {
    for (const auto& f : srv.files())
      if (f.ends_with(".part")) return true;
    return false;
  });
  expectSoundAfterRestart(srv);
}

TEST(BackupCrash, KillDuringARestoreLeavesTheOldOrTheNewState) {
  BackupServer srv;
  grow(srv, "Stand-A");
  ASSERT_TRUE(srv.proc().Start()) << srv.proc().Stderr();
  Session s = srv.login();
  // Taken while the data is in state A, before the backup, so it is the number of vehicles a
  // completed restore has to bring back.
  const auto vehicles_a = srv.count("SELECT COUNT(*) FROM vehicles");
  auto made = s.Post("/admin/backup/create");
  const std::string ok = queryText(made.Header("Location"), "ok");
  const std::string name = ok.substr(10, ok.size() - 10 - 10);
  // State B differs from the backup (state A) in its marker and in half of its vehicles.
  srv.exec("UPDATE colors SET name = 'Stand-B' WHERE name = 'Stand-A'; DELETE FROM vehicles WHERE id % 2 = 0;");
  const auto vehicles_b = srv.count("SELECT COUNT(*) FROM vehicles");

  // The safety backup is the first visible sign of the restore, and replacing the data follows it.
  // The kill can fall before, during or after that step, which is why both outcomes are allowed.
  killWhen(srv, formRequest(s, "/admin/backup/" + name + "/restore", {{"confirm", "1"}}, srv.proc().Port()),
           [&] { return srv.filesOfKind(backup::kKindPreRestore) > 0; });
  expectSoundAfterRestart(srv);
  const bool a = srv.count("SELECT COUNT(*) FROM colors WHERE name = 'Stand-A'") == 1;
  const bool b = srv.count("SELECT COUNT(*) FROM colors WHERE name = 'Stand-B'") == 1;
  EXPECT_NE(a, b) << "exactly one of the two states";
  // The number of vehicles has to fit the marker. A half-finished restore, such as the marker of
  // state A with half of the vehicles, would fail here.
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM vehicles"), a ? vehicles_a : vehicles_b);
}

}  // namespace
}  // namespace orvex
