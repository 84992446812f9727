// Authenticator data and attestation objects: the binary layout with a bounds check before
// every read, and the statement formats "none", "packed" (self and x5c) and "fido-u2f".
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "auth/webauthn/internal.h"
#include "auth/webauthn/webauthn.h"

namespace orvex::auth::webauthn {
namespace {

using internal::byteString;
using internal::CborValue;
using internal::integer;
using internal::mapGet;

// Decodes a passkey attestation object and checks its statement against the credential key or a
// certificate. VerifyAttestationObject drives the work: it decodes the CBOR map, has
// ParseAuthenticatorData split the binary part, builds the credential key from the result, and
// then picks the verifier by format name. The verifiers rely on the checks made before them, above
// all that credential data is present. The RP ID hash, the user flags and the signature counter
// are returned without being judged, so comparing them with expected values is left to the caller.
constexpr std::size_t kRpIdHashBytes = 32;
constexpr std::size_t kAAGUIDBytes = 16;
constexpr std::uint8_t kFlagUP = 0x01, kFlagUV = 0x04, kFlagBE = 0x08, kFlagBS = 0x10,
                       kFlagAT = 0x40, kFlagED = 0x80;
// The certificate extension that carries the authenticator model (id-fido-gen-ce-aaguid).
constexpr const char* kAAGUIDExtensionOID = "1.3.6.1.4.1.45724.1.1.4";

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves p past the bytes it has read. Comparing p with the end of the input refuses a
// certificate followed by extra bytes. The X509Ptr already owns the certificate then, so that
// refusal frees it too.
Result<X509Ptr> parseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("Attestierung: Zertifikat nicht lesbar");
  }
  return cert;
}

// The certificate list of "x5c": a non-empty array of DER certificates.
Result<std::vector<X509Ptr>> certificates(const CborValue* x5c) {
  // x5c is dereferenced at once, so callers must rule out a null pointer first, as both verifiers
  // do.
  if (!x5c->Is(CborValue::Type::Array) || x5c->items.empty()) {
    return Fail("Attestierung: x5c muss Zertifikate enthalten");
  }
  std::vector<X509Ptr> certs;
  for (const CborValue& item : x5c->items) {
    ORVEX_ASSIGN_OR_RETURN(der, byteString(&item, "Attestierung x5c"));
    ORVEX_ASSIGN_OR_RETURN(cert, parseCertificate(der));
    certs.push_back(std::move(cert));
  }
  return certs;
}

// Returns the first subject entry of the given kind as UTF-8. An absent entry and one that cannot
// be converted both give an empty string, which the caller's checks then reject.
std::string nameEntry(X509_NAME* name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  // ASN1_STRING_to_UTF8 allocates this buffer and leaves it to the caller, so it is freed once the
  // text is copied.
  OPENSSL_free(utf8);
  return text;
}

// The requirements on a "packed" attestation certificate.
Status checkPackedCertificate(X509* cert, std::string_view aaguid) {
  if (X509_get_version(cert) != X509_VERSION_3) {
    return Fail("Attestierung: Zertifikat muss Version 3 haben");
  }
  X509_NAME* subject = X509_get_subject_name(cert);
  const std::string country = nameEntry(subject, NID_countryName);
  // Missing entries arrive as empty strings and fail here: an absent country has size 0, not 2.
  if (country.size() != 2 || nameEntry(subject, NID_organizationName).empty() ||
      nameEntry(subject, NID_commonName).empty() ||
      nameEntry(subject, NID_organizationalUnitName) != "Authenticator Attestation") {
    return Fail("Attestierung: Zertifikatsinhaber entspricht nicht den Vorgaben");
  }
  ASN1_OBJECT* oid = OBJ_txt2obj(kAAGUIDExtensionOID, 1);
  const int index = oid != nullptr ? X509_get_ext_by_OBJ(cert, oid, -1) : -1;
  ASN1_OBJECT_free(oid);
  // The extension is optional. When it is there, it must be non-critical and name the same model
  // as the authenticator data.
  if (index >= 0) {
    X509_EXTENSION* ext = X509_get_ext(cert, index);
    if (X509_EXTENSION_get_critical(ext)) {
      return Fail("Attestierung: AAGUID-Erweiterung darf nicht kritisch sein");
    }
    // The extension value is itself a DER OCTET STRING of the 16 AAGUID bytes.
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(value);
    // Allocates a new object, released below on both outcomes; value and ext still belong to the
    // certificate and must not be freed.
    ASN1_OCTET_STRING* inner = d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(value));
    // The length is compared before the 16-byte view is built, so a shorter string is never read
    // past its end.
    const bool same = inner != nullptr && ASN1_STRING_length(inner) == static_cast<int>(kAAGUIDBytes) &&
                      std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner)),
                                       kAAGUIDBytes) == aaguid;
    ASN1_OCTET_STRING_free(inner);
    if (!same) return Fail("Attestierung: AAGUID des Zertifikats weicht ab");
  }
  auto* constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  // The flag is copied out before constraints is freed. A certificate without the extension gives
  // a null pointer and counts as no CA.
  const bool is_ca = constraints != nullptr && constraints->ca;
  BASIC_CONSTRAINTS_free(constraints);
  if (is_ca) return Fail("Attestierung: Zertifikat darf kein CA-Zertifikat sein");
  return {};
}

Status verifyWithCertificate(X509* cert, std::int64_t alg, std::string_view data,
                             std::string_view sig) {
  // X509_get_pubkey hands out a reference of its own, which PkeyPtr releases.
  internal::PkeyPtr key(X509_get_pubkey(cert));
  if (!key) return Fail("Attestierung: Zertifikatsschlüssel nicht lesbar");
  return internal::verifySignature(key.get(), alg, data, sig);
}

// "none" carries no proof, so a statement with any entry contradicts its own format and is
// refused.
Status verifyNone(const CborValue* stmt) {
  if (stmt->Size() != 0) return Fail("Attestierung \"none\": Angaben müssen leer sein");
  return {};
}

// Returns the attestation type: "basic" when a certificate signed, "self" when the credential key
// did. The presence of x5c alone decides which path is taken.
Result<std::string> verifyPacked(const CborValue* stmt, const Attestation& att,
                                 const internal::CoseKey& credential_key,
                                 std::string_view signed_data) {
  ORVEX_ASSIGN_OR_RETURN(alg_item, mapGet(stmt, "alg"));
  ORVEX_ASSIGN_OR_RETURN(sig_item, mapGet(stmt, "sig"));
  ORVEX_ASSIGN_OR_RETURN(x5c, mapGet(stmt, "x5c"));
  ORVEX_ASSIGN_OR_RETURN(ecdaa, mapGet(stmt, "ecdaaKeyId"));
  ORVEX_ASSIGN_OR_RETURN(alg, integer(alg_item, "Attestierung alg"));
  ORVEX_ASSIGN_OR_RETURN(sig, byteString(sig_item, "Attestierung sig"));
  if (ecdaa != nullptr) return Fail("Attestierung: ECDAA wird nicht unterstützt");
  if (x5c != nullptr) {
    ORVEX_ASSIGN_OR_RETURN(certs, certificates(x5c));
    // The first certificate is the one that signed. Further ones must parse but are not used here.
    ORVEX_TRY(verifyWithCertificate(certs.front().get(), alg, signed_data, sig));
    ORVEX_TRY(checkPackedCertificate(certs.front().get(), att.auth_data.attested->aaguid));
    return std::string("basic");
  }
  // Self attestation: signed by the credential key itself, in its own algorithm.
  if (alg != credential_key.alg) {
    // The statement's algorithm comes from the client, so it must agree with the one fixed in the
    // credential key before it is used to verify.
    return Fail("Attestierung: Algorithmus weicht vom Schlüssel ab");
  }
  ORVEX_TRY(internal::verifySignature(credential_key.key.get(), alg, signed_data, sig));
  return std::string("self");
}

// This format signs a message of its own, not the authenticator data followed by the hash. It
// therefore takes the bare client data hash and assembles the message from parsed fields.
Status verifyFidoU2F(const CborValue* stmt, const Attestation& att,
                     const internal::CoseKey& credential_key, std::string_view client_data_hash) {
  ORVEX_ASSIGN_OR_RETURN(sig_item, mapGet(stmt, "sig"));
  ORVEX_ASSIGN_OR_RETURN(x5c, mapGet(stmt, "x5c"));
  ORVEX_ASSIGN_OR_RETURN(sig, byteString(sig_item, "Attestierung sig"));
  if (x5c == nullptr) return Fail("Attestierung \"fido-u2f\": x5c fehlt");
  ORVEX_ASSIGN_OR_RETURN(certs, certificates(x5c));
  if (certs.size() != 1) return Fail("Attestierung \"fido-u2f\": genau ein Zertifikat erwartet");
  // The message ends in the key's EC point and the signature is checked as ES256, so other key
  // types cannot be used here.
  if (credential_key.alg != kES256) {
    return Fail("Attestierung \"fido-u2f\": Schlüssel muss P-256 sein");
  }
  const AttestedCredential& cred = *att.auth_data.attested;
  std::string data;
  // The message starts with a zero byte. It is appended as a char because the string literal "\0"
  // would append nothing. The order of the parts below is part of what was signed.
  data += '\0';
  data += att.auth_data.rp_id_hash;
  data += client_data_hash;
  data += cred.id;
  data += credential_key.ec_point;
  return verifyWithCertificate(certs.front().get(), kES256, data, sig);
}

}  // namespace

Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw) {
  // 32 bytes of RP ID hash, 1 of flags and 4 of counter make 37, the least any input must have.
  // The fixed offsets below depend on this check.
  constexpr std::size_t kFixedBytes = kRpIdHashBytes + 1 + 4;
  if (raw.size() < kFixedBytes) return Fail("Authenticator-Daten zu kurz");
  AuthenticatorData ad;
  ad.rp_id_hash = std::string(raw.substr(0, kRpIdHashBytes));
  // Flags 0x45, for example, are 0x40 + 0x04 + 0x01: credential data attached, user verified and
  // user present. Bits without a constant above are ignored.
  const auto flags = static_cast<std::uint8_t>(raw[kRpIdHashBytes]);
  ad.flags.user_present = (flags & kFlagUP) != 0;
  ad.flags.user_verified = (flags & kFlagUV) != 0;
  ad.flags.backup_eligible = (flags & kFlagBE) != 0;
  ad.flags.backup_state = (flags & kFlagBS) != 0;
  ad.flags.attested = (flags & kFlagAT) != 0;
  ad.flags.extensions = (flags & kFlagED) != 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Big-endian, so the bytes 00 00 01 2C give 300. The cast keeps bytes from 0x80 up from being
    // sign-extended into the higher bits.
    ad.sign_count = (ad.sign_count << 8) | static_cast<std::uint8_t>(raw[kRpIdHashBytes + 1 + i]);
  }
  std::string_view rest = raw.substr(kFixedBytes);
  if (ad.flags.attested) {
    // The AAGUID and the two length bytes need 18 bytes, checked before either is read.
    if (rest.size() < kAAGUIDBytes + 2) return Fail("Authenticator-Daten: Credential-Daten zu kurz");
    AttestedCredential cred;
    cred.aaguid = std::string(rest.substr(0, kAAGUIDBytes));
    // The length is big-endian as well: 0x01 0x00 means an ID of 256 bytes.
    const std::size_t id_len = (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[kAAGUIDBytes])) << 8) |
                               static_cast<std::uint8_t>(rest[kAAGUIDBytes + 1]);
    rest.remove_prefix(kAAGUIDBytes + 2);
    if (id_len == 0) return Fail("Authenticator-Daten: leere Credential-ID");
    if (id_len > kMaxCredentialIDBytes) {
      return Fail("Authenticator-Daten: Credential-ID länger als 1023 Bytes");
    }
    // The announced length is the client's claim. substr would silently shorten the ID, and
    // remove_prefix past the end is undefined, so this test must come before both.
    if (rest.size() < id_len) return Fail("Authenticator-Daten: Credential-ID abgeschnitten");
    cred.id = std::string(rest.substr(0, id_len));
    rest.remove_prefix(id_len);
    // The key has no length field of its own. Its end is found by measuring the first CBOR item,
    // because extension data may follow it.
    auto key_len = internal::cborItemLength(rest);
    if (!key_len) return Fail(Wrap("Authenticator-Daten: öffentlicher Schlüssel", key_len.error()));
    // Keeps the key's exact encoding; VerifyAttestationObject decodes it later.
    cred.public_key = std::string(rest.substr(0, *key_len));
    rest.remove_prefix(*key_len);
    ad.attested = std::move(cred);
  }
  // Extension data has to be a CBOR map, but its content is dropped; only the flag reaches the
  // caller.
  if (ad.flags.extensions) {
    auto ext = internal::decodeCBOR(rest, true);
    if (!ext) return Fail(Wrap("Authenticator-Daten: Erweiterungen", ext.error()));
    if (!ext->Is(CborValue::Type::Map)) return Fail("Authenticator-Daten: Erweiterungen müssen eine Map sein");
    // The decoder was given everything that remained, so nothing is left for the check below.
    rest = {};
  }
  // Catches data that no flag announced: 38 bytes with neither the attested nor the extension flag
  // set leave one over and are refused.
  if (!rest.empty()) return Fail("Authenticator-Daten: überzählige Bytes");
  return ad;
}

Result<Attestation> VerifyAttestationObject(std::string_view raw, std::string_view client_data_hash) {
  auto decoded = internal::decodeCBOR(raw, true);
  if (!decoded) return Fail(Wrap("Attestierungsobjekt", decoded.error()));
  // This pointer, and the items mapGet finds through it, refer into decoded, which must stay alive
  // until the statement is verified.
  const CborValue* object = &*decoded;
  if (!object->Is(CborValue::Type::Map)) return Fail("Attestierungsobjekt: Map erwartet");
  ORVEX_ASSIGN_OR_RETURN(fmt_item, mapGet(object, "fmt"));
  ORVEX_ASSIGN_OR_RETURN(stmt, mapGet(object, "attStmt"));
  ORVEX_ASSIGN_OR_RETURN(auth_item, mapGet(object, "authData"));
  Attestation att;
  ORVEX_ASSIGN_OR_RETURN(format, internal::textString(fmt_item, "Attestierungsobjekt fmt"));
  att.format = std::move(format);
  ORVEX_ASSIGN_OR_RETURN(auth_data, byteString(auth_item, "Attestierungsobjekt authData"));
  // The raw bytes are kept beside the parsed form because "packed" signatures cover exactly these
  // bytes.
  att.raw_auth_data = std::move(auth_data);
  if (stmt == nullptr || !stmt->Is(CborValue::Type::Map)) return Fail("Attestierungsobjekt: attStmt fehlt");
  ORVEX_ASSIGN_OR_RETURN(parsed, ParseAuthenticatorData(att.raw_auth_data));
  att.auth_data = std::move(parsed);
  // The attested part is optional when parsing but required here. The key lookup below and the
  // verifiers dereference it without another test.
  if (!att.auth_data.attested) return Fail("Authenticator-Daten: keine Credential-Daten");
  // Done before the format is looked at, so a public key that coseKey rejects fails even under
  // "none".
  ORVEX_ASSIGN_OR_RETURN(key, internal::coseKey(att.auth_data.attested->public_key));
  att.algorithm = key.alg;

  // The message that "packed" signs. The order matters: authenticator data first, then the client
  // data hash.
  const std::string signed_data = att.raw_auth_data + std::string(client_data_hash);
  if (att.format == "none") {
    ORVEX_TRY(verifyNone(stmt));
    att.type = "none";
  } else if (att.format == "packed") {
    ORVEX_ASSIGN_OR_RETURN(type, verifyPacked(stmt, att, key, signed_data));
    att.type = std::move(type);
  } else if (att.format == "fido-u2f") {
    ORVEX_TRY(verifyFidoU2F(stmt, att, key, client_data_hash));
    att.type = "basic";
  } else {
    // The format name comes from the client, so at most 32 bytes of it go into the error text.
    return Fail(Errorf("Attestierungsformat \"{}\" wird nicht unterstützt", att.format.substr(0, 32)));
  }
  return att;
}

}  // namespace orvex::auth::webauthn
