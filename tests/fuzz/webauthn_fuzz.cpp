// libFuzzer target over everything the relying party parses from a browser: attestation
// objects, authenticator data, COSE keys, the stored JSON records and whole ceremony answers.
// The first byte picks the parser, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/webauthn/webauthn.h"

namespace wa = orvex::auth::webauthn;

namespace {

const wa::RelyingParty& relyingParty() {
  static const wa::RelyingParty rp = *wa::NewRelyingParty("ORVEX", "localhost", {"http://localhost:5000"});
  return rp;
}

wa::SessionData session(bool registration) {
  wa::SessionData s;
  s.challenge = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  s.rp_id = "localhost";
  if (registration) {
    s.user_id = std::string(8, '\1');
    s.cred_params.assign(wa::kOfferedAlgorithms.begin(), wa::kOfferedAlgorithms.end());
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)wa::VerifyAttestationObject(input, std::string(32, 'c'));
      break;
    case 1:
      (void)wa::ParseAuthenticatorData(input);
      break;
    case 2:
      (void)wa::VerifyWithCOSEKey(input, "signed data", input.substr(0, 72));
      break;
    case 3:
      (void)wa::CredentialFromJSON(input);
      (void)wa::SessionFromJSON(input);
      break;
    default: {
      const wa::User user{std::string(8, '\1'), "anna", "anna", {}};
      (void)wa::FinishRegistration(relyingParty(), user, session(true), input);
      auto lookup = [](std::string_view, std::string_view) -> orvex::Result<wa::User> {
        return orvex::Fail("unbekannt");
      };
      (void)wa::FinishDiscoverableLogin(relyingParty(), lookup, session(false), input);
      break;
    }
  }
  return 0;
}
