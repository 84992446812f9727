/*
 * Exercises password hashing, token generation, the attempt limiter, client address detection and
 * the login service, the last against a real migrated database in a temporary folder. The database
 * tests share one route: a user row is inserted with SQL, a login writes its cookie to a recorded
 * response, and that cookie goes onto a request which is then looked up or logged out. Results are
 * checked both in the returned values and in the stored session and audit rows. The fixture seeds
 * the viewer role first, since the permission checks count on exactly its two keys.
 */
#include "auth/auth.h"
#include "auth/internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

namespace orvex::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using RecordingWriter = http::ResponseRecorder;

// Padding with "=" counts as a failure, and an empty string passes, so callers check the length as
// well. The cast is needed because isalnum is undefined for negative char values, which bytes
// above 127 can be.
bool isURLSafeBase64(std::string_view s) {
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// A migrated database in a temporary folder.
class AuthDB : public ::testing::Test {
 protected:
  // A fatal assertion here skips the test body, but TearDown still runs and must cope with members
  // that were never filled.
  void SetUp() override {
    // The process id keeps test processes running side by side apart, the test name keeps the
    // tests within one process apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvex-auth-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder left by a crashed run could otherwise bring its
    // old rows into this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = db::Open((dir_ / "orvex.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto m = db::Migrate(db_);
    ASSERT_TRUE(m) << m.error().Message();
    // Tests rely on both values: sessions last 24 hours, and the cookie carries no Secure
    // attribute.
    svc_ = NewService(db_, std::chrono::hours(24), false);
    exec("INSERT INTO roles (name) VALUES ('viewer')");
    exec("INSERT INTO role_permissions (role_name, permission) VALUES ('viewer', 'inventory.read'), "
         "('viewer', 'custom.key')");
  }
  void TearDown() override {
    // The service goes before the database it was built on, and the folder is deleted last, after
    // the fixture has let go of both.
    svc_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Takes several statements separated by semicolons. A failed assertion leaves only this helper;
  // the calling test runs on.
  void exec(const std::string& sql) {
    auto conn = db_->Borrow();
    ASSERT_TRUE(conn);
    auto st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Gives the first column of the first row. NULL becomes -1, which no COUNT or length can yield,
  // so a missing value cannot pass for a real result.
  std::int64_t queryInt(const std::string& sql) {
    auto conn = db_->Borrow();
    auto st = (*conn)->Prepare(sql);
    EXPECT_TRUE(st) << st.error().Message();
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return st->IsNull(0) ? -1 : st->Int(0);
  }
  // Adds a user with a cheap hash (cost 4) so that the tests stay fast.
  std::int64_t addUser(const std::string& name, const std::string& role, const std::string& pw) {
    // The cost is an exponent: 2^4 = 16 rounds here against 2^12 = 4096 in HashPassword. The cost
    // is part of the hash text, so the normal login path verifies these hashes too.
    auto hash = hashPasswordCost(pw, 4);
    EXPECT_TRUE(hash);
    auto conn = db_->Borrow();
    auto st = (*conn)->Prepare("INSERT INTO users (username, password_hash, role) VALUES (?, ?, ?)");
    st->Bind(1, name).Bind(2, *hash).Bind(3, role);
    EXPECT_TRUE(st->Exec());
    // The last row id belongs to a connection, so it is read from the same borrowed connection
    // that ran the insert.
    return (*conn)->LastInsertRowID();
  }
  // Logs in and puts the new session cookie on `r`.
  void logIn(http::Request& r, const std::string& name, const std::string& pw) {
    RecordingWriter w;
    auto user = svc_->Login(w, name, pw);
    EXPECT_TRUE(user) << user.error().Message();
    r.headers.Set("Cookie", cookieFrom(w));
  }
  // Keeps only the name and value, as a browser sends them back: "orvex_session=abc; Path=/"
  // becomes "orvex_session=abc". Without a semicolon the whole text is returned.
  static std::string cookieFrom(RecordingWriter& w) {
    std::string sc = w.Header().Get("Set-Cookie");
    return sc.substr(0, sc.find(';'));
  }

  std::filesystem::path dir_;
  db::DB db_;
  // Declared after db_, so it is also destroyed before it.
  std::unique_ptr<Service> svc_;
};

// ---- passwords, tokens, banner ----------------------------------------------------------

TEST(Password, HashIsStandardBcryptAndVerifies) {
  auto hash = HashPassword("geheim 123");
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_THAT(*hash, StartsWith("$2a$12$"));
  // The parts add up to 60: 7 characters of version and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(VerifyPassword(*hash, "geheim 123"));
  EXPECT_FALSE(VerifyPassword(*hash, "geheim 124"));
  // Passwords are not trimmed; a trailing space makes a different one.
  EXPECT_FALSE(VerifyPassword(*hash, "geheim 123 "));
  // Two hashes of one password differ by their salt.
  auto again = hashPasswordCost("geheim 123", 4);
  ASSERT_TRUE(again);
  // Only the salt is compared. The whole texts would differ anyway, because the costs 12 and 4
  // stand in the prefix.
  EXPECT_NE(hash->substr(7, 22), again->substr(7, 22));
}

TEST(Password, VerifiesHashesMadeElsewhere) {
  // A published bcrypt test vector.
  EXPECT_TRUE(VerifyPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(VerifyPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
  // Text that is no bcrypt hash ends as a failed check, not as a match or a crash.
  EXPECT_FALSE(VerifyPassword("", "x"));
  EXPECT_FALSE(VerifyPassword("not a hash", "x"));
}

TEST(Password, LengthLimitIs72Bytes) {
  // Each "ä" takes two bytes in UTF-8, so 36 of them reach exactly 72 bytes and 37 make 74.
  auto umlauts = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ä";
    return s;
  };
  EXPECT_TRUE(hashPasswordCost(std::string(72, 'a'), 4));
  EXPECT_TRUE(hashPasswordCost(umlauts(36), 4));
  // 37 characters, 74 bytes: the limit counts bytes.
  for (const auto& pw : {std::string(73, 'a'), umlauts(37)}) {
    auto r = HashPassword(pw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "bcrypt: password length exceeds 72 bytes");
  }
  // bcrypt compares only the first 72 bytes; a longer password must not match on its start.
  auto hash = hashPasswordCost(std::string(72, 'a'), 4);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(VerifyPassword(*hash, std::string(72, 'a')));
  auto longer = VerifyPassword(*hash, std::string(72, 'a') + "b");
  ASSERT_FALSE(longer);
  // The message shows that the length check answered; a plain mismatch has a different text.
  EXPECT_EQ(longer.error().Message(), "bcrypt: password length exceeds 72 bytes");
}

TEST(Password, DummyHashCostsWhatAStoredHashCosts) {
  // A malformed dummy would be refused without any bcrypt work, and unknown names would
  // answer fast again.
  EXPECT_THAT(std::string(kDummyHash), StartsWith("$2a$12$"));
  EXPECT_EQ(kDummyHash.size(), 60u);
  auto r = VerifyPassword(kDummyHash, "irgendwas");
  ASSERT_FALSE(r);
  // The mismatch message shows that the dummy was read as a valid hash and really compared; a
  // parse failure would report something else.
  EXPECT_EQ(r.error().Message(), "bcrypt: hashedPassword is not the hash of the given password");
}

TEST(Password, NulByteIsRefusedInsteadOfCuttingThePasswordShort) {
  // The explicit length 7 is needed: built from the literal alone, the string would end at the NUL
  // and hold just "abc".
  std::string pw("abc\0def", 7);
  EXPECT_FALSE(hashPasswordCost(pw, 4));
  auto hash = hashPasswordCost("abc", 4);
  ASSERT_TRUE(hash);
  // A password cut at the NUL would be "abc" and match this hash.
  EXPECT_FALSE(VerifyPassword(*hash, pw));
}

TEST(Tokens, FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = newToken();
    ASSERT_TRUE(t);
    // 43 characters are 32 bytes in unpadded base64: 256 bits at 6 bits each, rounded up.
    EXPECT_EQ(t->size(), 43u);
    EXPECT_TRUE(isURLSafeBase64(*t)) << *t;
    seen.insert(*t);
  }
  // The set swallows duplicates, so a repeated token would leave fewer than 50 entries.
  EXPECT_EQ(seen.size(), 50u);
  auto pw = GenerateRandomPassword();
  ASSERT_TRUE(pw);
  // 16 characters carry 96 bits, which is 12 bytes with no padding needed.
  EXPECT_EQ(pw->size(), 16u);
  EXPECT_TRUE(isURLSafeBase64(*pw));
}

TEST(Banner, FramedBlock) {
  const std::string rule(64, '=');
  // The block is compared as a whole, including its leading line break and closing blank line, so
  // any change of wording must be made here too.
  EXPECT_EQ(initialPasswordBanner("Abc-123_xyz"),
            "\n" + rule + "\n  ORVEX — Initialer Admin-Account angelegt\n  Username: admin\n"
            "  Passwort: Abc-123_xyz\n  Bitte SOFORT nach Login ändern. Dieses Passwort wird nicht "
            "erneut angezeigt.\n" + rule + "\n\n");
}

// ---- limiter and client address ---------------------------------------------------------

TEST(Limiter, FiveAttemptsPerSlidingWindow) {
  rateLimiter lim(5, std::chrono::seconds(60));
  // Times are handed to the limiter as arguments, so the test covers a minute without waiting.
  const auto t0 = rateLimiter::Clock::now();
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Records attempts at 0, 1, 2, 3 and 4 s, which fills the window for this key.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.allow("a", t0 + seconds(i))) << i;
  EXPECT_FALSE(lim.allow("a", t0 + seconds(30)));
  EXPECT_TRUE(lim.allow("b", t0 + seconds(30))) << "keys are counted apart";
  // Refused attempts are not recorded, so they do not extend the wait.
  EXPECT_FALSE(lim.allow("a", t0 + milliseconds(59999)));
  // At exactly 60 s the oldest attempt is no longer strictly after the cut-off.
  EXPECT_TRUE(lim.allow("a", t0 + seconds(60)));
  // The window now holds the attempts at 1, 2, 3, 4 and 60 s, five again. Only at 61 s does the
  // one from 1 s drop out and free a place.
  EXPECT_FALSE(lim.allow("a", t0 + milliseconds(60500)));
  EXPECT_TRUE(lim.allow("a", t0 + seconds(61)));
}

TEST(Limiter, IdleKeysArePruned) {
  rateLimiter lim(5, std::chrono::seconds(60));
  const auto t0 = rateLimiter::Clock::now();
  for (int i = 0; i < 1000; ++i) lim.allow("10.0.0." + std::to_string(i), t0);
  EXPECT_EQ(lim.size(), 1000u);
  lim.allow("busy", t0 + std::chrono::seconds(30));
  EXPECT_EQ(lim.size(), 1001u) << "keys still inside the window stay";
  // At 61 s the cut-off is t0 + 1 s. The thousand keys from t0 fall behind it, "busy" at 30 s does
  // not, so a call for one key also clears away others.
  lim.allow("other", t0 + std::chrono::seconds(61));
  EXPECT_EQ(lim.size(), 2u) << "only busy and other remain";
  // A pruned key starts afresh, exactly as if it had been kept with an empty list.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.allow("10.0.0.1", t0 + std::chrono::seconds(62)));
  EXPECT_FALSE(lim.allow("10.0.0.1", t0 + std::chrono::seconds(62)));
}

TEST(ClientIP, Table) {
  struct Case {
    bool trust;
    std::string remote;
    std::vector<std::string> xff;
    std::string want;
  };
  const Case cases[] = {
      {false, "192.0.2.7:51234", {}, "192.0.2.7"},
      {false, "192.0.2.7:51234", {"203.0.113.9"}, "192.0.2.7"},  // header ignored without trust
      {true, "192.0.2.7:51234", {}, "192.0.2.7"},
      {true, "192.0.2.7:51234", {""}, "192.0.2.7"},
      {true, "192.0.2.7:51234", {"203.0.113.9"}, "203.0.113.9"},
      // The client writes the first entries; the proxy appends the last one.
      {true, "192.0.2.7:51234", {"1.1.1.1, 203.0.113.9"}, "203.0.113.9"},
      {true, "192.0.2.7:51234", {" spoofed ,  203.0.113.9  "}, "203.0.113.9"},
      {true, "192.0.2.7:51234", {"1.1.1.1", "203.0.113.9"}, "203.0.113.9"},
      {true, "192.0.2.7:51234", {"1.1.1.1, "}, "192.0.2.7"},
      {false, "[::1]:8080", {}, "::1"},
      {false, "[2001:db8::1]:443", {}, "2001:db8::1"},
      {false, "10.0.0.1", {}, "10.0.0.1"},  // no port: whole address
      {false, "::1", {}, "::1"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.remote_addr = c.remote;
    // Each value becomes its own header line, so two values test repeated headers, while one value
    // with a comma tests a list. An empty vector leaves the header out; {""} sends it empty.
    for (const auto& v : c.xff) r.headers.Add("X-Forwarded-For", v);
    EXPECT_EQ(clientIP(r, c.trust), c.want) << c.remote << " trust=" << c.trust;
  }
}

// ---- login, sessions, permissions -------------------------------------------------------

TEST_F(AuthDB, LoginSetsSessionCookieAndAudits) {
  const auto id = addUser("anna", "viewer", "pw anna");
  RecordingWriter w;
  auto user = svc_->Login(w, "anna", "pw anna");
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->ID, id);
  const std::string sc = w.Header().Get("Set-Cookie");
  EXPECT_THAT(sc, StartsWith("orvex_session="));
  // "orvex_session=" is 14 characters long; the token runs from there to the first semicolon.
  const std::string token = sc.substr(14, sc.find(';') - 14);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(isURLSafeBase64(token));
  for (auto attr : {"Path=/", "Expires=", "HttpOnly", "SameSite=Strict"}) EXPECT_THAT(sc, HasSubstr(attr));
  EXPECT_THAT(sc, Not(HasSubstr("Secure")));
  EXPECT_THAT(sc, Not(HasSubstr("Max-Age")));
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'login_success' AND entity = 'user' "
                     "AND user_id = " + std::to_string(id) + " AND entity_id = " + std::to_string(id)),
            1);
  // The form token is stored with the session. If it were NULL, queryInt would give -1.
  EXPECT_EQ(queryInt("SELECT length(csrf_token) FROM sessions"), 43);
}

TEST_F(AuthDB, FailedLoginsAuditWithOrWithoutUser) {
  const auto id = addUser("anna", "viewer", "pw anna");
  struct Case {
    std::string name, pw;
  };
  // A wrong password, a name in the wrong case and an unknown name all get the same message, so
  // the answer does not reveal which names exist.
  for (const auto& c : {Case{"anna", "wrong"}, Case{"Anna", "pw anna"}, Case{"nobody", "pw anna"}}) {
    RecordingWriter w;
    auto r = svc_->Login(w, c.name, c.pw);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "ungültige Zugangsdaten");
    EXPECT_FALSE(w.Header().Has("Set-Cookie"));
  }
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'login_failure' AND user_id = " +
                     std::to_string(id) + " AND entity_id = " + std::to_string(id)),
            1);
  // "Anna" and "nobody" make the two rows: names are matched case-sensitively, so neither attempt
  // is tied to a user.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'login_failure' AND user_id IS NULL "
                     "AND entity = 'user' AND entity_id = 0"),
            2);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(AuthDB, LoginRefusesPasswordsOver72Bytes) {
  const auto id = addUser("anna", "viewer", std::string(72, 'p'));
  RecordingWriter w;
  auto r = svc_->Login(w, "anna", std::string(72, 'p') + "x");
  ASSERT_FALSE(r) << "only the first 72 bytes would have been compared";
  EXPECT_EQ(r.error().Message(), "ungültige Zugangsdaten");
  EXPECT_FALSE(w.Header().Has("Set-Cookie"));
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'login_failure' AND user_id = " +
                     std::to_string(id)),
            1);
  // The exact password still works, so the refusal above came from the extra byte alone.
  EXPECT_TRUE(svc_->Login(w, "anna", std::string(72, 'p')));
}

TEST_F(AuthDB, SecureCookieBehindProxy) {
  addUser("anna", "viewer", "pw");
  // A second service on the same database, differing in session length and in the flag that adds
  // Secure to its cookies.
  auto svc = NewService(db_, std::chrono::hours(1), true);
  RecordingWriter w;
  ASSERT_TRUE(svc->Login(w, "anna", "pw"));
  EXPECT_THAT(w.Header().Get("Set-Cookie"), HasSubstr("Secure"));
  RecordingWriter out;
  // The request has no session, yet the clearing cookie must carry Secure as well.
  svc->Logout(out, http::Request{});
  EXPECT_THAT(out.Header().Get("Set-Cookie"), HasSubstr("Secure"));
}

TEST_F(AuthDB, UserFromRequestLoadsPermissionsOnEveryCall) {
  addUser("anna", "viewer", "pw");
  http::Request r;
  logIn(r, "anna", "pw");
  auto user = svc_->UserFromRequest(r);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Username, "anna");
  EXPECT_EQ(user->CSRFToken.size(), 43u);
  EXPECT_TRUE(user->Has("inventory.read"));
  EXPECT_TRUE(user->Has("custom.key")) << "keys outside the catalogue load too";
  EXPECT_FALSE(user->Has("inventory.write"));

  // Changes the rights behind the open session; the next lookup with the same cookie must already
  // see them. The INSERT names no columns and so depends on their order in the table, role before
  // permission.
  exec("DELETE FROM role_permissions WHERE role_name = 'viewer' AND permission = 'inventory.read';"
       "INSERT INTO role_permissions VALUES ('viewer', 'inventory.write')");
  user = svc_->UserFromRequest(r);
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->Has("inventory.read"));
  EXPECT_TRUE(user->Has("inventory.write"));

  // A role without any permissions is no error: the user still loads, with an empty set.
  exec("DELETE FROM role_permissions WHERE role_name = 'viewer'");
  user = svc_->UserFromRequest(r);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->Permissions.empty());
}

TEST_F(AuthDB, AdminRoleWithoutRowsPassesEveryCheck) {
  addUser("boss", "admin", "pw");
  // Removes any stored rights, so the checks below can only pass through the admin role itself.
  exec("DELETE FROM role_permissions WHERE role_name = 'admin'");
  http::Request r;
  logIn(r, "boss", "pw");
  auto user = svc_->UserFromRequest(r);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->Permissions.empty());
  EXPECT_TRUE(user->Has("masterdata.write"));
  EXPECT_TRUE(user->IsAdmin());
}

TEST_F(AuthDB, RequestsWithoutUsableSessionFail) {
  addUser("anna", "viewer", "pw");
  for (std::string cookie : {"", "orvex_session=", "orvex_session=unknowntoken", "other=1"}) {
    http::Request r;
    // The empty entry stands for a request with no Cookie header at all, not for an empty header.
    if (!cookie.empty()) r.headers.Set("Cookie", cookie);
    EXPECT_FALSE(svc_->UserFromRequest(r)) << cookie;
  }
}

TEST_F(AuthDB, SessionEndsAfterItsExpiryNotAtIt) {
  addUser("anna", "viewer", "pw");
  Time clock = Now();
  // The lambda holds the variable by reference, so assigning to clock moves the service's time. It
  // is set before the login so that the expiry is reckoned from the same clock.
  svc_->SetClockForTest([&] { return clock; });
  http::Request r;
  logIn(r, "anna", "pw");
  const Time login = clock;

  clock = login + std::chrono::hours(24);  // the expiry instant itself
  EXPECT_TRUE(svc_->UserFromRequest(r));
  clock += std::chrono::seconds(1);
  auto user = svc_->UserFromRequest(r);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(), "session abgelaufen");
  // The refused lookup has also deleted the expired row; no purge was called.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(AuthDB, PurgeDeletesOnlyExpiredSessions) {
  const auto id = addUser("anna", "viewer", "pw");
  // The rows are written directly, one 5 seconds past its expiry and one with an hour left, so
  // neither waiting nor a test clock is needed.
  exec("INSERT INTO sessions (id, user_id, expires_at, csrf_token) VALUES ('old', " + std::to_string(id) +
       ", '" + FormatUTC(Now() - std::chrono::seconds(5)) + "', 't'), ('new', " + std::to_string(id) +
       ", '" + FormatUTC(Now() + std::chrono::hours(1)) + "', 't')");
  svc_->PurgeExpired();
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM sessions WHERE id = 'new'"), 1);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(AuthDB, LogoutDeletesSessionAndAlwaysClearsCookie) {
  addUser("anna", "viewer", "pw");
  http::Request r;
  logIn(r, "anna", "pw");
  RecordingWriter w;
  svc_->Logout(w, r);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_FALSE(svc_->UserFromRequest(r));
  const std::string sc = w.Header().Get("Set-Cookie");
  EXPECT_THAT(sc, StartsWith("orvex_session=;"));
  // Path must equal the one set at login, because browsers tell cookies apart by name, domain and
  // path; with another path the old cookie would stay.
  for (auto attr : {"Path=/", "Expires=Thu, 01 Jan 1970 00:00:00 GMT", "Max-Age=0", "HttpOnly", "SameSite=Strict"})
    EXPECT_THAT(sc, HasSubstr(attr));
  RecordingWriter anonymous;
  // Without a session there is nothing to delete, but the clearing cookie is still sent.
  svc_->Logout(anonymous, http::Request{});
  EXPECT_THAT(anonymous.Header().Get("Set-Cookie"), StartsWith("orvex_session=;"));
}

TEST_F(AuthDB, UpdatePasswordKeepsSessionsAndRefusesLongPasswords) {
  const auto id = addUser("anna", "viewer", "old");
  http::Request r;
  logIn(r, "anna", "old");
  auto too_long = svc_->UpdatePassword(id, std::string(73, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "bcrypt: password length exceeds 72 bytes");
  RecordingWriter w;
  // Must run before the successful update below, which makes the old password invalid.
  EXPECT_TRUE(svc_->Login(w, "anna", "old")) << "hash unchanged after the refused update";

  ASSERT_TRUE(svc_->UpdatePassword(id, "new"));
  RecordingWriter w2;
  EXPECT_FALSE(svc_->Login(w2, "anna", "old"));
  EXPECT_TRUE(svc_->Login(w2, "anna", "new"));
  // This cookie comes from the login before the change of password.
  EXPECT_TRUE(svc_->UserFromRequest(r)) << "other sessions stay valid";
}

TEST_F(AuthDB, EnsureAdminCreatesOnceThenChangesNothing) {
  auto pw = svc_->EnsureAdmin();
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(pw->size(), 16u);
  EXPECT_TRUE(isURLSafeBase64(*pw));
  RecordingWriter w;
  EXPECT_TRUE(svc_->Login(w, "admin", *pw));

  auto again = svc_->EnsureAdminWithPassword("something else");
  ASSERT_TRUE(again);
  // Success with an empty string means that an administrator already existed and the given
  // password was not used; a failure would come back as an error.
  EXPECT_EQ(*again, "");
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(AuthDB, EnsureAdminWithGivenPasswordAndNameClash) {
  // The check for an existing administrator goes by role, not by name. It finds none here, tries
  // to insert "admin" and runs into the unique user name.
  addUser("admin", "viewer", "x");  // a user named admin, but no admin role anywhere
  auto r = svc_->EnsureAdminWithPassword("given");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("UNIQUE"));

  exec("DELETE FROM users");
  auto ok = svc_->EnsureAdminWithPassword("given");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "given");
  // 80 bytes are over the bcrypt limit, so hashing this password would have failed.
  auto too_long = svc_->EnsureAdminWithPassword(std::string(80, 'p'));
  ASSERT_TRUE(too_long) << "an admin exists now, so nothing is hashed";
}

TEST_F(AuthDB, AuditWriterStoresUserZeroAsNull) {
  const auto id = addUser("anna", "viewer", "pw");
  // Only the user id 0 turns into NULL; the entity id 0 is stored as 0. addUser writes no audit
  // rows, so the counts below see just these two calls.
  logAudit(*svc_, 0, kAuditPasskeyLoginSuccess, "user", 0);
  logAudit(*svc_, id, kAuditPasskeyLoginSuccess, "user", id);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE user_id IS NULL AND entity_id = 0"), 1);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE user_id = " + std::to_string(id) +
                     " AND entity_id = " + std::to_string(id) + " AND diff_json IS NULL"),
            1);
}

}  // namespace
}  // namespace orvex::auth
