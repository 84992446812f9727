// Checked CBOR reading: a scan that proves an item well-formed and plausible before libcbor
// decodes it, and typed accessors that never trust a type or a length.
#include <openssl/sha.h>

#include <limits>

#include "auth/webauthn/internal.h"

namespace orvex::auth::webauthn::internal {
namespace {

// WebAuthn structures nest three or four levels; extensions a few more.
constexpr int kMaxDepth = 16;

// Walks the encoding of one item without building anything. The bytes are borrowed, so they must
// outlive the scanner. pos_ stays at or below n_ throughout, which is why n_ - pos_ can be
// computed unsigned without wrapping.
class Scanner {
 public:
  explicit Scanner(std::string_view data)
      : p_(reinterpret_cast<const unsigned char*>(data.data())), n_(data.size()) {}

  // Consumes one item, contents included, and leaves pos_ just behind it. The bytes a1 01 02 are a
  // map head with arg 1, then two nested calls of one byte each, so pos_ ends at 3. Tags add a
  // level of depth just as arrays and maps do, which bounds the recursion.
  Status item(int depth) {
    if (depth > kMaxDepth) return Fail("CBOR: zu tief verschachtelt");
    if (pos_ >= n_) return Fail("CBOR: Daten zu kurz");
    const unsigned char ib = p_[pos_++];
    const int major = ib >> 5;
    const int info = ib & 0x1f;
    std::uint64_t arg = 0;
    if (info < 24) {
      arg = static_cast<std::uint64_t>(info);
    } else if (info <= 27) {
      // Info 24 to 27 selects 1, 2, 4 or 8 argument bytes, most significant first. With 19 01 00,
      // info is 25, len is 2 and arg becomes 256.
      const std::size_t len = std::size_t{1} << (info - 24);
      if (n_ - pos_ < len) return Fail("CBOR: Daten zu kurz");
      for (std::size_t i = 0; i < len; ++i) arg = (arg << 8) | p_[pos_++];
    } else if (info == 31) {
      return Fail("CBOR: unbestimmte Längen werden nicht angenommen");
    } else {
      return Fail("CBOR: ungültiges Anfangsbyte");
    }
    const std::uint64_t remaining = n_ - pos_;
    switch (major) {
      case 0:
      case 1:
      // For floats and longer simple values the argument bytes are the value itself, so the head
      // was already the whole item.
      case 7:
        return {};
      case 2:
      case 3:
        if (arg > remaining) return Fail("CBOR: Länge über das Datenende hinaus");
        pos_ += static_cast<std::size_t>(arg);
        return {};
      case 4:
        // Every element takes at least one byte.
        if (arg > remaining) return Fail("CBOR: Länge über das Datenende hinaus");
        for (std::uint64_t i = 0; i < arg; ++i) ORVEX_TRY(item(depth + 1));
        return {};
      case 5:
        // Dividing remaining avoids doubling an unchecked arg, which could wrap around to a small
        // number. Once this holds, 2 * arg in the loop cannot overflow.
        if (arg > remaining / 2) return Fail("CBOR: Länge über das Datenende hinaus");
        for (std::uint64_t i = 0; i < 2 * arg; ++i) ORVEX_TRY(item(depth + 1));
        return {};
      default:  // 6: a tag and its one item
        return item(depth + 1);
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

bool keyIsText(const cbor_item_t* key, std::string_view text) {
  return cbor_isa_string(key) && cbor_string_is_definite(key) &&
         std::string_view(reinterpret_cast<const char*>(cbor_string_handle(key)),
                          cbor_string_length(key)) == text;
}

// A key of another type makes integer() fail, which counts as no match; the error text is dropped,
// hence the empty name.
bool keyIsInt(const cbor_item_t* key, std::int64_t value) {
  auto v = integer(key, "");
  return v && *v == value;
}

// An absent key is a success holding nullptr, so callers can tell it from a malformed map. The
// loop runs on after a hit because a second match has to be refused. The result points into the
// map and is valid only as long as the map is.
template <typename Match>
Result<const cbor_item_t*> findMember(const cbor_item_t* map, Match match) {
  if (map == nullptr || !cbor_isa_map(map)) return Fail("CBOR: Map erwartet");
  const cbor_pair* pairs = cbor_map_handle(map);
  const cbor_item_t* found = nullptr;
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    if (!match(pairs[i].key)) continue;
    if (found != nullptr) return Fail("CBOR: Schlüssel doppelt vorhanden");
    found = pairs[i].value;
  }
  return found;
}

}  // namespace

// Bytes after the first item are left alone; the caller compares the length with the size if they
// matter.
Result<std::size_t> cborItemLength(std::string_view data) {
  Scanner scanner(data);
  ORVEX_TRY(scanner.item(0));
  return scanner.pos();
}

Result<CborPtr> decodeCBOR(std::string_view data, bool whole, std::size_t* consumed) {
  // The scan has to come first: a short head can declare billions of elements, and libcbor would
  // size its allocation by that count.
  ORVEX_ASSIGN_OR_RETURN(length, cborItemLength(data));
  if (whole && length != data.size()) return Fail("CBOR: überzählige Bytes nach dem Objekt");
  cbor_load_result result{};
  CborPtr item(cbor_load(reinterpret_cast<cbor_data>(data.data()), length, &result));
  if (!item || result.error.code != CBOR_ERR_NONE) return Fail("CBOR: nicht lesbar");
  // Both readers must agree on where the item ends, since the caller continues from that offset.
  // consumed is written only on success.
  if (result.read != length) return Fail("CBOR: Länge uneinheitlich");
  if (consumed != nullptr) *consumed = length;
  return item;
}

Result<const cbor_item_t*> mapGet(const cbor_item_t* map, std::string_view key) {
  return findMember(map, [&](const cbor_item_t* k) { return keyIsText(k, key); });
}

Result<const cbor_item_t*> mapGetInt(const cbor_item_t* map, std::int64_t key) {
  return findMember(map, [&](const cbor_item_t* k) { return keyIsInt(k, key); });
}

// Takes a nullptr from mapGet or mapGetInt directly, so a missing member and one of the wrong type
// fail alike. The copy is made by length, keeps zero bytes and outlives the item.
Result<std::string> byteString(const cbor_item_t* item, std::string_view what) {
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) {
    return Fail(Errorf("{}: Byte-Folge erwartet", what));
  }
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)),
                     cbor_bytestring_length(item));
}

Result<std::string> textString(const cbor_item_t* item, std::string_view what) {
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item)) {
    return Fail(Errorf("{}: Text erwartet", what));
  }
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)),
                     cbor_string_length(item));
}

Result<std::int64_t> integer(const cbor_item_t* item, std::string_view what) {
  if (item == nullptr || !(cbor_isa_uint(item) || cbor_isa_negint(item))) {
    return Fail(Errorf("{}: Zahl erwartet", what));
  }
  const std::uint64_t raw = cbor_get_int(item);
  // For negative integers raw is the encoded argument, not the value: raw 6 means -7. The bound
  // also keeps the last line from overflowing, as the largest raw, 2^63 - 1, gives exactly -2^63.
  if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Fail(Errorf("{}: Zahl zu groß", what));
  }
  const auto v = static_cast<std::int64_t>(raw);
  // A negative integer n is encoded as -1 - n.
  return cbor_isa_negint(item) ? -1 - v : v;
}

// Returns the 32 raw digest bytes, not hex text.
std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace orvex::auth::webauthn::internal
