#pragma once
// Our WebAuthn relying party over OpenSSL and our own CBOR reader: the creation and assertion
// options, the checks of clientDataJSON, the authenticator data, COSE public keys, the
// attestation formats "none", "packed" and "fido-u2f", and the assertion signature with its
// counter. It knows nothing of HTTP or the database: callers hand in the browser's JSON and
// keep the ceremony and credential records (as JSON) wherever they like.
//
// Every parser here reads outside input: each length is checked against the bytes that are
// really there before it is used, and CBOR is checked for well-formedness, nesting depth and
// plausible lengths before anything is built from it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvex::auth::webauthn {

inline constexpr std::size_t kChallengeBytes = 32;
inline constexpr int kTimeoutMillis = 300000;
// Longer credential ids are refused (the limit browsers and authenticators keep to).
inline constexpr std::size_t kMaxCredentialIDBytes = 1023;

// COSE algorithm ids, and the ones registration offers, in order of preference.
inline constexpr std::int64_t kES256 = -7, kES384 = -35, kES512 = -36, kRS256 = -257,
                              kRS384 = -258, kRS512 = -259, kPS256 = -37, kPS384 = -38,
                              kPS512 = -39, kEdDSA = -8;
inline constexpr std::array<std::int64_t, 10> kOfferedAlgorithms = {
    kES256, kES384, kES512, kRS256, kRS384, kRS512, kPS256, kPS384, kPS512, kEdDSA};

// The relying party of one ceremony step.
struct RelyingParty {
  std::string display_name;
  std::string id;                    // a domain string, e.g. "autohaus.example"
  std::vector<std::string> origins;  // exact origins clientDataJSON may name
};
// Fails without any origin, or when `id` is not a valid domain (IP literals included).
Result<RelyingParty> NewRelyingParty(std::string display_name, std::string id,
                                     std::vector<std::string> origins);

// Authenticator data flags.
struct Flags {
  bool user_present = false;     // UP
  bool user_verified = false;    // UV
  bool backup_eligible = false;  // BE
  bool backup_state = false;     // BS
  bool attested = false;         // AT: attested credential data follows
  bool extensions = false;       // ED: an extensions map follows
};

struct AttestedCredential {
  std::string aaguid;         // 16 bytes
  std::string id;             // raw credential id, at most kMaxCredentialIDBytes
  std::string public_key;     // the COSE key, exactly its CBOR bytes
};

struct AuthenticatorData {
  std::string rp_id_hash;  // 32 bytes
  Flags flags;
  std::uint32_t sign_count = 0;
  std::optional<AttestedCredential> attested;
};
// Parses the binary authenticator data; nothing may follow the parts its flags announce.
Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw);

// Checks a COSE key (EC2 P-256/P-384/P-521, RSA, OKP Ed25519) and returns its algorithm.
Result<std::int64_t> ParseCOSEKey(std::string_view cose);
// Verifies `signature` over `data` with a COSE key in the key's own algorithm.
Status VerifyWithCOSEKey(std::string_view cose, std::string_view data, std::string_view signature);

// A verified attestation object.
struct Attestation {
  std::string format;           // "none", "packed", "fido-u2f"
  std::string type;             // "none", "self", "basic"
  std::string raw_auth_data;
  AuthenticatorData auth_data;  // with attested credential data
  std::int64_t algorithm = 0;   // of the credential public key
};
// Parses an attestation object and verifies its statement over authData and
// `client_data_hash`. Certificate chains are not evaluated against trust anchors.
Result<Attestation> VerifyAttestationObject(std::string_view raw, std::string_view client_data_hash);

// The stored credential record.
struct Credential {
  std::string id;          // raw credential id
  std::string public_key;  // COSE form
  std::string attestation_type;
  std::string attestation_format;
  std::vector<std::string> transport;
  bool user_present = false, user_verified = false, backup_eligible = false,
       backup_state = false;
  std::string aaguid;
  std::uint32_t sign_count = 0;
  bool clone_warning = false;
  std::string attachment;
  std::string client_data_json, client_data_hash, authenticator_data, attestation_object;
  std::int64_t public_key_algorithm = 0;
};
std::string CredentialToJSON(const Credential& c);
Result<Credential> CredentialFromJSON(std::string_view json);

// The ceremony record kept between a begin and its finish step.
struct SessionData {
  std::string challenge;                 // URL-safe Base64 without padding
  std::string rp_id;
  std::optional<std::string> user_id;    // user handle bytes; none for a login
  std::string user_verification;         // "required" makes UV mandatory
  std::vector<std::int64_t> cred_params; // offered algorithms (registration only)
};
std::string SessionToJSON(const SessionData& s);
Result<SessionData> SessionFromJSON(std::string_view json);

// The user taking part in a ceremony.
struct User {
  std::string id;  // user handle
  std::string name;
  std::string display_name;
  std::vector<Credential> credentials;
};

struct Begun {
  std::string options_json;  // {"publicKey": {...}} for the browser
  SessionData session;
};

// Creation options requiring a resident key; no exclusion list.
Result<Begun> BeginRegistration(const RelyingParty& rp, const User& user);
// Verifies the browser's attestation JSON against the ceremony and returns the new record.
Result<Credential> FinishRegistration(const RelyingParty& rp, const User& user,
                                      const SessionData& session, std::string_view body);

// Assertion options of a discoverable login (no user, no allowed credentials).
Result<Begun> BeginDiscoverableLogin(const RelyingParty& rp);
// Maps (raw credential id, user handle) to the owner; its error ends the login.
using UserLookup = std::function<Result<User>(std::string_view raw_id, std::string_view handle)>;
struct LoginResult {
  User user;
  Credential credential;  // sign count, flags and clone warning updated
};
// Verifies the browser's assertion JSON; the user handle is required.
Result<LoginResult> FinishDiscoverableLogin(const RelyingParty& rp, const UserLookup& lookup,
                                            const SessionData& session, std::string_view body);
// Verifies an assertion JSON for one known credential; returns the updated record.
Result<Credential> ValidateLogin(const RelyingParty& rp, const SessionData& session,
                                 const Credential& stored, std::string_view body);

// Base64url as browsers send it: with or without "=" padding.
Result<std::string> DecodeBrowserBase64(std::string_view text);

}  // namespace orvex::auth::webauthn
