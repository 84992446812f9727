// The access guards and the route table, exercised against the real executable on a loopback
// port: sessions are made directly in the database file the server uses, so these tests do
// not depend on the login page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/internal.h"
#include "db/db.h"
#include "integration/harness.h"
#include "server/server.h"
#include "unit/auth/soft_authenticator.h"

namespace orvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Response = itest::HttpResponse;
using HeaderList = itest::Pairs;

// One request on its own connection, cookies only as given.
Response Do(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
            const std::string& body = "") {
  itest::HttpClient client(port);
  client.use_jar = false;
  // Any Set-Cookie in the answer has to be carried into the next request by hand, as LoginFlow
  // does when it cuts the cookie out of the login response.
  return client.Do({method, target, headers, body});
}

// A server over the database file `db_path`, started and ready (check Ready()).
class Server {
 public:
  // The child process is started here, and since a constructor has no return value the outcome is
  // kept for Ready(). ORVEX_DB is written into the caller's map last, so db_path wins over an
  // entry of that name in env.
  explicit Server(const std::string& db_path, std::map<std::string, std::string> env = {}) {
    env["ORVEX_DB"] = db_path;
    itest::ServerProcess::Options o;
    o.env = std::move(env);
    // The process object can only be built once its options are complete, which is why it is a
    // pointer filled in the constructor body instead of a plain member.
    proc_ = std::make_unique<itest::ServerProcess>(std::move(o));
    ready_ = proc_->Start();
  }
  bool Ready() const { return ready_; }
  int Port() const { return proc_->Port(); }
  int Stop() { return proc_->Stop(); }
  std::string Stdout() const { return proc_->Stdout(); }
  std::string Stderr() const { return proc_->Stderr(); }

 private:
  std::unique_ptr<itest::ServerProcess> proc_;
  bool ready_ = false;
};

// ---- database set-up ------------------------------------------------------------------------

struct Session {
  // The prefix "orvex_session=" is 14 characters long; code that needs the bare token takes
  // substr(14).
  std::string cookie;  // "orvex_session=<token>"
  std::string csrf;
};

// Opens and migrates the database file from the test process, then writes users, roles and
// sessions into it. It can live beside a running server, as in Guards, or be confined to a block
// so that its handle is gone before a server or command uses the file.
class TestDB {
 public:
  explicit TestDB(const std::string& path) {
    auto db = db::Open(path);
    // googletest's ASSERT macros return from the enclosing function and so cannot be used in a
    // constructor; EXPECT reports the error here instead.
    EXPECT_TRUE(db) << db.error().Message();
    db_ = *db;
    // The tables have to exist before the first AddUser or Exec, and that may be before any server
    // has run on the file. Roles such as "admin" and "user", which the tests use without inserting
    // them, are expected to be there after this step.
    auto m = db::Migrate(db_);
    EXPECT_TRUE(m) << m.error().Message();
  }
  // Takes several statements in one string. A failed ASSERT leaves only this function, so the
  // calling test goes on with the failure recorded.
  void Exec(const std::string& sql) {
    auto conn = db_->Borrow();
    ASSERT_TRUE(conn);
    auto st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }
  // Gives the first column of the first row, or -1 when stepping fails or yields no row. A
  // COUNT(*) is never negative, so an expected 0 cannot be met by a query that failed.
  std::int64_t Int(const std::string& sql) {
    auto conn = db_->Borrow();
    auto st = (*conn)->Prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->Step();
    return row && *row ? st->Int(0) : -1;
  }
  // A user with a cheap hash; the role must exist.
  std::int64_t AddUser(const std::string& name, const std::string& role, const std::string& pw) {
    // The result is a regular password hash: LoginFlow signs in over HTTP with a user created
    // here. Only the cost argument of 4 is chosen for speed.
    auto hash = auth::hashPasswordCost(pw, 4);
    EXPECT_TRUE(hash);
    auto conn = db_->Borrow();
    auto st = (*conn)->Prepare("INSERT INTO users (username, password_hash, role) VALUES (?, ?, ?)");
    st->Bind(1, name).Bind(2, *hash).Bind(3, role);
    EXPECT_TRUE(st->Exec());
    // The id is read from the same borrowed connection that made the insert, before it is handed
    // back; asking another connection could give a different row's id.
    return (*conn)->LastInsertRowID();
  }
  // valid_for is added to the current time and may be negative: seconds(-5) produces a session
  // that had already expired when it was written.
  Session AddSession(std::int64_t user_id, std::chrono::seconds valid_for = std::chrono::hours(1)) {
    // Two independent tokens: one identifies the session in the cookie, the other must come back
    // in the form field or header of a changing request.
    Session s{"orvex_session=" + *auth::newToken(), *auth::newToken()};
    auto conn = db_->Borrow();
    auto st = (*conn)->Prepare("INSERT INTO sessions (id, user_id, expires_at, csrf_token) VALUES (?, ?, ?, ?)");
    // The sessions table holds the bare token, so the 14 characters of the cookie name and equals
    // sign are cut off first. The expiry is stored as text in UTC.
    st->Bind(1, s.cookie.substr(14)).Bind(2, user_id).Bind(3, FormatUTC(Now() + valid_for)).Bind(4, s.csrf);
    EXPECT_TRUE(st->Exec());
    return s;
  }
  db::DB& Handle() { return db_; }

 private:
  db::DB db_;
};

const HeaderList kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// h is taken by value, so adding the cookie leaves shared lists such as kForm unchanged.
HeaderList with(HeaderList h, const Session& s) {
  h.emplace_back("Cookie", s.cookie);
  return h;
}

// The answers of RequireAuth, RequireCSRF, RequirePermission and RequireAdmin. Handlers that
// are reached may redirect elsewhere after a post, which is no refusal.
bool isGuardRefusal(const Response& r) {
  // Status alone does not decide. A 303 counts only when it leads to /login, so "/" sending a user
  // to /account is no refusal, and a 403 counts only when its text begins as one of the three
  // guards' messages does.
  return (r.status == 303 && r.Header("location") == "/login") ||
         (r.status == 403 && (r.body.starts_with("Keine Berechtigung") ||
                                                 r.body.starts_with("Nur für Admins") ||
                                                 r.body.starts_with("CSRF")));
}

// ---- one shared server for the guard tables -------------------------------------------------

class Guards : public ::testing::Test {
 protected:
  // Runs once for the suite. The order matters: directory, migrated database, roles, users with
  // those roles, and the server last. The tests share all of it, so each one that needs further
  // roles or users adds them under names of its own, such as "leer2" beside "leer".
  static void SetUpTestSuite() {
    dir_ = new itest::TempDir();
    db_ = new TestDB(dir_->File("orvex.db"));
    // The three roles are steps of access: "empty" has no permission, "reader" one, "everything"
    // all six. With the admin's own rows deleted, an administrator who gets through does so by the
    // role name and not by a listed permission.
    db_->Exec(
        "INSERT INTO roles (name) VALUES ('empty'), ('reader'), ('everything');"
        "INSERT INTO role_permissions (role_name, permission) VALUES ('reader', 'inventory.read'),"
        "('everything', 'inventory.read'), ('everything', 'inventory.write'), ('everything', 'masterdata.read'),"
        "('everything', 'masterdata.write'), ('everything', 'users.manage'), ('everything', 'roles.manage');"
        // The admin role passes every permission guard even without its rows.
        "DELETE FROM role_permissions WHERE role_name = 'admin';");
    admin_ = new Session(db_->AddSession(db_->AddUser("chef", "admin", "pw")));
    empty_ = new Session(db_->AddSession(db_->AddUser("leer", "empty", "pw")));
    // Only the id is kept for the reader. The tests that use this account open a session each,
    // because one of those is expired and another is ended by logout.
    reader_id_ = db_->AddUser("leser", "reader", "pw");
    everything_ = new Session(db_->AddSession(db_->AddUser("alles", "everything", "pw")));
    server_ = new Server(dir_->File("orvex.db"));
  }
  static void TearDownTestSuite() {
    // The server process goes first, while its database file still exists, and the directory goes
    // last. Pointers left null by an incomplete set-up are fine here, since deleting null does
    // nothing.
    delete server_;
    delete db_;
    delete admin_;
    delete empty_;
    delete everything_;
    delete dir_;
  }
  // Checked before each test because a fatal failure in SetUp makes googletest skip the test body,
  // so no request is sent to a server that did not come up. The server's log is shown as the
  // reason.
  void SetUp() override { ASSERT_TRUE(server_->Ready()) << server_->Stderr(); }

  static int port() { return server_->Port(); }
  // A form POST carrying the session's token.
  static Response post(const std::string& path, const Session& s, std::string body = "") {
    // The token is joined as one more field: "a=1" becomes "a=1&csrf_token=...", and an empty body
    // becomes just "csrf_token=...". It is inserted without form encoding, so it must consist of
    // characters that need none.
    if (!body.empty()) body += "&";
    body += "csrf_token=" + s.csrf;
    return Do(port(), "POST", path, with(kForm, s), body);
  }
  static Response get(const std::string& path, const Session& s) { return Do(port(), "GET", path, with({}, s)); }

  // Static pointers rather than objects, so that building happens in SetUpTestSuite and the order
  // of destruction is the one written in TearDownTestSuite.
  static inline itest::TempDir* dir_ = nullptr;
  static inline TestDB* db_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline Session* admin_ = nullptr;
  static inline Session* empty_ = nullptr;
  static inline Session* everything_ = nullptr;
  static inline std::int64_t reader_id_ = 0;
};

// What a signed-in user without permissions meets: Perm is a 403 naming the missing key, Admin a
// 403 with a fixed text, and None means a session is enough.
enum class G { Perm, Admin, None };
struct RouteCase {
  const char* method;
  const char* path;
  G guard;
  // Set for G::Perm rows and null for the others. The test reads it only in its Perm branch;
  // building a std::string from the null pointer would be undefined.
  const char* key;
};

// Every protected route with concrete path values (ids that do not exist, so that handlers that
// are already built change nothing).
const RouteCase kRoutes[] = {
    {"GET", "/", G::None, nullptr},  // sends users without inventory.read on, never refuses
    {"GET", "/dashboard", G::Perm, "inventory.read"},
    {"GET", "/dashboard/reorder", G::Perm, "inventory.read"},
    {"GET", "/vehicles", G::Perm, "inventory.read"},
    {"GET", "/vehicles.csv", G::Perm, "inventory.read"},
    {"GET", "/vehicles/new", G::Perm, "inventory.write"},
    {"POST", "/vehicles", G::Perm, "inventory.write"},
    {"GET", "/vehicles/999/edit", G::Perm, "inventory.write"},
    {"POST", "/vehicles/999", G::Perm, "inventory.write"},
    {"POST", "/vehicles/999/status", G::Perm, "inventory.write"},
    {"POST", "/vehicles/999/sold", G::Perm, "inventory.write"},
    {"POST", "/vehicles/999/delete", G::Perm, "inventory.write"},
    {"GET", "/vehicles/999/protocol", G::Perm, "inventory.read"},
    {"POST", "/vehicles/999/sold-at/reset", G::Perm, "inventory.write"},
    {"GET", "/stats/sales", G::Perm, "inventory.read"},
    {"GET", "/pinnwand", G::Perm, "inventory.read"},
    {"GET", "/api/models/999/colors", G::Perm, "inventory.read"},
    {"GET", "/admin/manufacturers", G::Perm, "masterdata.read"},
    {"POST", "/admin/manufacturers", G::Perm, "masterdata.write"},
    {"POST", "/admin/manufacturers/999/delete", G::Perm, "masterdata.write"},
    {"GET", "/admin/models", G::Perm, "masterdata.read"},
    {"POST", "/admin/models", G::Perm, "masterdata.write"},
    {"POST", "/admin/models/999/toggle", G::Perm, "masterdata.write"},
    {"POST", "/admin/models/999/colors/998/toggle", G::Perm, "masterdata.write"},
    {"POST", "/admin/models/999/delete", G::Perm, "masterdata.write"},
    {"GET", "/admin/colors", G::Perm, "masterdata.read"},
    {"POST", "/admin/colors", G::Perm, "masterdata.write"},
    {"POST", "/admin/colors/999/delete", G::Perm, "masterdata.write"},
    {"GET", "/admin/users", G::Perm, "users.manage"},
    {"POST", "/admin/users", G::Perm, "users.manage"},
    {"POST", "/admin/users/999/reset", G::Perm, "users.manage"},
    {"POST", "/admin/users/999/role", G::Perm, "users.manage"},
    {"POST", "/admin/users/999/delete", G::Perm, "users.manage"},
    {"GET", "/admin/roles", G::Perm, "roles.manage"},
    {"POST", "/admin/roles", G::Perm, "roles.manage"},
    {"POST", "/admin/roles/nosuchrole", G::Perm, "roles.manage"},
    {"POST", "/admin/roles/nosuchrole/delete", G::Perm, "roles.manage"},
    {"GET", "/account", G::None, nullptr},
    {"POST", "/account/password", G::None, nullptr},
    {"POST", "/account/passkeys/nosuchkey/delete", G::None, nullptr},
    {"POST", "/passkey/register/begin", G::None, nullptr},
    {"POST", "/passkey/register/finish", G::None, nullptr},
    {"GET", "/admin/update", G::Admin, nullptr},
    {"GET", "/admin/update/status", G::Admin, nullptr},
    {"POST", "/admin/update/check", G::Admin, nullptr},
    {"POST", "/admin/update/install", G::Admin, nullptr},
    {"GET", "/admin/backup", G::Admin, nullptr},
    {"POST", "/admin/backup/create", G::Admin, nullptr},
    {"POST", "/admin/backup/upload", G::Admin, nullptr},
    {"GET", "/admin/backup/download/orvex-20260101-000000-manual.db", G::Admin, nullptr},
    {"POST", "/admin/backup/orvex-20260101-000000-manual.db/restore", G::Admin, nullptr},
    {"POST", "/admin/backup/orvex-20260101-000000-manual.db/delete", G::Admin, nullptr},
};

// Each row is requested without a session, as a user with no permission and as the administrator;
// Admin rows also as a user holding all six permissions. Together these show that the guard is
// there, that it is the expected kind and that it lets the right user through.
TEST_F(Guards, EveryProtectedRouteHasItsGuard) {
  // Only the counts are compared, so a route added to the server's table fails here until it gets
  // its own row. The check is fatal because the loop would otherwise give an incomplete picture.
  ASSERT_EQ(std::size(kRoutes), server::ProtectedRouteCount()) << "every route of the table is checked here";
  for (const auto& rc : kRoutes) {
    SCOPED_TRACE(std::string(rc.method) + " " + rc.path);
    const bool is_post = std::string_view(rc.method) == "POST";
    // post() adds the session's valid token, so a 403 in the switch below comes from the
    // permission or admin guard and not from the CSRF check.
    auto call = [&](const Session& s) { return is_post ? post(rc.path, s) : get(rc.path, s); };

    // The anonymous POST has no token either, yet the redirect to /login is expected and not a
    // CSRF 403: the session is checked first.
    Response anon = Do(port(), rc.method, rc.path, is_post ? kForm : HeaderList{});
    EXPECT_EQ(anon.status, 303);
    EXPECT_EQ(anon.Header("location"), "/login");

    Response none = call(*empty_);
    switch (rc.guard) {
      case G::Perm:
        EXPECT_EQ(none.status, 403);
        // The full text is compared, so a route guarded by the wrong permission fails as well. For
        // /vehicles/new it is "Keine Berechtigung: inventory.write" and a newline; inventory.read
        // in its place would not pass.
        EXPECT_EQ(none.body, std::string("Keine Berechtigung: ") + rc.key + "\n");
        EXPECT_EQ(none.Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(none.Header("x-content-type-options"), "nosniff");
        break;
      case G::Admin:
        EXPECT_EQ(none.status, 403);
        EXPECT_EQ(none.body, "Nur für Admins\n");
        // All six permissions do not make an administrator.
        EXPECT_EQ(call(*everything_).body, "Nur für Admins\n");
        break;
      case G::None:
        // The handler is free to answer as it likes. For "/" this user gets a 303 to /account,
        // which isGuardRefusal does not count.
        EXPECT_FALSE(isGuardRefusal(none)) << none.status << " " << none.body;
        break;
    }
    // The admin role passes every guard although its permission rows are gone.
    Response admin = call(*admin_);
    // With ids such as 999 a handler may well answer with an error or a redirect; all that is
    // required is that no guard stopped the request.
    EXPECT_FALSE(isGuardRefusal(admin)) << admin.status << " " << admin.body;
    // A 405 would mean the path is known but not with this method, so the row would not be testing
    // the route it names.
    EXPECT_NE(admin.status, 405);
  }
}

// "/" is where every login lands: a user who may not read the stock is sent to the first page
// of the sidebar they may open, and to their account when that is all they have.
TEST_F(Guards, HomeSendsUsersWithoutStockToTheirFirstPage) {
  // "benutzer" gets two permissions on purpose: it could open both /admin/users and /admin/roles,
  // and the expected /admin/users fixes which of them comes first. The other two roles have a
  // single page to go to.
  db_->Exec(
      "INSERT INTO roles (name) VALUES ('stamm'), ('rollen'), ('benutzer');"
      "INSERT INTO role_permissions (role_name, permission) VALUES ('stamm', 'masterdata.read'),"
      "('rollen', 'roles.manage'), ('benutzer', 'users.manage'), ('benutzer', 'roles.manage');");
  const struct {
    const char* user;
    const char* role;
    const char* location;
  } cases[] = {
      {"leer2", "empty", "/account"},
      {"stamm", "stamm", "/admin/manufacturers"},
      {"rollen", "rollen", "/admin/roles"},
      {"benutzer", "benutzer", "/admin/users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // A new user and session for each case, since the target depends on the role alone. For
    // "stamm", masterdata.read leads to /admin/manufacturers, the first page that permission
    // opens.
    Response r = get("/", db_->AddSession(db_->AddUser(c.user, c.role, "pw")));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.Header("location"), c.location);
  }
  // Whoever may read the stock gets the dashboard itself at "/".
  Response reader = get("/", db_->AddSession(reader_id_));
  // The 200 shows that the dashboard is rendered at "/" itself and not reached by a redirect to
  // /dashboard.
  EXPECT_EQ(reader.status, 200);
  EXPECT_NE(reader.body.find("<h1>Dashboard</h1>"), std::string::npos);
}

// Seven methods on six paths make 42 requests with one expected answer. Since /no/such/page and
// mismatched methods redirect as well, the session check must come before the router's 404 and
// 405, and a visitor without a session cannot tell which paths exist.
TEST_F(Guards, WithoutSessionEveryMethodAndPathRedirectsToLogin) {
  const char* methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  const char* paths[] = {"/", "/vehicles", "/api/models/3/colors", "/no/such/page", "/download",
                         "/admin/backup"};
  for (const char* m : methods)
    for (const char* p : paths) {
      Response r = Do(port(), m, p);
      EXPECT_EQ(r.status, 303) << m << " " << p;
      EXPECT_EQ(r.Header("location"), "/login") << m << " " << p;
    }
  // A JSON request is redirected too, never answered with 401.
  Response json = Do(port(), "POST", "/passkey/register/begin", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(json.status, 303);
  // Unknown, empty and expired sessions are all "not logged in"; the expired row is deleted.
  Session expired = db_->AddSession(reader_id_, std::chrono::seconds(-5));
  // The list's elements must share one type, hence c_str() beside the literals; each is copied
  // into a std::string per round. The pointer stays valid because `expired` outlives the loop.
  for (const std::string cookie : {"orvex_session=", "orvex_session=bogus", expired.cookie.c_str()}) {
    Response r = Do(port(), "GET", "/vehicles", {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 303) << cookie;
  }
  // The row is looked up by the bare token after the request with the expired cookie. Zero means
  // the server removed it while refusing, as nothing in the test deletes it.
  EXPECT_EQ(db_->Int("SELECT COUNT(*) FROM sessions WHERE id = '" + expired.cookie.substr(14) + "'"), 0);
}

TEST_F(Guards, CSRFIsCheckedBeforePermission) {
  // The "empty" user lacks inventory.write; every CSRF failure must still win.
  const Session& s = *empty_;
  // The text is compared along with the status because both guards answer 403: only the body tells
  // whether the CSRF check or the permission check spoke.
  struct Case {
    const char* name;
    HeaderList headers;
    std::string body;
    int status;
    std::string text;
  };
  const std::string boundary = "XyZ";
  // Builds a body with a "notes" part and, after it, the token part, so the token has to be found
  // behind another field. An empty token leaves that part out altogether instead of sending it
  // empty.
  auto multipart = [&](const std::string& token) {
    std::string b = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"notes\"\r\n\r\nhallo\r\n";
    if (!token.empty())
      b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + token + "\r\n";
    return b + "--" + boundary + "--\r\n";
  };
  const HeaderList mp = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  const HeaderList json = {{"Content-Type", "application/json"}};
  HeaderList json_token = json;
  json_token.emplace_back("X-CSRF-Token", s.csrf);
  HeaderList json_wrong = json;
  // Dropping the first character and appending one keeps the length: "abcd" would become "bcdx". A
  // comparison that looked only at the length would let this through.
  json_wrong.emplace_back("X-CSRF-Token", s.csrf.substr(1) + "x");
  const std::string forbidden = "CSRF-Validierung fehlgeschlagen\n";
  const std::string no_perm = "Keine Berechtigung: inventory.write\n";
  // Near misses sit beside the right token: its first 42 characters, which works as a wrong value
  // only while tokens are longer than that, and the token with one extra "a". In "%zz" the percent
  // sign is not followed by hex digits, so the form cannot be decoded and the answer is 400
  // instead of a refusal.
  const Case cases[] = {
      {"form without token", kForm, "notes=x", 403, forbidden},
      {"form with wrong token", kForm, "csrf_token=" + s.csrf.substr(0, 42), 403, forbidden},
      {"token only in a longer value", kForm, "csrf_token=" + s.csrf + "a", 403, forbidden},
      {"form with token", kForm, "notes=x&csrf_token=" + s.csrf, 403, no_perm},
      {"unparsable form", kForm, "csrf_token=%zz", 400, "Ungültige Anfrage\n"},
      {"multipart without token", mp, multipart(""), 403, forbidden},
      {"multipart with token", mp, multipart(s.csrf), 403, no_perm},
      {"JSON without header", json, "{}", 403, forbidden},
      {"JSON with wrong header", json_wrong, "{}", 403, forbidden},
      {"JSON with header", json_token, "{}", 403, no_perm},
  };
  for (const auto& c : cases) {
    // One path for all cases, guarded by inventory.write. With a right token the answer therefore
    // moves on from the CSRF text to the missing permission, which proves that the token was
    // accepted.
    Response r = Do(port(), "POST", "/vehicles", with(c.headers, s), c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
  }
  // Body fields come before query fields: a right token in the query does not cover a wrong one.
  Response q = Do(port(), "POST", "/vehicles?csrf_token=" + s.csrf, with(kForm, s), "csrf_token=wrong");
  EXPECT_EQ(q.body, forbidden);
  // GET passes without a token; POST /logout is public and unchecked.
  EXPECT_EQ(get("/vehicles/new", s).body, no_perm);
  // Logout ends the session it is sent with, so a fresh one is used up here; the shared sessions
  // must stay valid for the other tests.
  Session leaving = db_->AddSession(reader_id_);
  Response logout = Do(port(), "POST", "/logout", with(kForm, leaving), "");
  EXPECT_NE(logout.status, 403);
  EXPECT_EQ(logout.Header("location"), "/login");
}

TEST_F(Guards, RouterOutcomesBehindTheGuards) {
  // As administrator no permission guard gets in the way, so the 404 and 405 below are the
  // router's own answers.
  const Session& s = *admin_;
  Response unknown = get("/no/such/page", s);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");

  Response wrong_method = get("/vehicles/5/delete", s);
  EXPECT_EQ(wrong_method.status, 405);
  // The path exists for POST only, and the Allow header of a 405 has to name the methods that
  // would work.
  EXPECT_THAT(wrong_method.Header("allow"), HasSubstr("POST"));

  // No update folder configured: /download is an ordinary protected miss.
  EXPECT_EQ(get("/download", s).status, 404);

  // Static files need no session; a POST to them is a protected request.
  Response css = Do(port(), "GET", "/static/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_THAT(css.Header("content-type"), StartsWith("text/css"));
  // The same POST passes through three stages: 303 without a session, 403 with a session but no
  // token, and 404 once both are right, because the static files have no POST route.
  EXPECT_EQ(Do(port(), "POST", "/static/style.css", kForm).status, 303);
  Response post_no_token = Do(port(), "POST", "/static/style.css", with(kForm, s), "");
  EXPECT_EQ(post_no_token.status, 403);
  EXPECT_EQ(post("/static/style.css", s).status, 404);

  // GET routes answer HEAD with the same status and no body.
  Response head = Do(port(), "HEAD", "/static/style.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  Response head_guarded = Do(port(), "HEAD", "/vehicles", with({}, *empty_));
  // HEAD runs through the same guards as GET, so it gives a user without inventory.read no way to
  // find out that the page would have answered.
  EXPECT_EQ(head_guarded.status, 403);
}

TEST_F(Guards, OversizedMultipartIsRefusedBeforeTheHandler) {
  // 700 MiB announced and streamed from one small buffer; the server must answer 400 from the
  // guard (the upload handler would answer otherwise).
  constexpr std::int64_t kBody = 700LL << 20;
  int fd = itest::ConnectLoopback(port());
  ASSERT_GE(fd, 0);
  // Written by hand on a raw socket so that the body never has to exist in memory as a whole.
  // "Connection: close" makes the server end the connection after its answer, which is what
  // ReadUntilClosed waits for.
  std::string head = "POST /admin/backup/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                     "Content-Type: multipart/form-data; boundary=B\r\nCookie: " + admin_->cookie +
                     "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  ASSERT_TRUE(itest::SendAll(fd, head));
  // Written by the test thread and read by the sender, hence atomic.
  std::atomic<bool> stop{false};
  // Sending needs a thread of its own. If the server stops reading, the socket buffers fill up and
  // the send blocks; a single thread would then never get to reading the answer.
  std::thread sender([&] {
    std::string chunk = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.db\"\r\n\r\n";
    // The part header is padded with "x" to 65536 bytes and the same buffer is sent again and
    // again, 11200 times if the server takes all 734003200 announced bytes.
    chunk.resize(1 << 16, 'x');
    // Ends when everything is sent, when the answer has been read and stop is set, or when SendAll
    // fails because the server has closed the connection.
    for (std::int64_t sent = 0; sent < kBody && !stop; sent += static_cast<std::int64_t>(chunk.size()))
      if (!itest::SendAll(fd, chunk)) break;
  });
  Response r = itest::ParseResponse(itest::ReadUntilClosed(fd));
  // The flag alone does not wake a sender that is blocked in a send; the shutdown that follows
  // makes that call return, so the join cannot hang.
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  // The join comes before close: a closed descriptor number can be given out again, and a sender
  // still running would write into whatever had received it.
  sender.join();
  ::close(fd);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Ungültige Anfrage\n");
}

TEST_F(Guards, AnonymousUploadIsRefusedWithoutReadingItsBody) {
  // The body is received before the guards run; without a session the server must not wait
  // for (or spill to disk) an upload its guard refuses. Only the header is sent: the answer
  // comes at once, without "100 Continue", instead of after the body's progress deadline.
  for (const std::string& cookie : {std::string(), std::string("Cookie: orvex_session=unbekannt\r\n")}) {
    int fd = itest::ConnectLoopback(port());
    ASSERT_GE(fd, 0);
    // Announces 104857600 bytes and asks for permission to send them, and not one of them follows.
    // The loop runs this once without a cookie and once with a session the database does not know.
    const std::string head = "POST /admin/backup/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                             "Content-Type: multipart/form-data; boundary=B\r\n" + cookie +
                             "Content-Length: " + std::to_string(100LL << 20) + "\r\n\r\n";
    ASSERT_TRUE(itest::SendAll(fd, head));
    const std::string raw = itest::ReadUntilClosed(fd, std::chrono::seconds(10));
    ::close(fd);
    // An interim "100 Continue" would invite the client to send the body, so its absence shows
    // that the refusal was decided from the header alone.
    EXPECT_THAT(raw, Not(HasSubstr("100 Continue"))) << cookie;
    Response r = itest::ParseResponse(raw);
    EXPECT_EQ(r.status, 303) << cookie;
    EXPECT_EQ(r.Header("location"), "/login") << cookie;
  }
}

// Anyone may post to /login, so a form far beyond a name and a password is refused before its
// body is read: only the header is sent, and the answer comes without waiting for the rest.
TEST_F(Guards, OversizedLoginFormIsRefusedUnread) {
  int fd = itest::ConnectLoopback(port());
  ASSERT_GE(fd, 0);
  // The announced length is 1048577, one byte more than 1 MiB, so the test passes only while the
  // form limit lies at 1 MiB or below.
  const std::string head = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n";
  ASSERT_TRUE(itest::SendAll(fd, head));
  const std::string raw = itest::ReadUntilClosed(fd, std::chrono::seconds(10));
  ::close(fd);
  Response r = itest::ParseResponse(raw);
  EXPECT_EQ(r.status, 400) << raw;
  // The text names the size as the cause, unlike the plain "Ungültige Anfrage" of a form that
  // cannot be parsed.
  EXPECT_EQ(r.body, "Ungültige Anfrage: das Formular ist zu groß\n");
}

TEST_F(Guards, PermissionChangesApplyOnTheNextRequest) {
  // The role is changed from the test process through the database file while the server runs.
  // Nothing tells the server about it, so it must look the permissions up again instead of keeping
  // those found when the session was first used.
  db_->Exec("INSERT INTO roles (name) VALUES ('changing');"
            "INSERT INTO role_permissions VALUES ('changing', 'inventory.read')");
  Session s = db_->AddSession(db_->AddUser("wechsel", "changing", "pw"));
  EXPECT_FALSE(isGuardRefusal(get("/vehicles", s)));
  EXPECT_EQ(get("/admin/colors", s).status, 403);

  db_->Exec("DELETE FROM role_permissions WHERE role_name = 'changing';"
            "INSERT INTO role_permissions VALUES ('changing', 'masterdata.read')");
  // Both pages swap their outcome with the same cookie: the permission taken away stops working at
  // once, and the one granted works without a new login.
  EXPECT_EQ(get("/vehicles", s).body, "Keine Berechtigung: inventory.read\n");
  EXPECT_FALSE(isGuardRefusal(get("/admin/colors", s)));
}

// ---- servers of their own: update folder, login limiter, cookies, first start --------------

TEST(UpdateFolder, DistributionRoutesArePublicOnlyWhenConfigured) {
  itest::TempDir dir;
  { TestDB db(dir.File("orvex.db")); }
  // The temporary directory serves as update folder and also holds the database. The TestDB in the
  // block above is already gone when the server opens the file.
  Server server(dir.File("orvex.db"), {{"ORVEX_UPDATES_DIR", dir.Path()}});
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  // Written after the server has started, so the 200 below shows that the folder is read at
  // request time and not listed once at start-up.
  dir.Write("latest.json", "{}");
  // No session needed: the file is served, and "/download" answers for itself (no release).
  EXPECT_EQ(Do(server.Port(), "GET", "/updates/latest.json").status, 200);
  Response download = Do(server.Port(), "GET", "/download");
  // The status is the same as for an unknown path, so the body decides: this text comes from the
  // download handler and not from the router's "404 page not found".
  EXPECT_EQ(download.status, 404);
  EXPECT_EQ(download.body, "Zurzeit ist kein Download verfügbar.\n");
  // Other methods on them are protected requests like any other.
  EXPECT_EQ(Do(server.Port(), "POST", "/download").status, 303);
}


TEST(LoginFlow, CookiesOnLoginAndLogout) {
  itest::TempDir dir;
  {
    TestDB db(dir.File("orvex.db"));
    // The block ends right after this, releasing the test's handle before the server starts on the
    // file.
    db.AddUser("anna", "user", "richtig");
  }
  Server server(dir.File("orvex.db"));
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  // In a form body "+" stands for a space, so the name arrives as " anna " and the login works
  // only if it is trimmed.
  Response login = Do(server.Port(), "POST", "/login", kForm, "username=+anna+&password=richtig");
  ASSERT_EQ(login.status, 303) << login.body;
  EXPECT_EQ(login.Header("location"), "/");
  const std::string sc = login.Header("set-cookie");
  EXPECT_THAT(sc, StartsWith("orvex_session="));
  for (auto attr : {"Path=/", "Expires=", "HttpOnly", "SameSite=Strict"}) EXPECT_THAT(sc, HasSubstr(attr));
  EXPECT_THAT(sc, Not(HasSubstr("Secure")));
  // Cuts "orvex_session=<token>; Path=/; ..." at the first semicolon, leaving the name and value
  // that a client sends back.
  const std::string cookie = sc.substr(0, sc.find(';'));

  // A visitor who is already signed in is sent on to "/" instead of seeing the login form again.
  EXPECT_EQ(Do(server.Port(), "GET", "/login", {{"Cookie", cookie}}).Header("location"), "/");
  Response logout = Do(server.Port(), "POST", "/logout", {{"Cookie", cookie}}, "");
  EXPECT_EQ(logout.status, 303);
  EXPECT_EQ(logout.Header("location"), "/login");
  EXPECT_THAT(logout.Header("set-cookie"), StartsWith("orvex_session=;"));
  // An empty value together with Max-Age=0 makes a browser drop the cookie at once.
  EXPECT_THAT(logout.Header("set-cookie"), HasSubstr("Max-Age=0"));
  // The old cookie is sent again on purpose. The redirect shows that logout ended the session on
  // the server, where clearing the cookie would only have affected the browser.
  EXPECT_EQ(Do(server.Port(), "GET", "/account", {{"Cookie", cookie}}).status, 303) << "session ended";
  // Without any session logout still clears the cookie.
  EXPECT_THAT(Do(server.Port(), "POST", "/logout").Header("set-cookie"), StartsWith("orvex_session=;"));
}

TEST(LoginFlow, SixthAttemptWithinAMinuteIs429) {
  itest::TempDir dir;
  {
    TestDB db(dir.File("orvex.db"));
    db.AddUser("anna", "user", "richtig");
  }
  {
    Server server(dir.File("orvex.db"));
    ASSERT_TRUE(server.Ready()) << server.Stderr();
    // A wrong password shows the login page again with 200, so all five are ordinary failures and
    // use up what one address is allowed.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Do(server.Port(), "POST", "/login", kForm, "username=anna&password=falsch").status, 200) << i;
    // Even the right password is refused now, before it is checked.
    Response sixth = Do(server.Port(), "POST", "/login", kForm, "username=anna&password=richtig");
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(sixth.Header("retry-after"), "60");
    EXPECT_EQ(sixth.body, "Zu viele Anmeldeversuche. Bitte warten Sie eine Minute.\n");
    EXPECT_TRUE(sixth.Header("set-cookie").empty());
  }
  {
    // Behind a proxy the proxy's own (last) entry counts: a client cannot dodge the limit by
    // writing a new first entry, while a client behind another address is counted apart.
    Server server(dir.File("orvex.db"), {{"ORVEX_BEHIND_PROXY", "true"}});
    ASSERT_TRUE(server.Ready()) << server.Stderr();
    for (int i = 0; i < 5; ++i)
      Do(server.Port(), "POST", "/login",
         {{"Content-Type", "application/x-www-form-urlencoded"},
          {"X-Forwarded-For", "10.9.9." + std::to_string(i) + ", 198.51.100.1"}},
         "username=anna&password=falsch");
    HeaderList spoof = {{"Content-Type", "application/x-www-form-urlencoded"},
                        {"X-Forwarded-For", "10.1.1.1, 198.51.100.1"}};
    EXPECT_EQ(Do(server.Port(), "POST", "/login", spoof, "username=anna&password=falsch").status, 429);
    HeaderList other = {{"Content-Type", "application/x-www-form-urlencoded"},
                        {"X-Forwarded-For", "198.51.100.2"}};
    EXPECT_EQ(Do(server.Port(), "POST", "/login", other, "username=anna&password=falsch").status, 200);
  }
}

// The passkey login shares the password login's limiter; its failures say nothing of the cause.
TEST(PasskeyFlow, LoginFinishIs401WhateverTheCauseAnd429AfterFiveAttempts) {
  itest::TempDir dir;
  {
    TestDB db(dir.File("orvex.db"));
    db.AddUser("anna", "user", "richtig");
  }
  Server server(dir.File("orvex.db"));
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  // An IP literal is no relying-party id: the begin step needs a host name.
  const HeaderList host = {{"Host", "localhost:" + std::to_string(server.Port())}};
  EXPECT_EQ(Do(server.Port(), "POST", "/passkey/login/begin").status, 500);
  HeaderList json = host;
  json.emplace_back("Content-Type", "application/json");
  Response begin = Do(server.Port(), "POST", "/passkey/login/begin", host);
  ASSERT_EQ(begin.status, 200) << begin.body;
  EXPECT_EQ(begin.Header("content-type"), "application/json");
  // This cookie ties the finish request to the challenge issued by the begin step. Requests send
  // no stored cookies, so it is copied over by hand.
  const std::string ceremony = "orvex_wn_sess=" + begin.SetCookieValue("orvex_wn_sess").value_or("");
  HeaderList with_ceremony = json;
  with_ceremony.emplace_back("Cookie", ceremony);
  // No ceremony, then a ceremony with an answer that is no assertion: both 401, same text.
  for (const HeaderList& h : {json, with_ceremony}) {
    // Two attempts, one per header list, and both count towards the limit that the end of this
    // test relies on.
    Response r = Do(server.Port(), "POST", "/passkey/login/finish", h, R"({"id":"AA"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Authentifizierung fehlgeschlagen\n");
    // A failed finish must not hand out a session.
    EXPECT_TRUE(r.Header("set-cookie").empty());
  }
  // Two passkey attempts and these three wrong passwords make five, so the next finish is the
  // sixth. It could not be refused if the two kinds of login were counted apart.
  for (int i = 0; i < 3; ++i) Do(server.Port(), "POST", "/login", kForm, "username=anna&password=falsch");
  Response limited = Do(server.Port(), "POST", "/passkey/login/finish", json, "{}");
  // The same request without a ceremony was answered 401 above, so 429 means that the limit is
  // checked first.
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("retry-after"), "60");
  EXPECT_EQ(limited.body, "Zu viele Anmeldeversuche\n");
  // The begin step is not limited.
  EXPECT_EQ(Do(server.Port(), "POST", "/passkey/login/begin", host).status, 200);
}

TEST(PasskeyFlow, RegistrationOverHTTPNeedsTheHeaderTokenAndNamesAnEmptyNamePasskey) {
  itest::TempDir dir;
  // Declared outside the block because the cookies and tokens are needed long after the database
  // handle has been closed.
  Session anna;
  Session bert;
  {
    TestDB db(dir.File("orvex.db"));
    anna = db.AddSession(db.AddUser("anna", "user", "richtig"));
    bert = db.AddSession(db.AddUser("bert", "user", "richtig"));
  }
  Server server(dir.File("orvex.db"));
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  const std::string host = "localhost:" + std::to_string(server.Port());
  HeaderList json = {{"Content-Type", "application/json"}, {"Host", host}, {"Cookie", anna.cookie}};
  // The session is valid and only the X-CSRF-Token header is missing; the next line adds it and
  // the same request succeeds.
  EXPECT_EQ(Do(server.Port(), "POST", "/passkey/register/begin", json, "{}").status, 403);
  json.emplace_back("X-CSRF-Token", anna.csrf);
  Response begin = Do(server.Port(), "POST", "/passkey/register/begin", json, "{}");
  ASSERT_EQ(begin.status, 200) << begin.body;
  // The authenticator signs over these values, so they must match what the server expects: the id
  // is the bare host name, the origin includes scheme and port, and the challenge is the one just
  // issued.
  testing::Ceremony c;
  c.rp_id = "localhost";
  c.origin = "http://" + host;
  c.challenge = nlohmann::json::parse(begin.body)["publicKey"]["challenge"];
  testing::SoftAuthenticator device;
  // Both cookies go into a single Cookie header, separated by "; ": the session proves who is
  // asking, and the other one names the ceremony to complete.
  HeaderList finish = {{"Content-Type", "application/json"}, {"Host", host}, {"X-CSRF-Token", anna.csrf},
                       {"Cookie", anna.cookie + "; orvex_wn_sess=" + begin.SetCookieValue("orvex_wn_sess").value_or("")}};
  // The name decodes to a space and a tab. It counts as empty, and the account page below lists
  // the key under the default name "Passkey".
  Response done = Do(server.Port(), "POST", "/passkey/register/finish?name=%20%09", finish, device.registrationBody(c));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"ok":true})");
  // The same ceremony once more: used up.
  Response again = Do(server.Port(), "POST", "/passkey/register/finish?name=x", finish, device.registrationBody(c));
  // The challenge is gone after its first use, so even a correctly signed answer cannot register a
  // second time.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "ungültige WebAuthn-Sitzung\n");

  Response page = Do(server.Port(), "GET", "/account", {{"Cookie", anna.cookie}});
  EXPECT_THAT(page.body, HasSubstr("<td>Passkey</td>"));
  const std::string id = auth::passkeyIDText(device.id());
  const std::string del = "/account/passkeys/" + id + "/delete";
  // Bert's request has a valid session and token, so it reaches the handler and fails only because
  // the key belongs to someone else. Anna's deletion right after it succeeds, which shows that the
  // key was left in place.
  Response foreign = Do(server.Port(), "POST", del, with(kForm, bert), "csrf_token=" + bert.csrf);
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, "Passkey nicht gefunden\n");
  Response own = Do(server.Port(), "POST", del, with(kForm, anna), "csrf_token=" + anna.csrf);
  EXPECT_EQ(own.status, 303);
  EXPECT_EQ(own.Header("location"), "/account");
  EXPECT_THAT(Do(server.Port(), "GET", "/account", {{"Cookie", anna.cookie}}).body,
              HasSubstr("Noch keine Passkeys registriert."));
}

TEST(PasskeyFlow, InvalidConfiguredRelyingPartyStopsTheStart) {
  itest::TempDir dir;
  itest::ServerProcess::Options o;
  // A relying-party id is configured without an allowed origin, and the server treats that as a
  // configuration error.
  o.env = {{"ORVEX_DB", dir.File("orvex.db")}, {"ORVEX_RPID", "autohaus.example"}};
  itest::ServerProcess server(std::move(o));
  EXPECT_FALSE(server.Start());
  // The test uses ServerProcess directly, as it needs the exit status of a process that gives up
  // by itself.
  EXPECT_EQ(server.Wait(std::chrono::seconds(10)), 1);
  EXPECT_THAT(server.Stderr(), HasSubstr("Passkey-Dienst: Relying Party: mindestens ein erlaubter Origin"));
}

TEST(FirstStart, BannerOnceOnAFreshDatabase) {
  itest::TempDir dir;
  std::string password;
  {
    // No TestDB is made beforehand: the account and its banner appear only when the server finds
    // no administrator in the database.
    Server server(dir.File("orvex.db"));
    ASSERT_TRUE(server.Ready()) << server.Stderr();
    const std::string out = server.Stdout();
    const std::string rule(64, '=');
    auto at = out.find("  Passwort: ");
    ASSERT_NE(at, std::string::npos) << out;
    // The label "  Passwort: " has 12 characters, so the password starts at `at + 12` and ends
    // before the newline. With `at` at 100 and the newline at 128 the length is 128 - 100 - 12 =
    // 16.
    password = out.substr(at + 12, out.find('\n', at) - at - 12);
    EXPECT_EQ(password.size(), 16u);
    // Position 0, and not merely found: nothing may be printed before the banner.
    EXPECT_EQ(out.find("\n" + rule + "\n  ORVEX — Initialer Admin-Account angelegt\n  Username: admin\n"), 0u)
        << out;
    EXPECT_THAT(out, HasSubstr("  Bitte SOFORT nach Login ändern. Dieses Passwort wird nicht erneut angezeigt.\n" +
                               rule + "\n\n"));
    // The server is stopped before its log is searched, so lines written during shutdown are
    // covered too.
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_THAT(server.Stderr(), Not(HasSubstr(password))) << "the password never enters the log";
  }
  {
    Server server(dir.File("orvex.db"));
    ASSERT_TRUE(server.Ready()) << server.Stderr();
    // The second start on the same file finds the administrator already there and prints no
    // password.
    EXPECT_THAT(server.Stdout(), Not(HasSubstr("Passwort")));
  }
  // The printed password is the admin's.
  TestDB db(dir.File("orvex.db"));
  auto conn = db.Handle()->Borrow();
  auto st = (*conn)->Prepare("SELECT password_hash, role FROM users WHERE username = 'admin'");
  // Stepping must yield a row before its columns are read; column 0 is the hash and column 1 the
  // role.
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(1), "admin");
  EXPECT_TRUE(auth::VerifyPassword(st->Text(0), password));
}

// A lost admin password: the command sets a new generated one, shows it once on the console
// (in service mode in the owner-only file), logs the reset in the audit and leaves other users
// alone; on a database without any administrator it creates "admin" as the first start does.
TEST(FirstStart, ResetAdminPasswordGivesANewOneAndAuditsIt) {
  itest::TempDir dir;
  // init-admin gives the account a known password first, so that the test can prove later that the
  // old one stopped working.
  const std::map<std::string, std::string> env = {{"ORVEX_DB", dir.File("orvex.db")},
                                                  {"ORVEX_INIT_ADMIN_PASSWORD", "Start-Passwort 1"}};
  ASSERT_EQ(itest::RunBinary({"init-admin"}, env, dir.Path()).exit_code, 0);
  // Without ORVEX_INIT_ADMIN_PASSWORD, so the reset has no given password and has to generate one.
  const std::map<std::string, std::string> plain = {{"ORVEX_DB", dir.File("orvex.db")}};
  // Returns an empty string when the label is missing, so the length check of 16 fails with a
  // clear message. Without a newline after the label the rest of the output is returned.
  auto shownPassword = [](const std::string& out) {
    auto at = out.find("  Passwort: ");
    return at == std::string::npos ? std::string() : out.substr(at + 12, out.find('\n', at) - at - 12);
  };
  const std::string rule(64, '=');

  auto reset = itest::RunBinary({"reset-admin-password"}, plain, dir.Path());
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(reset.out.find("\n" + rule + "\n  ORVEX — Neues Admin-Passwort gesetzt\n  Username: admin\n"), 0u)
      << reset.out;
  const std::string password = shownPassword(reset.out);
  EXPECT_EQ(password.size(), 16u);
  EXPECT_THAT(reset.err, Not(HasSubstr(password)));
  {
    TestDB db(dir.File("orvex.db"));
    auto conn = db.Handle()->Borrow();
    auto st = (*conn)->Prepare("SELECT password_hash FROM users WHERE username = 'admin'");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_TRUE(auth::VerifyPassword(st->Text(0), password));
    // The reset replaces the password; the earlier one must not remain usable beside it.
    EXPECT_FALSE(auth::VerifyPassword(st->Text(0), "Start-Passwort 1"));
    // Exactly one audit row. Its user_id is NULL because the command runs without a signed-in
    // user, while entity_id points to the account that was reset.
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM audit_log WHERE action = 'password_reset' AND entity = 'user' "
                     "AND user_id IS NULL AND entity_id = (SELECT id FROM users WHERE username = 'admin')"),
              1);
  }

  // Service mode: the file beside the database, not the console.
  auto to_file = itest::RunBinary({"-service", "reset-admin-password"}, plain, dir.Path());
  ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
  const std::string secret = itest::ReadFile(dir.File("initial-admin-password.txt"));
  EXPECT_THAT(secret, HasSubstr("ORVEX — Neues Admin-Passwort\nUsername: admin\nPasswort: "));
  // In the file the label stands at the start of its line, without the two spaces of the console.
  // They are put in front here so that shownPassword can find its label.
  const std::string from_file = shownPassword("  " + secret.substr(secret.find("Passwort: ")));
  EXPECT_EQ(from_file.size(), 16u);
  // Both streams are joined and searched once: in service mode neither may show the password.
  EXPECT_THAT(to_file.out + to_file.err, Not(HasSubstr(from_file)));

  // No administrator at all: created, as at the first start.
  itest::TempDir fresh;
  // A second directory is needed because the first one already holds an administrator. Here the
  // heading is that of a newly created account and not that of a reset.
  auto created = itest::RunBinary({"reset-admin-password"}, {{"ORVEX_DB", fresh.File("orvex.db")}}, fresh.Path());
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.out.find("\n" + rule + "\n  ORVEX — Initialer Admin-Account angelegt\n  Username: admin\n"), 0u)
      << created.out;
}

TEST(FirstStart, InitAdminCreatesTheAccountOnce) {
  itest::TempDir dir;
  const std::map<std::string, std::string> env = {{"ORVEX_DB", dir.File("orvex.db")},
                                                  {"ORVEX_INIT_ADMIN_PASSWORD", "Start-Passwort 1"}};
  auto first = itest::RunBinary({"init-admin"}, env, dir.Path());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Admin-Account \"admin\" angelegt.\n");
  // Running the command again is no error: it exits with 0, changes nothing and says so, so a
  // set-up script may repeat it.
  auto second = itest::RunBinary({"init-admin"}, env, dir.Path());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "Es existiert bereits ein Admin-Account — nichts geändert.\n");

  auto no_password = env;
  no_password.erase("ORVEX_INIT_ADMIN_PASSWORD");
  auto refused = itest::RunBinary({"init-admin"}, no_password, dir.Path());
  // An administrator exists by now, yet the command fails: the missing variable is noticed before
  // the question whether there is anything to do.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("init-admin: ORVEX_INIT_ADMIN_PASSWORD ist nicht gesetzt\n"));
  EXPECT_EQ(refused.out, "");

  TestDB db(dir.File("orvex.db"));
  auto conn = db.Handle()->Borrow();
  auto st = (*conn)->Prepare("SELECT password_hash FROM users WHERE username = 'admin' AND role = 'admin'");
  ASSERT_TRUE(st && *st->Step());
  // After three runs the first password still holds, and the count below confirms that no second
  // account was added.
  EXPECT_TRUE(auth::VerifyPassword(st->Text(0), "Start-Passwort 1"));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM users"), 1);
}

}  // namespace
}  // namespace orvex
