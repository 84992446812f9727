// COSE public keys (EC2 on P-256/P-384/P-521, RSA, OKP Ed25519) turned into OpenSSL keys, and
// signature checks under the COSE algorithms.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "auth/webauthn/internal.h"
#include "auth/webauthn/webauthn.h"

namespace orvex::auth::webauthn {
namespace internal {
namespace {

// COSE key types and the curve ids of EC2 and OKP keys.
constexpr int kKtyOKP = 1, kKtyEC2 = 2, kKtyRSA = 3;
constexpr int kCrvP256 = 1, kCrvP384 = 2, kCrvP521 = 3, kCrvEd25519 = 6;

// One deleter serves every OpenSSL handle type used here: unique_ptr calls it with its own pointer
// type, and overload resolution picks the matching free function. A new handle type needs its own
// overload before Owned can hold it.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* b) const { BN_free(b); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

// Ties a COSE curve id to its OpenSSL names, its coordinate length and the one algorithm accepted
// with it. Both key parsing and signature checking read this table, so the two agree on which
// pairs are valid.
struct Curve {
  int cose;
  const char* name;
  int nid;
  // The field size rounded up to whole bytes: P-521 needs 66, since 65 bytes hold only 520 bits.
  std::size_t coordinate_bytes;
  std::int64_t alg;
};
constexpr Curve kCurves[] = {
    {kCrvP256, "prime256v1", NID_X9_62_prime256v1, 32, kES256},
    {kCrvP384, "secp384r1", NID_secp384r1, 48, kES384},
    {kCrvP521, "secp521r1", NID_secp521r1, 66, kES512},
};

const Curve* curveByCose(std::int64_t crv) {
  for (const Curve& c : kCurves) {
    if (c.cose == crv) return &c;
  }
  return nullptr;
}

// A null result also means "not an ECDSA algorithm"; verifySignature relies on that to go on to
// the RSA case.
const Curve* curveByAlg(std::int64_t alg) {
  for (const Curve& c : kCurves) {
    if (c.alg == alg) return &c;
  }
  return nullptr;
}

bool isRSAAlg(std::int64_t alg) {
  return alg == kRS256 || alg == kRS384 || alg == kRS512 || alg == kPS256 || alg == kPS384 ||
         alg == kPS512;
}

const EVP_MD* digestOf(std::int64_t alg) {
  switch (alg) {
    case kES256:
    case kRS256:
    case kPS256:
      return EVP_sha256();
    case kES384:
    case kRS384:
    case kPS384:
      return EVP_sha384();
    case kES512:
    case kRS512:
    case kPS512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Shared by EC2 and RSA keys. The caller keeps ownership of `bld`, and whatever was pushed into it
// by pointer must stay alive until OSSL_PARAM_BLD_to_param has run here.
Result<PkeyPtr> keyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return Fail("COSE-Schlüssel: ungültiger öffentlicher Schlüssel");
  }
  // Takes ownership before the check below, so a key that fails it is freed on return.
  PkeyPtr key(raw);
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // A successful import is not taken as enough: the key must also pass OpenSSL's own public-key
  // check, which for EC includes that the point lies on the curve.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return Fail("COSE-Schlüssel: ungültiger öffentlicher Schlüssel");
  }
  return key;
}

Result<CoseKey> ec2Key(const CborValue* map, std::int64_t alg) {
  // For EC2 keys, label -1 is the curve, -2 is x and -3 is y. An absent label comes back as
  // nullptr without an error, and the typed reader that follows turns it into a failure.
  ORVEX_ASSIGN_OR_RETURN(crv_item, mapGetInt(map, -1));
  ORVEX_ASSIGN_OR_RETURN(crv, integer(crv_item, "COSE-Schlüssel crv"));
  const Curve* curve = curveByCose(crv);
  if (curve == nullptr) return Fail(Errorf("COSE-Schlüssel: Kurve {} nicht unterstützt", crv));
  // The curve fixes the algorithm: P-256 with ES384 is refused, although each is supported by
  // itself.
  if (curve->alg != alg) return Fail("COSE-Schlüssel: Algorithmus passt nicht zur Kurve");
  ORVEX_ASSIGN_OR_RETURN(x_item, mapGetInt(map, -2));
  ORVEX_ASSIGN_OR_RETURN(y_item, mapGetInt(map, -3));
  ORVEX_ASSIGN_OR_RETURN(x, byteString(x_item, "COSE-Schlüssel x"));
  ORVEX_ASSIGN_OR_RETURN(y, byteString(y_item, "COSE-Schlüssel y"));
  // Both lengths must be exact, because the point is a plain concatenation. With 31 and 33 bytes
  // on P-256 the total would still be 64, but the boundary between x and y would shift.
  if (x.size() != curve->coordinate_bytes || y.size() != curve->coordinate_bytes) {
    return Fail("COSE-Schlüssel: Koordinaten falsch lang");
  }
  // The uncompressed point form, marked by the leading 04: 1 + 32 + 32 = 65 bytes for P-256. It
  // must outlive keyFromParams, as the builder refers to its buffer; only afterwards is it moved
  // into the result.
  std::string point = "\x04" + x + y;
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->name, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return Fail("COSE-Schlüssel: OpenSSL-Fehler");
  }
  ORVEX_ASSIGN_OR_RETURN(key, keyFromParams("EC", bld.get()));
  return CoseKey{std::move(key), alg, kKtyEC2, std::move(point), static_cast<int>(crv)};
}

Result<CoseKey> rsaKey(const CborValue* map, std::int64_t alg) {
  if (!isRSAAlg(alg)) return Fail("COSE-Schlüssel: Algorithmus passt nicht zu RSA");
  ORVEX_ASSIGN_OR_RETURN(n_item, mapGetInt(map, -1));
  ORVEX_ASSIGN_OR_RETURN(e_item, mapGetInt(map, -2));
  ORVEX_ASSIGN_OR_RETURN(n, byteString(n_item, "COSE-Schlüssel n"));
  ORVEX_ASSIGN_OR_RETURN(e, byteString(e_item, "COSE-Schlüssel e"));
  // OpenSSL verifies with moduli up to 16384 bits; larger ones are not keys but a burden.
  if (n.empty() || n.size() > 2048 || e.empty() || e.size() > 8) {
    return Fail("COSE-Schlüssel: RSA-Werte falsch lang");
  }
  // The bytes are read as a big-endian unsigned number. The limit above (2048 bytes, 16384 bits)
  // also keeps the cast to int in range.
  Owned<BIGNUM> bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                               static_cast<int>(n.size()), nullptr));
  Owned<BIGNUM> bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                               static_cast<int>(e.size()), nullptr));
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Fail("COSE-Schlüssel: OpenSSL-Fehler");
  }
  ORVEX_ASSIGN_OR_RETURN(key, keyFromParams("RSA", bld.get()));
  return CoseKey{std::move(key), alg, kKtyRSA, {}, 0};
}

// Ed25519 keys are built from their 32 raw bytes, so they need neither a parameter builder nor
// keyFromParams. The result leaves `curve` at 0, which is set for EC2 keys only.
Result<CoseKey> okpKey(const CborValue* map, std::int64_t alg) {
  if (alg != kEdDSA) return Fail("COSE-Schlüssel: Algorithmus passt nicht zu OKP");
  ORVEX_ASSIGN_OR_RETURN(crv_item, mapGetInt(map, -1));
  ORVEX_ASSIGN_OR_RETURN(crv, integer(crv_item, "COSE-Schlüssel crv"));
  if (crv != kCrvEd25519) return Fail(Errorf("COSE-Schlüssel: Kurve {} nicht unterstützt", crv));
  ORVEX_ASSIGN_OR_RETURN(x_item, mapGetInt(map, -2));
  ORVEX_ASSIGN_OR_RETURN(x, byteString(x_item, "COSE-Schlüssel x"));
  if (x.size() != 32) return Fail("COSE-Schlüssel: Ed25519-Schlüssel falsch lang");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size()));
  if (!key) return Fail("COSE-Schlüssel: ungültiger öffentlicher Schlüssel");
  return CoseKey{std::move(key), alg, kKtyOKP, {}, 0};
}

}  // namespace

// Decodes the bytes, reads kty (label 1) and alg (label 3), and leaves the rest to the builder for
// that key type. Bytes after the map are an error. The builders receive a pointer into the local
// `item`, so nothing they return may refer to it.
Result<CoseKey> coseKey(std::string_view cose) {
  ORVEX_ASSIGN_OR_RETURN(item, decodeCBOR(cose, true));
  if (!item.Is(CborValue::Type::Map)) return Fail("COSE-Schlüssel: Map erwartet");
  ORVEX_ASSIGN_OR_RETURN(kty_item, mapGetInt(&item, 1));
  ORVEX_ASSIGN_OR_RETURN(alg_item, mapGetInt(&item, 3));
  ORVEX_ASSIGN_OR_RETURN(kty, integer(kty_item, "COSE-Schlüssel kty"));
  ORVEX_ASSIGN_OR_RETURN(alg, integer(alg_item, "COSE-Schlüssel alg"));
  switch (kty) {
    case kKtyEC2:
      return ec2Key(&item, alg);
    case kKtyRSA:
      return rsaKey(&item, alg);
    case kKtyOKP:
      return okpKey(&item, alg);
    default:
      return Fail(Errorf("COSE-Schlüsseltyp {} nicht unterstützt", kty));
  }
}

Status verifySignature(EVP_PKEY* key, std::int64_t alg, std::string_view data,
                       std::string_view signature) {
  const int type = EVP_PKEY_get_base_id(key);
  // Stays null for Ed25519, which hashes internally and requires that no digest be named at init.
  const EVP_MD* md = nullptr;
  if (alg == kEdDSA) {
    if (type != EVP_PKEY_ED25519) return Fail("Signatur: Schlüssel passt nicht zum Algorithmus");
  } else if (const Curve* curve = curveByAlg(alg)) {
    // The group name is compared through its nid. An unknown name gives NID_undef, which matches
    // no table entry.
    char group[64] = {};
    std::size_t group_len = 0;
    if (type != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &group_len) != 1 ||
        OBJ_sn2nid(group) != curve->nid) {
      return Fail("Signatur: Schlüssel passt nicht zum Algorithmus");
    }
    md = digestOf(alg);
  } else if (isRSAAlg(alg)) {
    if (type != EVP_PKEY_RSA) return Fail("Signatur: Schlüssel passt nicht zum Algorithmus");
    md = digestOf(alg);
  } else {
    return Fail(Errorf("Signatur: Algorithmus {} nicht unterstützt", alg));
  }
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Set by the init call and owned by `ctx`, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return Fail("Signatur: OpenSSL-Fehler");
  }
  // RSA keys default to PKCS#1 v1.5 padding, so PSS has to be chosen after init and before
  // verifying. The salt must be as long as the digest, for example 32 bytes for PS256.
  if (alg == kPS256 || alg == kPS384 || alg == kPS512) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return Fail("Signatur: OpenSSL-Fehler");
    }
  }
  // The one-shot call is needed because Ed25519 does not support feeding data in pieces.
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size());
  // Only 1 means a valid signature; 0 and negative error codes, such as for a malformed signature,
  // are refused alike.
  if (ok != 1) return Fail("Signatur ungültig");
  return {};
}

}  // namespace internal

// The key is fully built and checked, then dropped.
Result<std::int64_t> ParseCOSEKey(std::string_view cose) {
  ORVEX_ASSIGN_OR_RETURN(key, internal::coseKey(cose));
  return key.alg;
}

// The algorithm comes from the key itself, so a caller cannot pair it with another. The key is
// rebuilt from its bytes on each call.
Status VerifyWithCOSEKey(std::string_view cose, std::string_view data, std::string_view signature) {
  ORVEX_ASSIGN_OR_RETURN(key, internal::coseKey(cose));
  return internal::verifySignature(key.key.get(), key.alg, data, signature);
}

}  // namespace orvex::auth::webauthn
