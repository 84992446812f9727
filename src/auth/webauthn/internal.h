#pragma once
// Helpers shared by the files of the relying-party layer: owned CBOR items and the checked
// readers over them, and OpenSSL key handles.
#include <cbor.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvex::auth::webauthn::internal {

struct CborFree {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborFree>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Length of the first CBOR item in `data` after checking that it is well-formed, uses only
// definite lengths, nests at most a few levels and announces no more items or bytes than
// remain. Nothing is allocated, so absurd lengths cost nothing.
Result<std::size_t> cborItemLength(std::string_view data);
// Decodes the first item of `data`; with `whole`, nothing may follow it. `consumed` receives
// its length.
Result<CborPtr> decodeCBOR(std::string_view data, bool whole, std::size_t* consumed = nullptr);

// Map member by text or integer key: nullptr when absent; a key present twice fails.
Result<const cbor_item_t*> mapGet(const cbor_item_t* map, std::string_view key);
Result<const cbor_item_t*> mapGetInt(const cbor_item_t* map, std::int64_t key);
// Typed readers; they fail on another type.
Result<std::string> byteString(const cbor_item_t* item, std::string_view what);
Result<std::string> textString(const cbor_item_t* item, std::string_view what);
Result<std::int64_t> integer(const cbor_item_t* item, std::string_view what);

std::string sha256(std::string_view data);

// The public key of a COSE key, with its algorithm.
struct CoseKey {
  PkeyPtr key;
  std::int64_t alg = 0;
  int kty = 0;
  std::string ec_point;  // 04||x||y for EC2 keys (fido-u2f needs it)
  int curve = 0;
};
Result<CoseKey> coseKey(std::string_view cose);

// Verifies `signature` over `data` with `key` under COSE algorithm `alg`; the key's type (and
// curve) must be the algorithm's.
Status verifySignature(EVP_PKEY* key, std::int64_t alg, std::string_view data,
                       std::string_view signature);

}  // namespace orvex::auth::webauthn::internal
