/*
 * Plays the browser and the authenticator for both ceremonies: a Ceremony goes in, and the JSON
 * body for a finish call comes out. The CBOR helpers build the COSE key and the attestation
 * object, authData and clientData build the two parts the server checks, and sign covers both of
 * them in an assertion. A registration carries the public key unsigned, so a login verifies only
 * if it comes from the instance that registered. Ceremony values are passed on unchecked, which is
 * what lets a test send broken ones.
 */
#pragma once
// A software authenticator for tests: a real P-256 key made per instance, authenticator data,
// "none" attestation objects and signed assertions in the browser's JSON shapes. Knobs let a
// test bend one part (flags, client data, format) to show a check at work.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/base64.h"

namespace orvex::testing {

// CBOR item head: major type and argument, shortest form.
inline std::string cborHead(int major, std::uint64_t n) {
  std::string out;
  // The major type fills the top three bits: 5, a map, gives 0xa0, and a map of five pairs becomes
  // 0xa5.
  const auto m = static_cast<char>(major << 5);
  if (n < 24) {
    out += static_cast<char>(m | static_cast<char>(n));
  } else if (n < 0x100) {
    out += static_cast<char>(m | 24);
    // From 24 on the argument follows the head, here in one byte: a 32-byte string starts with 58
    // 20. The wider forms below are big-endian.
    out += static_cast<char>(n);
  } else if (n < 0x10000) {
    out += static_cast<char>(m | 25);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    // Four bytes are the widest form made here, so n must stay below 2^32.
    out += static_cast<char>(m | 26);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  }
  return out;
}
// CBOR stores a negative v as -1 - v under major type 1: -7 becomes 6, the single byte 0x26, and
// -35 becomes 34, the bytes 38 22.
inline std::string cborInt(std::int64_t v) {
  return v >= 0 ? cborHead(0, static_cast<std::uint64_t>(v)) : cborHead(1, static_cast<std::uint64_t>(-1 - v));
}
inline std::string cborBytes(std::string_view b) { return cborHead(2, b.size()) + std::string(b); }
inline std::string cborText(std::string_view t) { return cborHead(3, t.size()) + std::string(t); }

// Returns the 32 raw bytes, not hex. The explicit length keeps zero bytes.
inline std::string sha256Of(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// The defaults describe a valid ceremony on localhost except for the challenge, which has to come
// from the options. A test then changes just the field whose check it wants to see.
struct Ceremony {
  std::string rp_id = "localhost";
  std::string origin = "http://localhost:8080";
  std::string challenge;          // URL-safe Base64 as the options carry it
  std::uint8_t flags = 0x05;      // UP|UV; registration adds AT
  std::uint32_t count = 0;
  std::string type;               // "" = the ceremony's own type
  std::string extra_client_data;  // appended members, e.g. ",\"crossOrigin\":true"
  std::string format = "none";
};

class SoftAuthenticator {
 public:
  // Makes a new key per instance, even for the same credential ID; a login test relies on this to
  // sign with the wrong key.
  explicit SoftAuthenticator(std::string credential_id = "soft-credential-1")
      : id_(std::move(credential_id)), key_(EVP_EC_gen("P-256")) {}
  ~SoftAuthenticator() { EVP_PKEY_free(key_); }
  // The destructor frees key_, so a copy would free it a second time.
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  const std::string& id() const { return id_; }

  // A map of five pairs: 1 (key type) is 2 for EC2, 3 (algorithm) is -7 for ES256, -1 (curve) is 1
  // for P-256, and -2 and -3 hold x and y. The algorithm is the byte at offset 4, which the COSE
  // test replaces.
  std::string coseKey() const {
    // An uncompressed point is the byte 04, then 32 bytes of x and 32 of y, hence the offsets 1
    // and 33 below.
    unsigned char point[65];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    const std::string p(reinterpret_cast<char*>(point), len);
    return cborHead(5, 5) + cborInt(1) + cborInt(2) + cborInt(3) + cborInt(-7) + cborInt(-1) +
           cborInt(1) + cborInt(-2) + cborBytes(p.substr(1, 32)) + cborInt(-3) +
           cborBytes(p.substr(33, 32));
  }

  std::string authData(const Ceremony& c, bool attested) const {
    // The fixed part is 37 bytes: 32 of hash, one of flags and four of big-endian counter. An
    // assertion ends there.
    std::string out = sha256Of(c.rp_id);
    // 0x40 (AT) announces the credential data that follows: the default 0x05 becomes 0x45.
    out += static_cast<char>(attested ? (c.flags | 0x40) : c.flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(c.count >> shift);
    if (attested) {
      out += std::string(16, '\0');
      // The ID length takes two big-endian bytes: the 17 characters of the default ID give 00 11.
      out += static_cast<char>(id_.size() >> 8);
      out += static_cast<char>(id_.size());
      out += id_;
      out += coseKey();
    }
    return out;
  }

  // Plain concatenation without escaping, so extra_client_data has to bring its own leading comma.
  static std::string clientData(const Ceremony& c, std::string_view own_type) {
    const std::string type = c.type.empty() ? std::string(own_type) : c.type;
    return "{\"type\":\"" + type + "\",\"challenge\":\"" + c.challenge + "\",\"origin\":\"" +
           c.origin + "\"" + c.extra_client_data + "}";
  }

  // The browser's attestation JSON for a "none" (or differently named) attestation.
  std::string registrationBody(const Ceremony& c) const {
    // attStmt stays empty whatever c.format says, so another format changes the name and nothing
    // else.
    const std::string object = cborHead(5, 3) + cborText("fmt") + cborText(c.format) +
                               cborText("attStmt") + cborHead(5, 0) + cborText("authData") +
                               cborBytes(authData(c, true));
    nlohmann::json body = {
        {"id", Base64URLEncode(id_)},
        {"rawId", Base64URLEncode(id_)},
        {"type", "public-key"},
        {"response",
         {{"clientDataJSON", Base64URLEncode(clientData(c, "webauthn.create"))},
          {"attestationObject", Base64URLEncode(object)},
          {"transports", {"internal"}}}}};
    return body.dump();
  }

  // The browser's assertion JSON, signed over authData || SHA-256(clientDataJSON).
  std::string assertionBody(const Ceremony& c, std::optional<std::string> user_handle) const {
    // Both parts are built once, so the bytes that are signed are the bytes that are sent.
    const std::string ad = authData(c, false);
    const std::string cd = clientData(c, "webauthn.get");
    nlohmann::json body = {
        {"id", Base64URLEncode(id_)},
        {"rawId", Base64URLEncode(id_)},
        {"type", "public-key"},
        {"response",
         {{"clientDataJSON", Base64URLEncode(cd)},
          {"authenticatorData", Base64URLEncode(ad)},
          {"signature", Base64URLEncode(sign(ad + sha256Of(cd)))},
          {"userHandle", user_handle ? nlohmann::json(Base64URLEncode(*user_handle)) : nlohmann::json(nullptr)}}}};
    return body.dump();
  }

 private:
  std::string sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    // The first call only asks for the largest possible size; the second signs and sets the true
    // length. A DER-coded ECDSA signature varies in length, so the string is cut to fit
    // afterwards.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }

  std::string id_;
  EVP_PKEY* key_;
};

}  // namespace orvex::testing
