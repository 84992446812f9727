// Real authenticator responses from the shared fixture folder: every valid one verifies with the
// stated outputs, every negative one is refused for its stated reason. The files are read where
// they lie; nothing of them is kept in the repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/webauthn/webauthn.h"
#include "common/base64.h"

namespace orvex::auth::webauthn {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// ORVEX_SHARED_DIR has to be defined by the build; it is a macro, not an environment variable read
// at run time.
std::filesystem::path fixtureDir() {
  return std::filesystem::path(ORVEX_SHARED_DIR) / "fixtures" / "webauthn";
}

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception. That matters
  // because INSTANTIATE_TEST_SUITE_P calls this while the program starts, before a test could
  // report anything; FolderIsThere reports it later.
  for (const auto& entry : std::filesystem::directory_iterator(fixtureDir(), ec)) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  }
  // Directory order is unspecified, so sorting keeps the order of the tests the same between runs
  // and machines.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened leaves the text empty, and json::parse then throws, which fails the
// calling test.
json load(const std::string& name) {
  std::ifstream in(fixtureDir() / (name + ".json"));
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::string b64url(const json& value) {
  // Bad Base64 is recorded as a failure, but the test goes on with an empty string.
  auto bytes = DecodeBrowserBase64(value.get<std::string>());
  EXPECT_TRUE(bytes) << value;
  return bytes.value_or("");
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char shifted right would give a negative index. The byte
  // 0xa5 becomes "a5".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The fixture's own origin is the only one allowed, so a response made for another origin must be
// refused.
RelyingParty relyingParty(const json& f) {
  auto rp = NewRelyingParty("ORVEX", f["rpId"], {f["origin"].get<std::string>()});
  EXPECT_TRUE(rp) << rp.error().Message();
  return *rp;
}

// `user_id` tells the two ceremonies apart: a registration passes the handle, a login passes
// nullopt because no user is known yet.
SessionData session(const json& f, std::optional<std::string> user_id) {
  SessionData s;
  s.challenge = f["challenge_b64url"];
  s.rp_id = f["rpId"];
  s.user_id = std::move(user_id);
  s.user_verification = "preferred";
  // A moved-from optional still holds a value, so this still sees whether an ID was given.
  if (user_id) s.cred_params.assign(kOfferedAlgorithms.begin(), kOfferedAlgorithms.end());
  return s;
}

// The length is stated because the handle starts with zero bytes; without it the string would end
// at once and be empty.
const std::string kHandle("\0\0\0\0\0\0\0\1", 8);

Result<Credential> registerFixture(const json& f) {
  User user{kHandle, "anna", "anna", {}};
  SessionData s = session(f, kHandle);
  s.cred_params.assign(kOfferedAlgorithms.begin(), kOfferedAlgorithms.end());
  return FinishRegistration(relyingParty(f), user, s, f["response"].dump());
}

// Builds the record a server would have kept from an earlier registration: the ID, the key and the
// counter before this login.
Credential storedFor(const json& f) {
  Credential c;
  c.id = b64url(f["response"]["rawId"]);
  c.public_key = b64url(f["credential_public_key_b64url"]);
  c.sign_count = f["prev_sign_count"].get<std::uint32_t>();
  // The fixtures carry no stored flags; the backup eligibility fixed at registration is the
  // one the assertion reports (see the paired registrations of the synthetic vectors).
  if (f.contains("expected_outputs")) {
    // The flags are hex text; 0x08 is the backup eligibility bit. 0x0d has it (8 + 4 + 1), 0x05
    // does not.
    c.backup_eligible = (std::stoi(f["expected_outputs"]["flags"].get<std::string>(), nullptr, 16) & 0x08) != 0;
  } else {
    // Without expected outputs the flags come from the response itself: they are the byte at
    // offset 32, right after the hash, and the size check keeps shorter data from being read past
    // its end.
    auto ad = b64url(f["response"]["response"]["authenticatorData"]);
    c.backup_eligible = ad.size() > 32 && (static_cast<unsigned char>(ad[32]) & 0x08) != 0;
  }
  return c;
}

Result<Credential> authenticateFixture(const json& f) {
  return ValidateLogin(relyingParty(f), session(f, std::nullopt), storedFor(f), f["response"].dump());
}

std::int64_t algByName(const std::string& name) {
  static const std::map<std::string, std::int64_t> algs = {
      {"ES256", kES256}, {"RS256", kRS256}, {"PS256", kPS256}, {"EdDSA", kEdDSA}};
  // at() throws for a name that is not in the table, so a fixture with a new algorithm fails until
  // the table knows it.
  return algs.at(name);
}

// Our attestation type for the fixture's description ("packed/x5c (...)", "fido-u2f", …).
std::string attestationType(const std::string& described) {
  if (described == "none") return "none";
  if (described.starts_with("packed/self")) return "self";
  // Whatever is neither "none" nor packed self-attestation counts as basic, "packed/x5c" and
  // "fido-u2f" among them.
  return "basic";
}

// The word our error text carries for each stated reason.
std::string reasonWord(const std::string& expect) {
  static const std::vector<std::pair<std::string, std::string>> reasons = {
      {"origin mismatch", "Origin"},
      {"challenge mismatch", "Challenge"},
      {"signature invalid", "Signatur ungültig"},
      {"rpIdHash mismatch", "rpIdHash"},
  };
  for (const auto& [stated, word] : reasons) {
    // The first entry found in the text wins, so the order counts if a description names two
    // reasons.
    if (expect.find(stated) != std::string::npos) return word;
  }
  // A reason the table does not know fails the test, so a new negative fixture cannot pass without
  // a word to check for.
  ADD_FAILURE() << "unknown reason: " << expect;
  return expect;
}

// Without this test an empty folder would go unnoticed, since the parameterised suite would simply
// have no cases.
TEST(WebAuthnFixtures, FolderIsThere) {
  EXPECT_FALSE(fixtureNames().empty()) << fixtureDir();
}

class Fixture : public ::testing::TestWithParam<std::string> {};

TEST_P(Fixture, VerifiesAsStated) {
  const json f = load(GetParam());
  const std::string expect = f["expect"];
  const bool registration = f["kind"] == "registration";
  auto result = registration ? registerFixture(f) : authenticateFixture(f);
  // Negative fixtures leave here, before expected_outputs is read. Checking the word makes sure
  // that the refusal came from the stated check and not from an earlier one.
  if (expect != "valid") {
    ASSERT_FALSE(result) << "accepted: " << GetParam();
    EXPECT_THAT(result.error().Message(), HasSubstr(reasonWord(expect)));
    return;
  }
  ASSERT_TRUE(result) << result.error().Message();
  const json& out = f["expected_outputs"];
  const int flags = std::stoi(out["flags"].get<std::string>(), nullptr, 16);
  // 0x04 is user verification, 0x10 the backup state and 0x08 the backup eligibility. The last is
  // compared for registrations alone: for a login storedFor took it from these same flags, so the
  // comparison would prove nothing.
  EXPECT_EQ(result->user_verified, (flags & 0x04) != 0);
  EXPECT_EQ(result->backup_state, (flags & 0x10) != 0);
  if (registration) {
    EXPECT_EQ(result->attestation_format, out["fmt"]);
    EXPECT_EQ(result->attestation_type, attestationType(out["attestation"]));
    EXPECT_EQ(result->public_key_algorithm, algByName(out["credential_alg"]));
    EXPECT_EQ(result->sign_count, out["sign_count"].get<std::uint32_t>());
    EXPECT_EQ(hex(result->aaguid), out["aaguid"]);
    EXPECT_EQ(Base64URLEncode(result->id), out["credential_id_b64url"]);
    EXPECT_EQ(Base64URLEncode(result->public_key), out["credential_public_key_b64url"]);
    EXPECT_EQ(result->backup_eligible, (flags & 0x08) != 0);
    // The record survives its JSON form unchanged.
    auto again = CredentialFromJSON(CredentialToJSON(*result));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(CredentialToJSON(*again), CredentialToJSON(*result));
  } else {
    EXPECT_EQ(result->sign_count, out["new_sign_count"].get<std::uint32_t>());
    EXPECT_FALSE(result->clone_warning);
  }
}

// The file stem becomes the test name, so fixture files may use only letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Shared, Fixture, ::testing::ValuesIn(fixtureNames()),
                         [](const auto& info) { return info.param; });

// The registrations whose challenge-and-origin fit a second use: the paired synthetic vectors
// (reg_03 then auth_01) make one credential that registers and then logs in.
TEST(WebAuthnFixtures, RegisteredCredentialVerifiesItsAssertion) {
  const json reg = load("reg_03_packed_self_es256_spec");
  const json auth = load("auth_01_es256_spec_packed_self");
  auto cred = registerFixture(reg);
  ASSERT_TRUE(cred) << cred.error().Message();
  // The credential goes in just as registration returned it, not through storedFor, so this shows
  // that the output of one step fits the input of the next.
  auto updated = ValidateLogin(relyingParty(auth), session(auth, std::nullopt), *cred,
                               auth["response"].dump());
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_FALSE(updated->backup_state);  // BS cleared since registration
}

}  // namespace
}  // namespace orvex::auth::webauthn
