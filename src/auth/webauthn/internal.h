#pragma once
// Helpers shared by the files of the relying-party layer: decoded CBOR items and the checked
// readers over them, and OpenSSL key handles.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvex::auth::webauthn::internal {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One decoded CBOR item. Integers keep their argument as it was sent (a negative integer -1-n
// holds n), so both signs cover their whole 64-bit range; readers below turn them into values.
struct CborValue {
  enum class Type : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Float };

  Type type = Type::Simple;
  // Unsigned, Negative: the argument; Tag: the tag number; Simple: 20 to 23 (false, true, null,
  // undefined); Float: the bits of the half, single or double.
  std::uint64_t number = 0;
  int float_bytes = 0;            // Float: 2, 4 or 8
  std::string bytes;              // Bytes, Text (always valid UTF-8)
  std::vector<CborValue> items;   // Array: its elements; Map: key, value, key, value, …; Tag: its item

  bool Is(Type t) const { return type == t; }
  // Elements of an array, pairs of a map.
  std::size_t Size() const { return type == Type::Map ? items.size() / 2 : items.size(); }
};

// Length of the first CBOR item in `data` after checking that it is well-formed, uses only
// definite lengths, nests at most a few levels and announces no more items or bytes than
// remain. Nothing is allocated, so absurd lengths cost nothing.
Result<std::size_t> cborItemLength(std::string_view data);
// Decodes the first item of `data` with the same checks; with `whole`, nothing may follow it.
// Each length is held against the bytes that remain before anything is built, so the decoded
// item never takes more than a small multiple of the input. Beyond well-formedness, text must
// be UTF-8, the only simple values are false, true, null and undefined (and the floats), and
// tags 6 to 20 in their short form are refused. `consumed` receives the item's length.
Result<CborValue> decodeCBOR(std::string_view data, bool whole, std::size_t* consumed = nullptr);

// Map member by text or integer key: nullptr when absent; a key present twice fails.
Result<const CborValue*> mapGet(const CborValue* map, std::string_view key);
Result<const CborValue*> mapGetInt(const CborValue* map, std::int64_t key);
// Typed readers; they fail on another type (a tagged item is the tag, not its content).
Result<std::string> byteString(const CborValue* item, std::string_view what);
Result<std::string> textString(const CborValue* item, std::string_view what);
Result<std::int64_t> integer(const CborValue* item, std::string_view what);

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
