// The two ceremonies: options for the browser, the checks of the browser's answer
// (clientDataJSON, authenticator data, attestation or assertion signature) and the JSON forms
// of the ceremony and credential records.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "auth/webauthn/internal.h"
#include "auth/webauthn/webauthn.h"
#include "common/base64.h"

namespace orvex::auth::webauthn {
namespace {

using json = nlohmann::ordered_json;

// Browsers cannot use IP literals as relying-party ids, so only host names count.
bool validDomain(std::string_view id) {
  if (id.empty() || id.size() > 253) return false;
  std::string_view last;
  // Takes one label per round and cuts it off together with its dot. "example.com." leaves an
  // empty rest after the second dot, so the empty label is refused; "a..b" fails the same way. A
  // single label such as "localhost" passes.
  while (true) {
    const std::size_t dot = id.find('.');
    const std::string_view label = id.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    id.remove_prefix(dot + 1);
  }
  // A purely numeric last label makes the id an IPv4 address.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The encoded text is what goes into both the browser options and the session, so the two hold the
// same string.
Result<std::string> randomChallenge() {
  std::string bytes(kChallengeBytes, '\0');
  // OpenSSL's generator is seeded from the operating system's source.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    return Fail("Zufallszahlen nicht verfügbar");
  }
  return Base64URLEncode(bytes);
}

Result<json> parseJSON(std::string_view text, std::string_view what) {
  // With the last argument false the parser reports bad input as a discarded value instead of
  // throwing. Arrays, strings and other non-object values are refused as well, so callers can look
  // up members straight away.
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return Fail(Errorf("{}: kein gültiges JSON-Objekt", what));
  }
  return value;
}

// A text member; absent or of another type fails.
Result<std::string> textMember(const json& object, const char* key, std::string_view what) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return Fail(Errorf("{}: \"{}\" fehlt", what, key));
  }
  return it->get<std::string>();
}

// Keeps two failures apart in the message: the member is missing or no string, or its text does
// not decode.
Result<std::string> binaryMember(const json& object, const char* key, std::string_view what) {
  ORVEX_ASSIGN_OR_RETURN(text, textMember(object, key, what));
  auto bytes = DecodeBrowserBase64(text);
  if (!bytes) return Fail(Errorf("{}: \"{}\" ist kein Base64url", what, key));
  return std::move(*bytes);
}

// The parts common to both answers of the browser.
struct BrowserAnswer {
  std::string raw_id;
  json response;
  json top;
};

// Checks the outer envelope shared by registration and login before either looks into "response".
// The result carries the decoded credential id, the response object and the remaining top-level
// members.
Result<BrowserAnswer> parseAnswer(std::string_view body) {
  constexpr std::string_view what = "Antwort des Browsers";
  ORVEX_ASSIGN_OR_RETURN(top, parseJSON(body, what));
  ORVEX_ASSIGN_OR_RETURN(type, textMember(top, "type", what));
  if (type != "public-key") return Fail("Antwort des Browsers: Typ muss \"public-key\" sein");
  ORVEX_ASSIGN_OR_RETURN(id, binaryMember(top, "id", what));
  ORVEX_ASSIGN_OR_RETURN(raw_id, binaryMember(top, "rawId", what));
  // Compared as decoded bytes, so a padded id and an unpadded rawId still count as equal.
  if (raw_id.empty() || id != raw_id) return Fail("Antwort des Browsers: id und rawId weichen ab");
  // The message spells the limit out as a number, so it has to be changed along with the constant.
  if (raw_id.size() > kMaxCredentialIDBytes) {
    return Fail("Antwort des Browsers: Credential-ID länger als 1023 Bytes");
  }
  auto it = top.find("response");
  if (it == top.end() || !it->is_object()) return Fail("Antwort des Browsers: \"response\" fehlt");
  // Moved, never copied: copying a value walks it recursively, however deep the sender nested it.
  BrowserAnswer answer;
  answer.raw_id = std::move(raw_id);
  // The iterator refers to top, so response must be taken out before top itself is moved. What
  // stays behind in top under "response" is null; later code reads the response field instead.
  answer.response = std::move(*it);
  answer.top = std::move(top);
  return answer;
}

// Decodes both sides first, because the browser may pad where the session text does not: "AQ=="
// and "AQ" are the same challenge. An empty expected value never matches, so a session without a
// challenge cannot be answered.
bool sameChallenge(std::string_view sent, std::string_view expected) {
  auto a = DecodeBrowserBase64(sent);
  auto b = DecodeBrowserBase64(expected);
  return a && b && !b->empty() && *a == *b;
}

// The client data checks of both ceremonies: type, challenge, origin, no cross-origin call,
// no token binding we could not have seen.
Status checkClientData(std::string_view raw, std::string_view type, const SessionData& session,
                       const RelyingParty& rp) {
  constexpr std::string_view what = "clientDataJSON";
  // raw is the decoded member, byte for byte. It is parsed here only for checking; the hash and
  // signature steps work on the same bytes, not on this parsed form.
  ORVEX_ASSIGN_OR_RETURN(data, parseJSON(raw, what));
  ORVEX_ASSIGN_OR_RETURN(sent_type, textMember(data, "type", what));
  // The type ties the answer to its ceremony: "webauthn.create" for a registration, "webauthn.get"
  // for a login. Without it an answer to one could be offered to the other.
  if (sent_type != type) return Fail(Errorf("clientDataJSON: Typ muss \"{}\" sein", type));
  ORVEX_ASSIGN_OR_RETURN(challenge, textMember(data, "challenge", what));
  if (!sameChallenge(challenge, session.challenge)) {
    return Fail("clientDataJSON: Challenge stimmt nicht überein");
  }
  ORVEX_ASSIGN_OR_RETURN(origin, textMember(data, "origin", what));
  if (std::find(rp.origins.begin(), rp.origins.end(), origin) == rp.origins.end()) {
    return Fail("clientDataJSON: Origin nicht erlaubt");
  }
  if (auto it = data.find("crossOrigin"); it != data.end() && it->is_boolean() && it->get<bool>()) {
    return Fail("clientDataJSON: Aufruf aus fremdem Origin nicht erlaubt");
  }
  if (auto it = data.find("tokenBinding"); it != data.end() && it->is_object()) {
    auto status = it->find("status");
    // Only "present" is refused, since it claims a binding was used on the connection. Other
    // values, such as "supported", pass.
    if (status != it->end() && *status == "present") {
      return Fail("clientDataJSON: Token Binding wird nicht unterstützt");
    }
  }
  return {};
}

// The flag rules both ceremonies share.
Status checkFlags(const Flags& flags, const SessionData& session) {
  if (!flags.user_present) return Fail("Authenticator-Daten: Benutzer nicht anwesend");
  // Both Begin functions ask for "preferred", and under that setting an unverified user is
  // accepted and merely recorded. The rule takes effect for a session whose record says
  // "required".
  if (session.user_verification == "required" && !flags.user_verified) {
    return Fail("Authenticator-Daten: Benutzer nicht verifiziert");
  }
  if (flags.backup_state && !flags.backup_eligible) {
    return Fail("Authenticator-Daten: Backup-Status ohne Backup-Berechtigung");
  }
  return {};
}

Status checkRelyingParty(const AuthenticatorData& ad, const SessionData& session,
                         const RelyingParty& rp) {
  // The session must have been opened for the relying party now in use, so changing the configured
  // id between begin and finish fails the ceremony.
  if (session.rp_id != rp.id) return Fail("Relying-Party-ID der Sitzung weicht ab");
  const std::string expected = internal::sha256(rp.id);
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // buffers.
  if (ad.rp_id_hash.size() != expected.size() ||
      CRYPTO_memcmp(ad.rp_id_hash.data(), expected.data(), expected.size()) != 0) {
    return Fail("Authenticator-Daten: rpIdHash stimmt nicht überein");
  }
  return {};
}

// Looks in the response first and then at the top level. The first array found wins, even an empty
// one, and entries that are not text are skipped. Having no list is no error.
std::vector<std::string> transports(const BrowserAnswer& answer) {
  std::vector<std::string> out;
  for (const json* holder : {&answer.response, &answer.top}) {
    auto it = holder->find("transports");
    if (it == holder->end() || !it->is_array()) continue;
    for (const json& t : *it) {
      if (t.is_string()) out.push_back(t.get<std::string>());
    }
    break;
  }
  return out;
}

// Stored records use standard Base64, while data exchanged with the browser is Base64url.
// bytesFrom is the counterpart for reading; mixing up the two alphabets would break existing
// records.
json bytesJSON(std::string_view bytes) { return Base64Encode(bytes); }

Result<std::string> bytesFrom(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return Fail(Errorf("\"{}\" fehlt", key));
  return Base64Decode(it->get<std::string>());
}

// The lenient reader for stored records: absent or of another type counts as false. textFrom does
// the same with an empty string, whereas textMember above fails.
bool boolFrom(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string textFrom(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Accepts padded and unpadded text by removing up to two trailing signs before decoding. "AQ=="
// has length 4 and becomes "AQ"; "AQ=" has length 3 and fails, as padded text must come in groups
// of four.
Result<std::string> DecodeBrowserBase64(std::string_view text) {
  if (!text.empty() && text.back() == '=') {
    if (text.size() % 4 != 0) return Fail("Base64url: falsche Auffüllung");
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  return Base64URLDecode(text);
}

// Origins are taken over as given and later compared text for text in checkClientData, so they
// must be written just as a browser reports them. The id is a bare host name, without scheme or
// port.
Result<RelyingParty> NewRelyingParty(std::string display_name, std::string id,
                                     std::vector<std::string> origins) {
  if (origins.empty()) return Fail("Relying Party: mindestens ein erlaubter Origin ist nötig");
  if (!validDomain(id)) {
    return Fail(Errorf("Relying Party: \"{}\" ist kein gültiger Domainname", id));
  }
  return RelyingParty{std::move(display_name), std::move(id), std::move(origins)};
}

// Raw bytes go through Base64 because JSON strings have to be valid UTF-8 and dump() throws
// otherwise. The member names are the storage format that CredentialFromJSON reads back, so a
// renamed member has to change in both places and would orphan records already written.
std::string CredentialToJSON(const Credential& c) {
  json j;
  j["id"] = bytesJSON(c.id);
  j["publicKey"] = bytesJSON(c.public_key);
  j["attestationType"] = c.attestation_type;
  j["attestationFormat"] = c.attestation_format;
  j["transport"] = c.transport;
  j["flags"] = {{"userPresent", c.user_present},
                {"userVerified", c.user_verified},
                {"backupEligible", c.backup_eligible},
                {"backupState", c.backup_state}};
  j["authenticator"] = {{"AAGUID", bytesJSON(c.aaguid)},
                        {"signCount", c.sign_count},
                        {"cloneWarning", c.clone_warning},
                        {"attachment", c.attachment}};
  j["attestation"] = {{"clientDataJSON", bytesJSON(c.client_data_json)},
                      {"clientDataHash", bytesJSON(c.client_data_hash)},
                      {"authenticatorData", bytesJSON(c.authenticator_data)},
                      {"publicKeyAlgorithm", c.public_key_algorithm},
                      {"object", bytesJSON(c.attestation_object)}};
  return j.dump();
}

// Without id and publicKey a record is useless for a login, so those two are mandatory. Most of
// the others fall back to empty or false when absent.
Result<Credential> CredentialFromJSON(std::string_view text) {
  auto parsed = parseJSON(text, "Passkey-Datensatz");
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  Credential c;
  auto bad = [](const Error& e) { return Fail(Wrap("Passkey-Datensatz", e)); };
  auto id = bytesFrom(j, "id");
  if (!id) return bad(id.error());
  auto key = bytesFrom(j, "publicKey");
  if (!key) return bad(key.error());
  c.id = std::move(*id);
  c.public_key = std::move(*key);
  c.attestation_type = textFrom(j, "attestationType");
  c.attestation_format = textFrom(j, "attestationFormat");
  if (auto it = j.find("transport"); it != j.end() && it->is_array()) {
    for (const json& t : *it) {
      if (t.is_string()) c.transport.push_back(t.get<std::string>());
    }
  }
  // A missing group becomes an empty object and its fields take their fallbacks. A group that is
  // present with another type, null included, comes back as it is and fails the check below.
  const json flags = j.value("flags", json::object());
  const json authenticator = j.value("authenticator", json::object());
  const json attestation = j.value("attestation", json::object());
  if (!flags.is_object() || !authenticator.is_object() || !attestation.is_object()) {
    return Fail("Passkey-Datensatz: Aufbau ungültig");
  }
  c.user_present = boolFrom(flags, "userPresent");
  c.user_verified = boolFrom(flags, "userVerified");
  c.backup_eligible = boolFrom(flags, "backupEligible");
  c.backup_state = boolFrom(flags, "backupState");
  // Undecodable bytes in this and the attestation fields become empty instead of failing the
  // record; the login checks in verifyAssertion do not use them.
  c.aaguid = bytesFrom(authenticator, "AAGUID").value_or("");
  if (auto it = authenticator.find("signCount"); it != authenticator.end()) {
    // The counter is a 32-bit unsigned number: 4294967295 is accepted, 4294967296 and -1 are not.
    // It is strict where its neighbours are lenient because a wrong counter would distort the
    // clone check at the next login.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xffffffffULL) {
      return Fail("Passkey-Datensatz: signCount ungültig");
    }
    c.sign_count = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  c.clone_warning = boolFrom(authenticator, "cloneWarning");
  c.attachment = textFrom(authenticator, "attachment");
  c.client_data_json = bytesFrom(attestation, "clientDataJSON").value_or("");
  c.client_data_hash = bytesFrom(attestation, "clientDataHash").value_or("");
  c.authenticator_data = bytesFrom(attestation, "authenticatorData").value_or("");
  c.attestation_object = bytesFrom(attestation, "object").value_or("");
  if (auto it = attestation.find("publicKeyAlgorithm"); it != attestation.end() && it->is_number_integer()) {
    c.public_key_algorithm = it->get<std::int64_t>();
  }
  return c;
}

std::string SessionToJSON(const SessionData& s) {
  json j;
  j["challenge"] = s.challenge;
  j["rpId"] = s.rp_id;
  // null marks a login session, where the user is not known yet; FinishRegistration refuses such a
  // session.
  j["user_id"] = s.user_id ? json(Base64Encode(*s.user_id)) : json(nullptr);
  // The ceremony's lifetime is kept by the caller's store; this record carries none.
  j["expires"] = "0001-01-01T00:00:00Z";
  j["userVerification"] = s.user_verification;
  // Only registration sessions carry this list, so a login record leaves the member out.
  if (!s.cred_params.empty()) {
    json params = json::array();
    for (std::int64_t alg : s.cred_params) params.push_back({{"type", "public-key"}, {"alg", alg}});
    j["credParams"] = std::move(params);
  }
  return j.dump();
}

// Reads what SessionToJSON wrote, except "expires", which is ignored. A missing rpId is not
// reported here: it stays empty and fails later in checkRelyingParty, because NewRelyingParty
// accepts no empty id.
Result<SessionData> SessionFromJSON(std::string_view text) {
  ORVEX_ASSIGN_OR_RETURN(j, parseJSON(text, "WebAuthn-Sitzung"));
  SessionData s;
  s.challenge = textFrom(j, "challenge");
  s.rp_id = textFrom(j, "rpId");
  if (s.challenge.empty()) return Fail("WebAuthn-Sitzung: Challenge fehlt");
  if (auto it = j.find("user_id"); it != j.end() && it->is_string()) {
    auto handle = Base64Decode(it->get<std::string>());
    // A damaged handle must fail here; dropping it would turn a registration session into one
    // without a user.
    if (!handle) return Fail(Wrap("WebAuthn-Sitzung: user_id", handle.error()));
    s.user_id = std::move(*handle);
  }
  s.user_verification = textFrom(j, "userVerification");
  if (auto it = j.find("credParams"); it != j.end() && it->is_array()) {
    for (const json& p : *it) {
      // Entries without an integer "alg" are skipped, and "type" is not looked at.
      if (p.is_object() && p.contains("alg") && p["alg"].is_number_integer()) {
        s.cred_params.push_back(p["alg"].get<std::int64_t>());
      }
    }
  }
  return s;
}

// Produces two halves that belong together: options for the browser and the session the caller
// must keep and pass to FinishRegistration. Both hold the same challenge.
Result<Begun> BeginRegistration(const RelyingParty& rp, const User& user) {
  ORVEX_ASSIGN_OR_RETURN(challenge, randomChallenge());
  SessionData session;
  session.challenge = challenge;
  session.rp_id = rp.id;
  session.user_id = user.id;
  // checkFlags reads this copy and not the options, so it must say the same as "userVerification"
  // below.
  session.user_verification = "preferred";
  session.cred_params.assign(kOfferedAlgorithms.begin(), kOfferedAlgorithms.end());

  json params = json::array();
  // Browsers read this list as an order of preference, so the order of kOfferedAlgorithms matters
  // as well as its contents.
  for (std::int64_t alg : kOfferedAlgorithms) params.push_back({{"type", "public-key"}, {"alg", alg}});
  json options;
  options["rp"] = {{"name", rp.display_name}, {"id", rp.id}};
  // The id given here is stored with the passkey and comes back at login as "userHandle", which
  // FinishDiscoverableLogin compares with user.id.
  options["user"] = {{"name", user.name}, {"displayName", user.display_name},
                     {"id", Base64URLEncode(user.id)}};
  options["challenge"] = challenge;
  options["pubKeyCredParams"] = std::move(params);
  options["timeout"] = kTimeoutMillis;
  // Login starts without a user name, so the passkey has to be discoverable on the authenticator.
  // requireResidentKey says the same to browsers that do not know residentKey.
  options["authenticatorSelection"] = {{"requireResidentKey", true},
                                       {"residentKey", "required"},
                                       {"userVerification", "preferred"}};
  return Begun{json{{"publicKey", std::move(options)}}.dump(), std::move(session)};
}

// Each check must pass before a record is built. Nothing is stored here; the caller receives the
// new credential and has to save it.
Result<Credential> FinishRegistration(const RelyingParty& rp, const User& user,
                                      const SessionData& session, std::string_view body) {
  // Binds the answer to the user who began the registration. An unset user_id, as in a login
  // session, is refused too.
  if (!session.user_id || *session.user_id != user.id) {
    return Fail("WebAuthn-Sitzung gehört zu einem anderen Benutzer");
  }
  ORVEX_ASSIGN_OR_RETURN(answer, parseAnswer(body));
  ORVEX_ASSIGN_OR_RETURN(client_data, binaryMember(answer.response, "clientDataJSON", "Antwort des Browsers"));
  ORVEX_ASSIGN_OR_RETURN(object, binaryMember(answer.response, "attestationObject", "Antwort des Browsers"));
  ORVEX_TRY(checkClientData(client_data, "webauthn.create", session, rp));
  // Hashes the exact bytes the browser sent. Serialising the parsed JSON again could change
  // spacing or member order and so give another hash than the one the authenticator signed.
  const std::string client_data_hash = internal::sha256(client_data);
  ORVEX_ASSIGN_OR_RETURN(att, VerifyAttestationObject(object, client_data_hash));
  ORVEX_TRY(checkRelyingParty(att.auth_data, session, rp));
  ORVEX_TRY(checkFlags(att.auth_data.flags, session));
  // The browser was told which algorithms are acceptable, but its answer still has to be held to
  // them. A session without a list sets no limit.
  if (!session.cred_params.empty() &&
      std::find(session.cred_params.begin(), session.cred_params.end(), att.algorithm) ==
          session.cred_params.end()) {
    return Fail("Schlüsselalgorithmus wurde nicht angeboten");
  }
  // The dereference needs VerifyAttestationObject to succeed only when attested credential data is
  // present. The reference points into att, which must stay alive and unmoved while the record is
  // filled.
  const AttestedCredential& attested = *att.auth_data.attested;
  // rawId comes from the surrounding JSON, the other id from the authenticator data. Both must
  // name the same credential, since later logins are matched by id.
  if (attested.id != answer.raw_id) return Fail("Credential-ID weicht von rawId ab");

  Credential c;
  c.id = attested.id;
  c.public_key = attested.public_key;
  c.attestation_type = att.type;
  c.attestation_format = att.format;
  c.transport = transports(answer);
  c.user_present = att.auth_data.flags.user_present;
  c.user_verified = att.auth_data.flags.user_verified;
  c.backup_eligible = att.auth_data.flags.backup_eligible;
  c.backup_state = att.auth_data.flags.backup_state;
  c.aaguid = attested.aaguid;
  c.sign_count = att.auth_data.sign_count;
  // A hint from the browser outside the signed data; it is kept for information and stays empty
  // when not sent.
  c.attachment = textFrom(answer.top, "authenticatorAttachment");
  c.client_data_json = std::move(client_data);
  c.client_data_hash = client_data_hash;
  c.authenticator_data = att.raw_auth_data;
  c.attestation_object = std::move(object);
  c.public_key_algorithm = att.algorithm;
  return c;
}

// Sends no list of allowed credentials, so the browser can offer any discoverable passkey it has
// for rpId. The session carries no user_id: who is logging in emerges only from the answer.
Result<Begun> BeginDiscoverableLogin(const RelyingParty& rp) {
  ORVEX_ASSIGN_OR_RETURN(challenge, randomChallenge());
  SessionData session;
  session.challenge = challenge;
  session.rp_id = rp.id;
  session.user_verification = "preferred";
  json options;
  options["challenge"] = challenge;
  options["timeout"] = kTimeoutMillis;
  options["rpId"] = rp.id;
  options["userVerification"] = "preferred";
  return Begun{json{{"publicKey", std::move(options)}}.dump(), std::move(session)};
}

namespace {

// The shared core of both login functions, which have already parsed the answer. stored is left
// unchanged; the result is an updated copy that the caller must save, or the next login compares
// against an old counter.
Result<Credential> verifyAssertion(const RelyingParty& rp, const SessionData& session,
                                   const Credential& stored, const BrowserAnswer& answer) {
  constexpr std::string_view what = "Antwort des Browsers";
  // Compared before any key is used, so the signature is checked with the key belonging to the
  // credential the browser named.
  if (answer.raw_id != stored.id) return Fail("Credential-ID weicht vom Passkey ab");
  ORVEX_ASSIGN_OR_RETURN(client_data, binaryMember(answer.response, "clientDataJSON", what));
  ORVEX_ASSIGN_OR_RETURN(raw_auth_data, binaryMember(answer.response, "authenticatorData", what));
  ORVEX_ASSIGN_OR_RETURN(signature, binaryMember(answer.response, "signature", what));
  ORVEX_TRY(checkClientData(client_data, "webauthn.get", session, rp));
  ORVEX_ASSIGN_OR_RETURN(ad, ParseAuthenticatorData(raw_auth_data));
  ORVEX_TRY(checkRelyingParty(ad, session, rp));
  ORVEX_TRY(checkFlags(ad.flags, session));
  // Whether a credential may be backed up is fixed when it is made.
  if (ad.flags.backup_eligible != stored.backup_eligible) {
    return Fail("Authenticator-Daten: Backup-Berechtigung hat sich geändert");
  }
  // The authenticator signs its data followed by the SHA-256 of the client data, in this order and
  // without a separator. That is why raw_auth_data is kept beside the parsed ad: the signature
  // covers the bytes as they arrived.
  ORVEX_TRY(VerifyWithCOSEKey(stored.public_key, raw_auth_data + internal::sha256(client_data),
                              signature));
  Credential updated = stored;
  // A counter that does not grow (when either side counts at all) hints at a cloned
  // authenticator; the record keeps the warning and the caller decides.
  if ((ad.sign_count != 0 || stored.sign_count != 0) && ad.sign_count <= stored.sign_count) {
    // Only ever set here: updated starts as a copy of stored, so an earlier warning survives later
    // logins with a growing counter.
    updated.clone_warning = true;
  }
  // The received value is taken even when it is lower. After stored 9 and received 4, the next
  // login is compared with 4.
  updated.sign_count = ad.sign_count;
  updated.user_present = ad.flags.user_present;
  updated.user_verified = ad.flags.user_verified;
  updated.backup_state = ad.flags.backup_state;
  return updated;
}

}  // namespace

// For callers that already know which credential is meant. A "userHandle" in the answer is not
// looked at; the user is whoever the caller took stored from.
Result<Credential> ValidateLogin(const RelyingParty& rp, const SessionData& session,
                                 const Credential& stored, std::string_view body) {
  ORVEX_ASSIGN_OR_RETURN(answer, parseAnswer(body));
  return verifyAssertion(rp, session, stored, answer);
}

// Finds the user from the answer itself and then verifies the assertion against that user's
// passkey.
Result<LoginResult> FinishDiscoverableLogin(const RelyingParty& rp, const UserLookup& lookup,
                                            const SessionData& session, std::string_view body) {
  ORVEX_ASSIGN_OR_RETURN(answer, parseAnswer(body));
  auto handle_it = answer.response.find("userHandle");
  // Checked ahead of binaryMember because the handle is optional in the browser's format; absent,
  // null and empty then all give the same message.
  if (handle_it == answer.response.end() || !handle_it->is_string()) {
    return Fail("Antwort des Browsers: User-Handle fehlt");
  }
  ORVEX_ASSIGN_OR_RETURN(handle, binaryMember(answer.response, "userHandle", "Antwort des Browsers"));
  if (handle.empty()) return Fail("Antwort des Browsers: User-Handle fehlt");
  // No signature has been checked yet, so id and handle are mere claims at this point. The user
  // found counts as logged in only once verifyAssertion below has succeeded.
  ORVEX_ASSIGN_OR_RETURN(user, lookup(answer.raw_id, handle));
  if (user.id != handle) return Fail("User-Handle gehört nicht zum Benutzer");
  // lookup may go by either argument, so its result is checked against both: the handle above, the
  // credential id here.
  auto it = std::find_if(user.credentials.begin(), user.credentials.end(),
                         [&](const Credential& c) { return c.id == answer.raw_id; });
  if (it == user.credentials.end()) return Fail("Passkey gehört nicht zu diesem Benutzer");
  ORVEX_ASSIGN_OR_RETURN(updated, verifyAssertion(rp, session, *it, answer));
  // The iterator points into user.credentials, so user is moved only after verification. The
  // returned user still holds the old credential record; the new counter and flags are in updated
  // alone.
  return LoginResult{std::move(user), std::move(updated)};
}

}  // namespace orvex::auth::webauthn
