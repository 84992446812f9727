// The PasskeyService over a real database with a software authenticator: both ceremonies with
// the relying party taken from Host, the ceremony rules (missing, foreign, used, expired), the
// user handle rule, one finish per ceremony under concurrency, deletion and the purge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/auth.h"
#include "unit/auth/soft_authenticator.h"
#include "unit/store/fixture.h"

namespace orvex::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using orvex::testing::Ceremony;
using orvex::testing::SoftAuthenticator;

// The port counts for the origin but not for the relying party ID: the tests expect the ID
// "autohaus.example" from this Host, while the allowed origins keep ":8080".
constexpr const char* kHost = "autohaus.example:8080";

// A ceremony in these tests runs in three steps: a begin call returns the options and sets a
// cookie on the recorder, a SoftAuthenticator answers the options, and the finish call has to
// bring that cookie back. The helpers below do the parts that repeat, so a test can swap a single
// piece: the cookie, the handle, the user or the clock.
class PasskeyDB : public store::testing::StoreTest {
 protected:
  // The base goes first because the services and addUser need its database.
  void SetUp() override {
    StoreTest::SetUp();
    auth_ = NewService(db_, std::chrono::hours(24), false);
    // The empty ID and the empty origin list leave the relying party open, so it comes from the
    // Host of each request. ConfiguredSettingsAreCheckedAtStart covers the other mode.
    auto svc = NewPasskeyService(db_, *auth_, "", {});
    // A failed ASSERT returns from SetUp here, so the line below never dereferences an error.
    ASSERT_TRUE(svc) << svc.error().Message();
    passkeys_ = std::move(*svc);
    anna_.ID = addUser("anna", "admin");
    anna_.Username = "anna";
    anna_.Role = "admin";
    bert_ = addUser("bert");
  }
  // Runs in the reverse order of SetUp: passkeys_ was built on *auth_, and both were built on db_,
  // so neither may outlive what it was given.
  void TearDown() override {
    passkeys_.reset();
    auth_.reset();
    StoreTest::TearDown();
  }

  // A query without a result counts as -1, which no expectation in these tests matches, so it
  // cannot pass for an empty table.
  std::int64_t count(const std::string& sql) { return std::stoll(scalar(sql).value_or("-1")); }

  // The host stands both in the field and in the header, so code that reads either sees the same
  // value. An empty `cookie` leaves the Cookie header out altogether, which is a different case
  // from a cookie with an empty value; CeremoniesThatCannotFinish uses both.
  static http::Request request(std::string target, std::string body, const std::string& cookie) {
    http::Request r = http::NewRequest("POST", target, std::move(body));
    r.host = kHost;
    r.headers.Set("Host", kHost);
    if (!cookie.empty()) r.headers.Set("Cookie", cookie);
    return r;
  }
  // The "name=value" of the cookie `name` that `w` set, "" when none.
  static std::string cookieSet(const http::ResponseRecorder& w, std::string_view name) {
    for (const std::string& sc : w.SentHeaders().Values("Set-Cookie")) {
      // The "=" in the prefix keeps a longer name with the same beginning from matching. Cutting
      // at the first ";" drops the attributes: "a=1; Path=/" gives "a=1", the form a browser sends
      // back. Without a ";" the whole text is kept.
      if (sc.starts_with(std::string(name) + "=")) return sc.substr(0, sc.find(';'));
    }
    return "";
  }

  // Takes just the challenge from the options. The ID and the origin are written out here, so a
  // service that derived another party from the Host would refuse the answer instead of agreeing
  // with itself. Registration and login options both nest under "publicKey", so one helper serves
  // both.
  Ceremony ceremonyOf(const std::string& options_json) {
    Ceremony c;
    c.rp_id = "autohaus.example";
    c.origin = std::string("http://") + kHost;
    c.challenge = nlohmann::json::parse(options_json)["publicKey"]["challenge"];
    return c;
  }

  // Registers `auth` for anna; returns the ceremony cookie used.
  void registerAnna(SoftAuthenticator& device) {
    // The same recorder is read again below: the cookie that the begin call set on it is what ties
    // the finish call to this ceremony. The function is void because ASSERT_TRUE needs that.
    http::ResponseRecorder w;
    auto options = passkeys_->BeginRegistration(request("/passkey/register/begin", "{}", ""), w, anna_);
    ASSERT_TRUE(options) << options.error().Message();
    http::Request finish = request("/passkey/register/finish", device.registrationBody(ceremonyOf(*options)),
                                   cookieSet(w, kCeremonyCookie));
    auto st = passkeys_->FinishRegistration(finish, anna_, "Werkstatt");
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Begins a login; gives the ceremony cookie and the ceremony to sign.
  std::pair<std::string, Ceremony> beginLogin() {
    // EXPECT stands here because ASSERT cannot be used in a function that returns a value. The
    // fallback options with an empty challenge let ceremonyOf parse something after a failure, so
    // the test reports the error rather than an exception.
    http::ResponseRecorder w;
    auto options = passkeys_->BeginLogin(request("/passkey/login/begin", "", ""), w);
    EXPECT_TRUE(options) << options.error().Message();
    return {cookieSet(w, kCeremonyCookie), ceremonyOf(options.value_or("{\"publicKey\":{\"challenge\":\"\"}}"))};
  }

  std::unique_ptr<Service> auth_;
  std::unique_ptr<PasskeyService> passkeys_;
  domain::User anna_;
  std::int64_t bert_ = 0;
};

TEST_F(PasskeyDB, RegistersAndLogsInWithTheRelyingPartyOfTheHost) {
  http::ResponseRecorder w;
  auto options = passkeys_->BeginRegistration(request("/passkey/register/begin", "{}", ""), w, anna_);
  ASSERT_TRUE(options);
  const auto pk = nlohmann::json::parse(*options)["publicKey"];
  EXPECT_EQ(pk["rp"]["id"], "autohaus.example");
  EXPECT_EQ(pk["user"]["id"], Base64URLEncode(userHandle(anna_.ID)));
  const std::string set = w.SentHeaders().Values("Set-Cookie").front();
  // 300 seconds, the same five minutes after which the server refuses the ceremony in
  // CeremoniesThatCannotFinish.
  EXPECT_THAT(set, HasSubstr("Max-Age=300"));
  EXPECT_THAT(set, HasSubstr("HttpOnly"));
  EXPECT_THAT(set, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(set, HasSubstr("Path=/"));
  EXPECT_THAT(set, ::testing::Not(HasSubstr("Expires")));
  // Both schemes with the whole Host header are allowed origins.
  SoftAuthenticator device;
  Ceremony c = ceremonyOf(*options);
  // ceremonyOf fills in http, so the registration runs over https and the login further down over
  // http; together they cover both schemes.
  c.origin = std::string("https://") + kHost;
  http::Request finish = request("/f", device.registrationBody(c), cookieSet(w, kCeremonyCookie));
  ASSERT_TRUE(passkeys_->FinishRegistration(finish, anna_, "Werkstatt"));

  auto list = passkeys_->Passkeys(anna_.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, passkeyIDText(device.id()));
  EXPECT_EQ((*list)[0].Name, "Werkstatt");

  auto [cookie, login] = beginLogin();
  // The device registered with counter 0, so 5 is a counter that has grown. The last query of this
  // test looks for this number in the stored credential.
  login.count = 5;
  http::ResponseRecorder lw;
  http::Request lr = request("/passkey/login/finish", device.assertionBody(login, userHandle(anna_.ID)), cookie);
  auto user = passkeys_->FinishLogin(lw, lr);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Username, "anna");
  // The returned user carries the rights of the admin role anna was created with, not just her
  // name.
  EXPECT_TRUE(user->Has("users.manage"));
  EXPECT_THAT(cookieSet(lw, kSessionCookie), ::testing::StartsWith("orvex_session="));
  // A finished login leaves three traces, checked from here on: one session row, one audit entry
  // with the user as both actor and entity, and the new counter in the credential.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = " + std::to_string(anna_.ID)), 1);
  const std::string id = std::to_string(anna_.ID);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'passkey_login_success' AND user_id = " +
                  id + " AND entity = 'user' AND entity_id = " + id), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webauthn_credentials WHERE data LIKE '%\"signCount\":5%'"), 1);
}

TEST_F(PasskeyDB, CeremoniesThatCannotFinish) {
  SoftAuthenticator device;
  registerAnna(device);
  // This ceremony is finished successfully right away, so that its cookie can serve as the used
  // one below. That has to happen before the clock moves, or it would count as expired instead.
  auto [used_cookie, used] = beginLogin();
  {
    http::ResponseRecorder w;
    http::Request r = request("/f", device.assertionBody(used, userHandle(anna_.ID)), used_cookie);
    ASSERT_TRUE(passkeys_->FinishLogin(w, r));
  }
  auto [old_cookie, old] = beginLogin();
  // Six minutes is one more than a ceremony lives. `old` was begun under the real clock, so it is
  // now out of date although its row is still there.
  auth_->SetClockForTest([] { return Now() + std::chrono::minutes(6); });
  // The order of the rows matters. "after five minutes" and "expired one again" send the same
  // cookie: the first attempt finds the ceremony, calls it expired and uses it up, so the second
  // no longer finds it and gets the other message. Swapped, both rows would fail.
  struct Case {
    const char* what;
    std::string cookie;
    Ceremony ceremony;
    const char* error;
  } cases[] = {
      {"no cookie", "", used, "keine WebAuthn-Sitzung gefunden"},
      {"empty cookie", std::string(kCeremonyCookie) + "=", used, "keine WebAuthn-Sitzung gefunden"},
      {"another browser's cookie", std::string(kCeremonyCookie) + "=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       used, "ungültige WebAuthn-Sitzung"},
      {"second finish", used_cookie, used, "ungültige WebAuthn-Sitzung"},
      {"after five minutes", old_cookie, old, "WebAuthn-Sitzung abgelaufen"},
      {"expired one again", old_cookie, old, "ungültige WebAuthn-Sitzung"},
  };
  // Not zero, as the successful login above made a session; the check after the loop is that none
  // were added.
  const std::int64_t sessions = count("SELECT COUNT(*) FROM sessions");
  for (const Case& c : cases) {
    http::ResponseRecorder w;
    http::Request r = request("/f", device.assertionBody(c.ceremony, userHandle(anna_.ID)), c.cookie);
    auto user = passkeys_->FinishLogin(w, r);
    ASSERT_FALSE(user) << c.what;
    EXPECT_EQ(user.error().Message(), c.error) << c.what;
    EXPECT_THAT(w.SentHeaders().Values("Set-Cookie"), IsEmpty()) << c.what;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), sessions);
  // Finished and expired ceremonies alike are gone, the one from registerAnna included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM webauthn_sessions"), 0);
}

TEST_F(PasskeyDB, AUserHandleOfAnotherLengthLogsNobodyIn) {
  SoftAuthenticator device;
  registerAnna(device);
  // One byte and ten bytes. Read as big-endian numbers both are 1, so a parser that ignored the
  // length could take either for a real user. Each handle gets a ceremony of its own, so a used
  // one cannot be the cause of the refusal.
  for (std::string handle : {std::string("\1", 1), std::string(9, '\0') + "\1"}) {
    auto [cookie, c] = beginLogin();
    http::ResponseRecorder w;
    http::Request r = request("/f", device.assertionBody(c, handle), cookie);
    auto user = passkeys_->FinishLogin(w, r);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().Message(), "ungültiger User-Handle");
  }
  // The handle of a user without this passkey does not log that user in either.
  auto [cookie, c] = beginLogin();
  http::ResponseRecorder w;
  http::Request r = request("/f", device.assertionBody(c, userHandle(bert_)), cookie);
  EXPECT_FALSE(passkeys_->FinishLogin(w, r));
  // Covers the three refused logins at once; registerAnna opens no session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(PasskeyDB, OnlyOneOfTwoSimultaneousFinishesPasses) {
  SoftAuthenticator device;
  registerAnna(device);
  // A race may not show in a single try, hence the rounds.
  for (int round = 0; round < 10; ++round) {
    auto [cookie, c] = beginLogin();
    // The counter runs from 1 to 10 and so grows with each login; a stale counter plays no part in
    // the result.
    c.count = static_cast<std::uint32_t>(round + 1);
    // Built once before the threads start, so both send the same bytes and neither touches the
    // device.
    const std::string body = device.assertionBody(c, userHandle(anna_.ID));
    std::latch start(2);
    std::atomic<int> passed{0};
    auto finish = [&] {
      http::ResponseRecorder w;
      http::Request r = request("/f", body, cookie);
      // Holds each thread until both have arrived, so the two finishes overlap as closely as
      // possible.
      start.arrive_and_wait();
      if (passkeys_->FinishLogin(w, r)) ++passed;
    };
    std::thread a(finish), b(finish);
    // Both joins come before `passed` is read and before the locals captured by reference go out
    // of scope.
    a.join();
    b.join();
    // 2 would mean that the ceremony was usable twice, 0 that the two finishes blocked each other.
    EXPECT_EQ(passed.load(), 1) << round;
  }
}

TEST_F(PasskeyDB, RegistrationRules) {
  SoftAuthenticator device;
  registerAnna(device);
  // The same credential again fails on the primary key.
  http::ResponseRecorder w;
  // A new ceremony with the same device: the challenge is fresh and valid, but the credential ID
  // is already stored, so the refusal comes from the insert.
  auto options = passkeys_->BeginRegistration(request("/b", "{}", ""), w, anna_);
  http::Request again = request("/f", device.registrationBody(ceremonyOf(*options)), cookieSet(w, kCeremonyCookie));
  auto st = passkeys_->FinishRegistration(again, anna_, "Doppelt");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("UNIQUE"));
  // A ceremony begun for anna cannot register a passkey for bert.
  domain::User bert;
  bert.ID = bert_;
  bert.Username = "bert";
  http::ResponseRecorder w2;
  options = passkeys_->BeginRegistration(request("/b", "{}", ""), w2, anna_);
  // Another credential ID, so that this refusal cannot come from the duplicate key tested above.
  SoftAuthenticator other("other-credential");
  http::Request foreign = request("/f", other.registrationBody(ceremonyOf(*options)), cookieSet(w2, kCeremonyCookie));
  EXPECT_FALSE(passkeys_->FinishRegistration(foreign, bert, "Fremd"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM webauthn_credentials"), 1);
  // A Host that is no domain has no relying party.
  http::Request ip = request("/b", "{}", "");
  ip.host = "192.168.1.10:8080";
  ip.headers.Set("Host", ip.host);
  http::ResponseRecorder w3;
  EXPECT_FALSE(passkeys_->BeginRegistration(ip, w3, anna_));
}

TEST_F(PasskeyDB, DeletesOnlyTheOwnPasskey) {
  SoftAuthenticator device;
  registerAnna(device);
  const std::string id = passkeyIDText(device.id());
  // Right ID, wrong owner. The message is the same as for an ID that does not exist, so the answer
  // does not tell bert that the passkey is there.
  auto foreign = passkeys_->DeletePasskey(id, bert_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "Passkey nicht gefunden");
  EXPECT_EQ(passkeys_->DeletePasskey("unbekannt", anna_.ID).error().Message(), "Passkey nicht gefunden");
  EXPECT_EQ(count("SELECT COUNT(*) FROM webauthn_credentials"), 1);
  EXPECT_TRUE(passkeys_->DeletePasskey(id, anna_.ID));
  EXPECT_EQ(count("SELECT COUNT(*) FROM webauthn_credentials"), 0);
}

TEST_F(PasskeyDB, PurgeRemovesOnlyExpiredCeremonies) {
  // Written straight into the table, because a begin call would give both rows the same lifetime.
  sql("INSERT INTO webauthn_sessions (id, data, expires_at) VALUES "
      "('past', '{}', '2000-01-01 00:00:00'), ('future', '{}', '2999-01-01 00:00:00')");
  passkeys_->PurgeExpiredSessions();
  // This count shows that the future row stayed, the next one that the past row went; neither
  // proves both.
  EXPECT_EQ(count("SELECT COUNT(*) FROM webauthn_sessions WHERE id = 'future'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webauthn_sessions"), 1);
}

TEST_F(PasskeyDB, ConfiguredSettingsAreCheckedAtStart) {
  // An ID without origins is refused. The next line turns it round: an origin is given, but the ID
  // is an IP address.
  EXPECT_FALSE(NewPasskeyService(db_, *auth_, "autohaus.example", {}));
  EXPECT_FALSE(NewPasskeyService(db_, *auth_, "10.0.0.1", {"http://10.0.0.1"}));
  auto ok = NewPasskeyService(db_, *auth_, "autohaus.example", {"https://autohaus.example"});
  ASSERT_TRUE(ok);
  // The configured party holds whatever the Host says.
  http::ResponseRecorder w;
  auto options = (*ok)->BeginLogin(request("/b", "", ""), w);
  ASSERT_TRUE(options);
  EXPECT_EQ(nlohmann::json::parse(*options)["publicKey"]["rpId"], "autohaus.example");
}

}  // namespace
}  // namespace orvex::auth
