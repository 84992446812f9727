// The relying-party layer on inputs made to show each check: options, the client data and flag
// rules, hostile binary input, and the counter and backup rules of a login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/webauthn/webauthn.h"
#include "common/base64.h"
#include "unit/auth/soft_authenticator.h"

namespace orvex::auth::webauthn {
namespace {

using ::testing::HasSubstr;
using orvex::testing::Ceremony;
using orvex::testing::cborBytes;
using orvex::testing::cborHead;
using orvex::testing::cborInt;
using orvex::testing::SoftAuthenticator;

// The explicit length of 8 keeps the leading zero bytes, at the first of which the literal would
// otherwise end.
const std::string kHandle("\0\0\0\0\0\0\0\1", 8);

// Both schemes on port 8080 are allowed and nothing else. The default Ceremony fits this party, so
// a test has to change something to be refused.
RelyingParty localRP() {
  return *NewRelyingParty("ORVEX", "localhost", {"http://localhost:8080", "https://localhost:8080"});
}

TEST(WebAuthnRelyingParty, RefusesMissingOriginsAndNonDomainIDs) {
  // Each bad ID comes with an origin, and the missing origins come with a good ID, so a refused
  // row has one reason. The bad IDs are empty, an IP address, a name with a leading hyphen, one
  // with an empty label and one with a port.
  struct Case {
    std::string id;
    std::vector<std::string> origins;
    bool ok;
  } cases[] = {
      {"autohaus.example", {"https://autohaus.example"}, true},
      {"localhost", {"http://localhost:8080"}, true},
      {"localhost", {}, false},
      {"", {"http://x"}, false},
      {"127.0.0.1", {"http://127.0.0.1:8080"}, false},
      {"-bad.example", {"https://bad.example"}, false},
      {"a..b", {"https://a.b"}, false},
      {"host:8080", {"http://host:8080"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewRelyingParty("ORVEX", c.id, c.origins).has_value(), c.ok) << c.id;
  }
}

TEST(WebAuthnOptions, RegistrationOffersTenAlgorithmsAndRequiresResidentKey) {
  User user{kHandle, "anna", "anna", {}};
  auto begun = BeginRegistration(localRP(), user);
  ASSERT_TRUE(begun);
  const auto pk = nlohmann::json::parse(begun->options_json)["publicKey"];
  std::vector<std::int64_t> algs;
  for (const auto& p : pk["pubKeyCredParams"]) {
    EXPECT_EQ(p["type"], "public-key");
    algs.push_back(p["alg"]);
  }
  // Compared as a list, so the order is fixed as well as the content: it is the order of
  // preference the browser gets. -7 is ES256, -257 is RS256 and -8 is EdDSA.
  EXPECT_EQ(algs, (std::vector<std::int64_t>{-7, -35, -36, -257, -258, -259, -37, -38, -39, -8}));
  // In milliseconds, so five minutes.
  EXPECT_EQ(pk["timeout"], 300000);
  EXPECT_EQ(pk["rp"]["name"], "ORVEX");
  EXPECT_EQ(pk["rp"]["id"], "localhost");
  // Eight bytes are 64 bits, which take 11 Base64 characters; the URL-safe form leaves out the
  // padding.
  EXPECT_EQ(pk["user"]["id"], "AAAAAAAAAAE");  // 00 00 00 00 00 00 00 01
  EXPECT_EQ(pk["authenticatorSelection"]["residentKey"], "required");
  EXPECT_EQ(pk["authenticatorSelection"]["requireResidentKey"], true);
  // A user without credentials gets no list at all, not an empty one.
  EXPECT_FALSE(pk.contains("excludeCredentials"));
  EXPECT_EQ(Base64URLDecode(pk["challenge"].get<std::string>())->size(), 32u);
  // The session keeps the challenge as the same text the browser receives, so the two can be
  // compared without decoding.
  EXPECT_EQ(begun->session.challenge, pk["challenge"]);
  EXPECT_EQ(begun->session.user_id, kHandle);

  auto login = BeginDiscoverableLogin(localRP());
  ASSERT_TRUE(login);
  const auto lk = nlohmann::json::parse(login->options_json)["publicKey"];
  EXPECT_EQ(lk["rpId"], "localhost");
  // No list and no user in the session: the server does not know yet who logs in, and the
  // authenticator picks the passkey.
  EXPECT_FALSE(lk.contains("allowCredentials"));
  // Each begin call draws its own challenge; a shared one would let an answer fit a second
  // ceremony.
  EXPECT_NE(lk["challenge"], pk["challenge"]);
  EXPECT_FALSE(login->session.user_id);
}

TEST(WebAuthnOptions, CeremonyRecordKeepsItsKeys) {
  auto begun = BeginRegistration(localRP(), User{kHandle, "anna", "anna", {}});
  ASSERT_TRUE(begun);
  const auto j = nlohmann::json::parse(SessionToJSON(begun->session));
  // The same eight bytes as in the options, but in the other Base64 form, so the two texts cannot
  // be swapped.
  EXPECT_EQ(j["user_id"], "AAAAAAAAAAE=");  // standard Base64 with padding
  EXPECT_EQ(j["rpId"], "localhost");
  EXPECT_EQ(j["credParams"].size(), 10u);
  EXPECT_FALSE(j.contains("allowed_credentials"));
  auto back = SessionFromJSON(j.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->challenge, begun->session.challenge);
  // Back to raw bytes: the round trip undoes the Base64 and returns the handle itself.
  EXPECT_EQ(back->user_id, kHandle);
  auto login = BeginDiscoverableLogin(localRP());
  // The key is there with the value null, which is how a stored login differs from a stored
  // registration.
  EXPECT_TRUE(nlohmann::json::parse(SessionToJSON(login->session))["user_id"].is_null());
}

// Each test starts from a session begun for anna and a body that would pass, then changes one
// thing.
class WebAuthnRegistration : public ::testing::Test {
 protected:
  // Always checks against session_, so a changed challenge in `c` stands against the one that was
  // really issued.
  Result<Credential> finish(const Ceremony& c, const User& user) {
    return FinishRegistration(localRP(), user, session_, auth_.registrationBody(c));
  }
  // The challenge is the one field without a usable default; ID, origin and flags already fit
  // localRP.
  Ceremony ceremony() const {
    Ceremony c;
    c.challenge = session_.challenge;
    return c;
  }
  void SetUp() override { session_ = BeginRegistration(localRP(), user_)->session; }

  User user_{kHandle, "anna", "anna", {}};
  SessionData session_;
  SoftAuthenticator auth_;
};

TEST_F(WebAuthnRegistration, AcceptsAFreshCredential) {
  auto cred = finish(ceremony(), user_);
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->id, auth_.id());
  EXPECT_EQ(cred->attestation_format, "none");
  EXPECT_EQ(cred->public_key_algorithm, kES256);
  EXPECT_EQ(cred->transport, std::vector<std::string>{"internal"});
  // Comes from the default flags 0x05, which include UV (0x04).
  EXPECT_TRUE(cred->user_verified);
}

TEST_F(WebAuthnRegistration, RefusesEachBrokenRule) {
  // Each row bends one field, and the error text proves that the matching rule refused it. Flags
  // 0x04 are UV without UP, so nobody was present. Flags 0x15 are UP, UV and BS (0x10) without BE
  // (0x08): a credential that claims a backup but may not have one. The origin with a suffix shows
  // that origins are compared whole, not by their beginning.
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*bend)(Ceremony&);
    const char* error;
  } cases[] = {
      {"cross-origin call", [](Ceremony& c) { c.extra_client_data = ",\"crossOrigin\":true"; }, "fremdem Origin"},
      {"assertion type", [](Ceremony& c) { c.type = "webauthn.get"; }, "Typ muss"},
      {"other origin", [](Ceremony& c) { c.origin = "http://localhost:9090"; }, "Origin nicht erlaubt"},
      {"origin prefix", [](Ceremony& c) { c.origin = "http://localhost:8080.evil"; }, "Origin nicht erlaubt"},
      {"other challenge", [](Ceremony& c) { c.challenge = "AAAA"; }, "Challenge"},
      {"other rp id", [](Ceremony& c) { c.rp_id = "evil.example"; }, "rpIdHash"},
      {"no user presence", [](Ceremony& c) { c.flags = 0x04; }, "nicht anwesend"},
      {"backup state without eligibility", [](Ceremony& c) { c.flags = 0x15; }, "Backup-Status"},
      {"unknown format", [](Ceremony& c) { c.format = "tpm"; }, "\"tpm\" wird nicht unterstützt"},
      {"token binding present",
       [](Ceremony& c) { c.extra_client_data = ",\"tokenBinding\":{\"status\":\"present\",\"id\":\"x\"}"; },
       "Token Binding"},
  };
  for (const Case& c : cases) {
    // A new copy for each row, so one bend does not carry over into the next.
    Ceremony bent = ceremony();
    c.bend(bent);
    auto cred = finish(bent, user_);
    ASSERT_FALSE(cred) << c.what;
    EXPECT_THAT(cred.error().Message(), HasSubstr(c.error)) << c.what;
  }
}

TEST_F(WebAuthnRegistration, RefusesTheCeremonyOfAnotherUser) {
  // Differs from kHandle in the last byte alone. The body itself is valid, so the only thing wrong
  // is the user it is finished for.
  User other{std::string("\0\0\0\0\0\0\0\2", 8), "bert", "bert", {}};
  auto cred = finish(ceremony(), other);
  ASSERT_FALSE(cred);
  EXPECT_THAT(cred.error().Message(), HasSubstr("anderen Benutzer"));
}

TEST_F(WebAuthnRegistration, RefusesBodiesThatAreNotAnAttestation) {
  // In order: no JSON, no object, no members, no response, an id that differs from rawId ("AA" is
  // the byte 00, "AQ" the byte 01), and a single character, which holds 6 bits and so cannot be a
  // byte.
  for (std::string body : {std::string("not json"), std::string("[]"), std::string("{}"),
                           std::string(R"({"id":"AA","rawId":"AA","type":"public-key"})"),
                           std::string(R"({"id":"AA","rawId":"AQ","type":"public-key","response":{}})"),
                           std::string(R"({"id":"A","rawId":"A","type":"public-key","response":{}})")}) {
    EXPECT_FALSE(FinishRegistration(localRP(), user_, session_, body)) << body;
  }
}

// Hand-made binary input: each case must be refused with an error, never read past its end.
TEST(WebAuthnBinary, AuthenticatorDataBounds) {
  // Fills the place of the rpIdHash. The parser does not compare it, as the accepted rows show.
  const std::string head(32, 'h');
  // Adds the flags and a counter of 1, which makes the 37 bytes of the fixed part; `rest` is what
  // the flags announce, or fail to.
  auto with = [&](char flags, std::string rest) { return head + flags + std::string("\0\0\0\1", 4) + rest; };
  const std::string aaguid(16, '\0');
  // coseKey returns a copy, so the bytes stay valid after the temporary device is gone.
  const std::string key = SoftAuthenticator().coseKey();
  // Flags 0x41 are UP and AT, 0x81 are UP and ED, 0x01 is UP alone. After the 16 bytes of aaguid
  // come two big-endian bytes of ID length: 04 00 is 1024, one too many, and 03 ff is 1023, the
  // largest accepted. 00 64 promises 100 bytes where five follow. The head 5b with eight ff bytes
  // claims a length near 2^64, which would wrap round if the parser added it to its position
  // before comparing.
  struct Case {
    const char* what;
    std::string data;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"36 bytes", std::string(36, 'x'), "zu kurz"},
      {"AT without credential data", with('\x41', ""), "Credential-Daten zu kurz"},
      {"id of 1024 bytes", with('\x41', aaguid + "\x04" + '\0' + std::string(1024, 'i') + key), "1023"},
      {"id beyond the end", with('\x41', aaguid + '\0' + "\x64" + "short"), "abgeschnitten"},
      {"empty id", with('\x41', aaguid + '\0' + '\0' + key), "leere"},
      {"key with an absurd length", with('\x41', aaguid + '\0' + "\x01" + "i" + "\x5b\xff\xff\xff\xff\xff\xff\xff\xff"), "Länge"},
      {"key cut short", with('\x41', aaguid + '\0' + "\x01" + "i" + key.substr(0, key.size() - 3)), "Datenende"},
      {"trailing byte", with('\x01', "z"), "überzählige"},
      {"extensions flag without map", with('\x81', ""), "Erweiterungen"},
      {"extensions that are no map", with('\x81', std::string("\x01", 1)), "Map"},
      {"id of 1023 bytes", with('\x41', aaguid + "\x03\xff" + std::string(1023, 'i') + key), nullptr},
      {"extensions map", with('\x81', std::string("\xa0", 1)), nullptr},
  };
  for (const Case& c : cases) {
    auto ad = ParseAuthenticatorData(c.data);
    if (c.error == nullptr) {
      EXPECT_TRUE(ad) << c.what << ": " << ad.error().Message();
    } else {
      ASSERT_FALSE(ad) << c.what;
      EXPECT_THAT(ad.error().Message(), HasSubstr(c.error)) << c.what;
    }
  }
}

TEST(WebAuthnBinary, COSEKeysAndMalformedCBOR) {
  const std::string x(32, '\x01');
  // Same layout as coseKey, but with the algorithm, the curve and the coordinates left open to
  // wrong values.
  auto ec2 = [&](std::int64_t alg, std::int64_t crv, std::string px, std::string py) {
    return cborHead(5, 5) + cborInt(1) + cborInt(2) + cborInt(3) + cborInt(alg) + cborInt(-1) +
           cborInt(crv) + cborInt(-2) + cborBytes(px) + cborInt(-3) + cborBytes(py);
  };
  const std::string good = SoftAuthenticator().coseKey();
  // The row "curve of another algorithm" cuts a good key at offset 4, where a5 01 02 03 ends, and
  // puts -35 in place of the one byte for -7. The rest still names P-256, which does not belong to
  // that algorithm. In the array row the head 9a claims 4294967295 items with a single byte behind
  // it, so the count must be checked before memory is reserved. In the nesting row, 100 bytes of
  // 81 are 100 arrays, each inside the last.
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"unknown key type", cborHead(5, 2) + cborInt(1) + cborInt(4) + cborInt(3) + cborInt(-7), "Schlüsseltyp 4"},
      {"curve of another algorithm", good.substr(0, 4) + cborInt(-35) + good.substr(5), "Kurve"},
      {"short coordinate", ec2(-7, 1, std::string(31, '\x01'), x), "falsch lang"},
      {"point off the curve", ec2(-7, 1, x, x), "ungültiger"},
      {"unknown curve", ec2(-7, 9, x, x), "Kurve 9"},
      {"duplicate key", cborHead(5, 3) + cborInt(1) + cborInt(2) + cborInt(1) + cborInt(2) + cborInt(3) + cborInt(-7), "doppelt"},
      {"indefinite map", std::string("\xbf\x01\x02\xff"), "unbestimmte"},
      {"array of 2^32 items", std::string("\x9a\xff\xff\xff\xff\x00", 6), "Länge"},
      {"deep nesting", std::string(100, '\x81') + std::string(1, '\0'), "verschachtelt"},
      {"reserved head", std::string("\x1c"), "Anfangsbyte"},
      {"empty", std::string(), "zu kurz"},
      {"not a map", cborInt(5), "Map"},
      {"trailing bytes", good + std::string(1, '\0'), "überzählige"},
  };
  for (const Case& c : cases) {
    auto alg = ParseCOSEKey(c.data);
    ASSERT_FALSE(alg) << c.what;
    EXPECT_THAT(alg.error().Message(), HasSubstr(c.error)) << c.what;
  }
  // The unchanged key passes, so the refusals above come from the changes. 0 is no match for
  // kES256, so an error fails here too.
  EXPECT_EQ(ParseCOSEKey(good).value_or(0), kES256);
}

class WebAuthnLogin : public ::testing::Test {
 protected:
  // Registers for real, so stored_ holds the public key of auth_ and the counter 0. The session
  // begins afterwards with a challenge of its own.
  void SetUp() override {
    auto reg = BeginRegistration(localRP(), User{kHandle, "anna", "anna", {}});
    Ceremony c;
    c.challenge = reg->session.challenge;
    auto cred = FinishRegistration(localRP(), User{kHandle, "anna", "anna", {}}, reg->session,
                                   auth_.registrationBody(c));
    ASSERT_TRUE(cred) << cred.error().Message();
    stored_ = *cred;
    session_ = BeginDiscoverableLogin(localRP())->session;
  }
  Ceremony ceremony(std::uint32_t count) const {
    Ceremony c;
    c.challenge = session_.challenge;
    c.count = count;
    return c;
  }
  // Answers for the one pair of credential ID and handle and refuses others. It captures `this`
  // and copies stored_ when it is called, so a test may change stored_ first, but the fixture must
  // still exist.
  UserLookup lookupAnna() const {
    return [this](std::string_view raw_id, std::string_view handle) -> Result<User> {
      if (raw_id != auth_.id() || handle != kHandle) return Fail("unbekannt");
      return User{kHandle, "anna", "anna", {stored_}};
    };
  }

  SoftAuthenticator auth_;
  Credential stored_;
  SessionData session_;
};

TEST_F(WebAuthnLogin, DiscoverableLoginFindsTheOwnerAndCountsUp) {
  auto result = FinishDiscoverableLogin(localRP(), lookupAnna(), session_,
                                        auth_.assertionBody(ceremony(3), kHandle));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->user.name, "anna");
  // The stored counter was 0, so 3 has grown and gives no warning.
  EXPECT_EQ(result->credential.sign_count, 3u);
  EXPECT_FALSE(result->credential.clone_warning);
}

// Stored is 7, so 8 alone has grown; 7, 2 and 0 have not. A warning does not refuse the login: the
// result is still a success and carries the counter that was sent, even when it is lower. Acting
// on the warning is left to the caller.
TEST_F(WebAuthnLogin, ACounterThatDoesNotGrowWarnsOfAClone) {
  stored_.sign_count = 7;
  struct Case {
    std::uint32_t sent;
    bool warning;
  } cases[] = {{8, false}, {7, true}, {2, true}, {0, true}};
  for (const Case& c : cases) {
    auto updated = ValidateLogin(localRP(), session_, stored_, auth_.assertionBody(ceremony(c.sent), kHandle));
    ASSERT_TRUE(updated) << updated.error().Message();
    EXPECT_EQ(updated->clone_warning, c.warning) << c.sent;
    EXPECT_EQ(updated->sign_count, c.sent);
  }
}

TEST_F(WebAuthnLogin, RefusesWhatTheAssertionMustNotBe) {
  struct Case {
    const char* what;
    // A function and not a finished string, so the body is made when its row runs; std::function
    // is needed because these lambdas capture.
    std::function<std::string()> body;
    const char* error;
  } cases[] = {
      {"no user handle", [&] { return auth_.assertionBody(ceremony(1), std::nullopt); }, "User-Handle fehlt"},
      {"handle of nobody", [&] { return auth_.assertionBody(ceremony(1), std::string(8, '\x09')); }, "unbekannt"},
      {"backup eligibility changed",
       [&] {
         Ceremony c = ceremony(1);
         // UP, UV and BE. The credential registered with 0x05, so without BE, and that bit may not
         // change later. BS stays clear, so the backup state rule is not the one that refuses.
         c.flags = 0x0d;
         return auth_.assertionBody(c, kHandle);
       },
       "Backup-Berechtigung"},
      {"registration type", [&] {
         Ceremony c = ceremony(1);
         c.type = "webauthn.create";
         return auth_.assertionBody(c, kHandle);
       }, "Typ muss"},
      {"signed by another key", [&] {
         // Same credential ID but a new key: the lookup finds anna's credential, and the signature
         // is the first thing that does not fit.
         SoftAuthenticator other(auth_.id());
         return other.assertionBody(ceremony(1), kHandle);
       }, "Signatur ungültig"},
  };
  for (const Case& c : cases) {
    auto result = FinishDiscoverableLogin(localRP(), lookupAnna(), session_, c.body());
    ASSERT_FALSE(result) << c.what;
    EXPECT_THAT(result.error().Message(), HasSubstr(c.error)) << c.what;
  }
}

}  // namespace
}  // namespace orvex::auth::webauthn
