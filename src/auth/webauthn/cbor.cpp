// Our CBOR reader for the few structures WebAuthn sends (attestation objects, COSE keys,
// extension maps): definite lengths only, a fixed nesting cap, every length held against the
// bytes that remain before it is used, and typed accessors that never trust a type or a length.
#include <openssl/sha.h>

#include <limits>

#include "auth/webauthn/internal.h"
#include "common/utf8.h"

namespace orvex::auth::webauthn::internal {
namespace {

// WebAuthn structures nest three or four levels; extensions a few more. The reader recurses
// once per level, so this also bounds its stack.
constexpr int kMaxDepth = 16;

using Type = CborValue::Type;

// Reads one item and everything inside it. Faults of form (truncation, reserved or indefinite
// heads, implausible lengths, depth) end the read at once. Content that is well-formed but not
// acceptable (text that is not UTF-8, an unassigned simple value or tag) is only noted and the read
// goes on, so a fault of form anywhere in the item, and bytes after it, are reported first.
class Reader {
 public:
  explicit Reader(std::string_view data)
      : p_(reinterpret_cast<const unsigned char*>(data.data())), n_(data.size()) {}

  // Reads the item at `depth`; with `out`, builds it there, otherwise only checks it.
  Status item(int depth, CborValue* out) {
    if (depth > kMaxDepth) return Fail("CBOR: zu tief verschachtelt");
    if (pos_ >= n_) return Fail("CBOR: Daten zu kurz");
    const unsigned char ib = p_[pos_++];
    const int major = ib >> 5;
    const int info = ib & 0x1f;
    std::uint64_t arg = 0;
    if (info < 24) {
      arg = static_cast<std::uint64_t>(info);
    } else if (info <= 27) {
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
        set(out, major == 0 ? Type::Unsigned : Type::Negative, arg);
        return {};
      case 2:
      case 3: {
        if (arg > remaining) return Fail("CBOR: Länge über das Datenende hinaus");
        const std::string_view content(reinterpret_cast<const char*>(p_ + pos_),
                                       static_cast<std::size_t>(arg));
        pos_ += content.size();
        if (major == 3 && !ValidUTF8(content)) unacceptable_ = true;
        set(out, major == 2 ? Type::Bytes : Type::Text, 0);
        if (out != nullptr) out->bytes.assign(content);
        return {};
      }
      case 4:
        // Every element takes at least one byte.
        if (arg > remaining) return Fail("CBOR: Länge über das Datenende hinaus");
        set(out, Type::Array, 0);
        return children(arg, depth, out);
      case 5:
        if (arg > remaining / 2) return Fail("CBOR: Länge über das Datenende hinaus");
        set(out, Type::Map, 0);
        return children(2 * arg, depth, out);
      case 6:  // a tag and its one item
        // Tags 6 to 20 in the initial byte were unassigned in RFC 7049 and have always been
        // refused here; WebAuthn sends no tags at all.
        if (info >= 6 && info <= 20) unacceptable_ = true;
        set(out, Type::Tag, arg);
        return children(1, depth, out);
      default:
        return simple(info, arg, out);
    }
  }

  std::size_t pos() const { return pos_; }
  bool unacceptable() const { return unacceptable_; }

 private:
  static void set(CborValue* out, Type type, std::uint64_t number) {
    if (out == nullptr) return;
    out->type = type;
    out->number = number;
  }

  // The `count` items inside a container, one level deeper. Elements are appended as they
  // are read rather than reserved from the announced count, so memory follows the bytes
  // actually present.
  Status children(std::uint64_t count, int depth, CborValue* out) {
    for (std::uint64_t i = 0; i < count; ++i) {
      ORVEX_TRY(item(depth + 1, out != nullptr ? &out->items.emplace_back() : nullptr));
    }
    return {};
  }

  // Major type 7: false, true, null, undefined and the three float widths. Simple values
  // 0 to 19 are unassigned, and one-byte simple values are unassigned or not well-formed.
  Status simple(int info, std::uint64_t arg, CborValue* out) {
    if (info >= 25) {
      set(out, Type::Float, arg);
      if (out != nullptr) out->float_bytes = 1 << (info - 24);
      return {};
    }
    if (info < 20 || info == 24) unacceptable_ = true;
    set(out, Type::Simple, arg);
    return {};
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  bool unacceptable_ = false;
};

bool keyIsText(const CborValue& key, std::string_view text) {
  return key.Is(Type::Text) && key.bytes == text;
}

bool keyIsInt(const CborValue& key, std::int64_t value) {
  auto v = integer(&key, "");
  return v && *v == value;
}

template <typename Match>
Result<const CborValue*> findMember(const CborValue* map, Match match) {
  if (map == nullptr || !map->Is(Type::Map)) return Fail("CBOR: Map erwartet");
  const CborValue* found = nullptr;
  for (std::size_t i = 0; i + 1 < map->items.size(); i += 2) {
    if (!match(map->items[i])) continue;
    if (found != nullptr) return Fail("CBOR: Schlüssel doppelt vorhanden");
    found = &map->items[i + 1];
  }
  return found;
}

}  // namespace

Result<std::size_t> cborItemLength(std::string_view data) {
  Reader reader(data);
  ORVEX_TRY(reader.item(0, nullptr));
  return reader.pos();
}

Result<CborValue> decodeCBOR(std::string_view data, bool whole, std::size_t* consumed) {
  Reader reader(data);
  CborValue value;
  ORVEX_TRY(reader.item(0, &value));
  if (whole && reader.pos() != data.size()) return Fail("CBOR: überzählige Bytes nach dem Objekt");
  if (reader.unacceptable()) return Fail("CBOR: nicht lesbar");
  if (consumed != nullptr) *consumed = reader.pos();
  return value;
}

Result<const CborValue*> mapGet(const CborValue* map, std::string_view key) {
  return findMember(map, [&](const CborValue& k) { return keyIsText(k, key); });
}

Result<const CborValue*> mapGetInt(const CborValue* map, std::int64_t key) {
  return findMember(map, [&](const CborValue& k) { return keyIsInt(k, key); });
}

Result<std::string> byteString(const CborValue* item, std::string_view what) {
  if (item == nullptr || !item->Is(Type::Bytes)) return Fail(Errorf("{}: Byte-Folge erwartet", what));
  return item->bytes;
}

Result<std::string> textString(const CborValue* item, std::string_view what) {
  if (item == nullptr || !item->Is(Type::Text)) return Fail(Errorf("{}: Text erwartet", what));
  return item->bytes;
}

Result<std::int64_t> integer(const CborValue* item, std::string_view what) {
  if (item == nullptr || !(item->Is(Type::Unsigned) || item->Is(Type::Negative))) {
    return Fail(Errorf("{}: Zahl erwartet", what));
  }
  const std::uint64_t raw = item->number;
  if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Fail(Errorf("{}: Zahl zu groß", what));
  }
  const auto v = static_cast<std::int64_t>(raw);
  // A negative integer n is encoded as -1 - n.
  return item->Is(Type::Negative) ? -1 - v : v;
}

// Returns the 32 raw digest bytes, not hex text.
std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace orvex::auth::webauthn::internal
