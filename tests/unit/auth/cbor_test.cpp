// Our CBOR reader held against libcbor, which WebAuthn used before: over a table of hostile
// inputs and over every CBOR structure of the shared fixtures with all their truncations and
// single-byte changes, both accept the same inputs, read the same number of bytes and yield the
// same structure. libcbor knows nothing of our limits, so the reference adds them on top of its
// tree: nothing indefinite, at most 16 levels below the top.
#include "auth/webauthn/internal.h"

#include <cbor.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "auth/webauthn/webauthn.h"
#include "common/base64.h"

namespace orvex::auth::webauthn::internal {
namespace {

using ::testing::HasSubstr;

constexpr int kMaxDepth = 16;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// "1b ff 00" as bytes.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string floatText(int width, double value) {
  if (std::isnan(value)) return "f" + std::to_string(width) + ":nan";
  char buf[64];
  std::snprintf(buf, sizeof buf, "f%d:%a", width, value);
  return buf;
}

// Half precision the way IEEE 754 defines it (and libcbor converts it).
double halfValue(std::uint64_t bits) {
  const int exp = static_cast<int>((bits >> 10) & 0x1f);
  const int mant = static_cast<int>(bits & 0x3ff);
  double v = exp == 0    ? std::ldexp(mant, -24)
             : exp != 31 ? std::ldexp(mant + 1024, exp - 25)
             : mant == 0 ? INFINITY
                         : NAN;
  return (bits & 0x8000) != 0 ? -v : v;
}

// One text form for both trees, so a difference shows where it lies.
std::string render(const CborValue& v) {
  using Type = CborValue::Type;
  std::string out;
  switch (v.type) {
    case Type::Unsigned:
      return "u" + std::to_string(v.number);
    case Type::Negative:
      return "n" + std::to_string(v.number);
    case Type::Bytes:
      return "b'" + hex(v.bytes) + "'";
    case Type::Text:
      return "t'" + hex(v.bytes) + "'";
    case Type::Array:
    case Type::Map:
      out = v.type == Type::Array ? "[" : "{";
      for (const CborValue& item : v.items) out += render(item) + ",";
      return out + (v.type == Type::Array ? "]" : "}");
    case Type::Tag:
      return "tag" + std::to_string(v.number) + "(" + render(v.items.at(0)) + ")";
    case Type::Simple:
      return "s" + std::to_string(v.number);
    case Type::Float:
      if (v.float_bytes == 2) return floatText(2, halfValue(v.number));
      if (v.float_bytes == 4) {
        return floatText(4, std::bit_cast<float>(static_cast<std::uint32_t>(v.number)));
      }
      return floatText(8, std::bit_cast<double>(v.number));
  }
  return "?";
}

// libcbor's tree in the same form; nullopt where our limits refuse it.
std::optional<std::string> render(cbor_item_t* item, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  std::string out;
  switch (cbor_typeof(item)) {
    case CBOR_TYPE_UINT:
      return "u" + std::to_string(cbor_get_int(item));
    case CBOR_TYPE_NEGINT:
      return "n" + std::to_string(cbor_get_int(item));
    case CBOR_TYPE_BYTESTRING:
    case CBOR_TYPE_STRING: {
      const bool bytes = cbor_isa_bytestring(item);
      if (bytes ? !cbor_bytestring_is_definite(item) : !cbor_string_is_definite(item)) return std::nullopt;
      const auto* data = bytes ? cbor_bytestring_handle(item) : cbor_string_handle(item);
      const std::size_t size = bytes ? cbor_bytestring_length(item) : cbor_string_length(item);
      return std::string(bytes ? "b'" : "t'") + hex({reinterpret_cast<const char*>(data), size}) + "'";
    }
    case CBOR_TYPE_ARRAY:
      if (!cbor_array_is_definite(item)) return std::nullopt;
      out = "[";
      for (std::size_t i = 0; i < cbor_array_size(item); ++i) {
        auto child = render(cbor_array_handle(item)[i], depth + 1);
        if (!child) return std::nullopt;
        out += *child + ",";
      }
      return out + "]";
    case CBOR_TYPE_MAP:
      if (!cbor_map_is_definite(item)) return std::nullopt;
      out = "{";
      for (std::size_t i = 0; i < cbor_map_size(item); ++i) {
        auto key = render(cbor_map_handle(item)[i].key, depth + 1);
        auto value = render(cbor_map_handle(item)[i].value, depth + 1);
        if (!key || !value) return std::nullopt;
        out += *key + "," + *value + ",";
      }
      return out + "}";
    case CBOR_TYPE_TAG: {
      cbor_item_t* tagged = cbor_tag_item(item);
      auto child = render(tagged, depth + 1);
      cbor_decref(&tagged);
      if (!child) return std::nullopt;
      return "tag" + std::to_string(cbor_tag_value(item)) + "(" + *child + ")";
    }
    case CBOR_TYPE_FLOAT_CTRL:
      switch (cbor_float_get_width(item)) {
        case CBOR_FLOAT_0:
          return "s" + std::to_string(cbor_ctrl_value(item));
        case CBOR_FLOAT_16:
          return floatText(2, cbor_float_get_float2(item));
        case CBOR_FLOAT_32:
          return floatText(4, cbor_float_get_float4(item));
        case CBOR_FLOAT_64:
          return floatText(8, cbor_float_get_float8(item));
      }
  }
  return std::nullopt;
}

// libcbor allocates an array's or a map's slots from the announced count before reading any
// element. A count above the number of input bytes can never be met, so the reference refuses
// it from libcbor's own stream of heads, up to the end of the first item, instead of letting
// libcbor try a huge allocation. Anything indefinite there is refused by our limits anyway.
bool countsFitInput(std::string_view data) {
  struct Seen {
    std::size_t limit;
    std::uint64_t pending = 1;  // items of the first one still to come
    bool fits = true;
  } seen{data.size()};
  cbor_callbacks callbacks = cbor_empty_callbacks;
  callbacks.array_start = [](void* s, std::size_t n) {
    auto* x = static_cast<Seen*>(s);
    x->fits = x->fits && n <= x->limit;
    if (x->fits) x->pending += n;
  };
  callbacks.map_start = [](void* s, std::size_t n) {
    auto* x = static_cast<Seen*>(s);
    x->fits = x->fits && n <= x->limit;
    if (x->fits) x->pending += 2 * n;
  };
  callbacks.tag = [](void* s, std::uint64_t) { ++static_cast<Seen*>(s)->pending; };
  auto indefinite = [](void* s) { static_cast<Seen*>(s)->fits = false; };
  callbacks.byte_string_start = callbacks.string_start = callbacks.indef_array_start =
      callbacks.indef_map_start = callbacks.indef_break = indefinite;
  const auto* p = reinterpret_cast<cbor_data>(data.data());
  for (std::size_t pos = 0; pos < data.size() && seen.fits && seen.pending > 0;) {
    const cbor_decoder_result r = cbor_stream_decode(p + pos, data.size() - pos, &callbacks, &seen);
    if (r.status != CBOR_DECODER_FINISHED || r.read == 0) break;
    pos += r.read;
    --seen.pending;
  }
  return seen.fits;
}

struct Reading {
  std::optional<std::string> tree;  // nullopt: refused
  std::size_t read = 0;
};

Reading reference(std::string_view data) {
  if (!countsFitInput(data)) return {};
  cbor_load_result result{};
  cbor_item_t* item = cbor_load(reinterpret_cast<cbor_data>(data.data()), data.size(), &result);
  if (item == nullptr) return {};
  Reading r;
  if (result.error.code == CBOR_ERR_NONE) r = {render(item, 0), result.read};
  cbor_decref(&item);
  return r;
}

// Both readers on `data`; on agreement returns our error (empty when accepted).
std::string compare(std::string_view data, std::string_view what) {
  const Reading want = reference(data);
  std::size_t consumed = 0;
  auto got = decodeCBOR(data, false, &consumed);
  EXPECT_EQ(got.has_value(), want.tree.has_value())
      << what << ": " << hex(data) << (got ? "" : " ours: " + got.error().Message());
  if (!got || !want.tree) return got ? "" : got.error().Message();
  EXPECT_EQ(render(*got), *want.tree) << what << ": " << hex(data);
  EXPECT_EQ(consumed, want.read) << what;
  // The length scan that builds nothing agrees with the reading.
  EXPECT_EQ(cborItemLength(data).value_or(0), consumed) << what;
  return "";
}

TEST(CborReader, HostileInputsAgreeWithLibcbor) {
  const std::string nested16 = std::string(16, '\x81') + '\0';
  struct Case {
    const char* what;
    std::string data;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"small and one-byte integers", unhex("83 00 17 18 18"), nullptr},
      {"largest unsigned", unhex("1b ff ff ff ff ff ff ff ff"), nullptr},
      {"non-minimal arguments", unhex("84 19 00 01 1a 00 00 00 01 1b 00 00 00 00 00 00 00 01 38 00"), nullptr},
      {"negative edges -1, -2^63, -2^64", unhex("83 20 3b 7f ff ff ff ff ff ff ff 3b ff ff ff ff ff ff ff ff"), nullptr},
      {"byte strings with every length size", unhex("84 40 41 00 59 00 02 01 02 5b 00 00 00 00 00 00 00 01 ff"), nullptr},
      {"text: umlaut, 4-byte and highest code point", unhex("83 62 c3 a4 64 f0 9f 8f 8d 64 f4 8f bf bf"), nullptr},
      {"map with int, text and array keys", unhex("a3 01 02 61 61 40 81 00 f6"), nullptr},
      {"map with a key twice (lookups refuse it)", unhex("a2 01 02 01 03"), nullptr},
      {"tags, also nested and the largest", unhex("83 c1 1a 00 00 00 01 d8 20 c2 41 00 db ff ff ff ff ff ff ff ff 00"), nullptr},
      {"false true null undefined", unhex("84 f4 f5 f6 f7"), nullptr},
      {"halves: one, subnormal, infinity, NaN", unhex("84 f9 3c 00 f9 00 01 f9 fc 00 f9 7e 00"), nullptr},
      {"single and double", unhex("82 fa 47 c3 50 00 fb 3f f1 99 99 99 99 99 9a"), nullptr},
      {"nesting of 16 levels", nested16, nullptr},
      {"bytes after the item are left", unhex("01 02"), nullptr},
      {"empty", "", "zu kurz"},
      {"truncated argument", unhex("19 01"), "zu kurz"},
      {"truncated 8-byte argument", unhex("3b 00 00"), "zu kurz"},
      {"missing element", unhex("82 18 01"), "zu kurz"},
      {"truncated float", unhex("fa 00 00"), "zu kurz"},
      {"reserved argument size", unhex("1c"), "Anfangsbyte"},
      {"reserved head in a byte string", unhex("5d"), "Anfangsbyte"},
      {"reserved head in a map", unhex("a1 01 fe"), "Anfangsbyte"},
      {"indefinite byte string", unhex("5f 41 00 ff"), "unbestimmte"},
      {"indefinite text", unhex("7f 61 61 ff"), "unbestimmte"},
      {"indefinite array inside", unhex("81 9f 01 ff"), "unbestimmte"},
      {"indefinite map", unhex("bf 01 02 ff"), "unbestimmte"},
      {"lone break", unhex("ff"), "unbestimmte"},
      {"byte string longer than the data", unhex("43 01 02"), "Länge"},
      {"byte string of 2^63", unhex("5b 80 00 00 00 00 00 00 00 00"), "Länge"},
      {"text of 2^64-1", unhex("7b ff ff ff ff ff ff ff ff 00"), "Länge"},
      {"array of 2^63", unhex("9b 80 00 00 00 00 00 00 00 00"), "Länge"},
      {"array of 2^32", unhex("9a ff ff ff ff 00"), "Länge"},
      {"map of 2^62 pairs", unhex("bb 40 00 00 00 00 00 00 00 00 00"), "Länge"},
      {"map of two pairs in three bytes", unhex("a2 01 02 03"), "Länge"},
      {"nesting of 17 levels", std::string(17, '\x81') + '\0', "verschachtelt"},
      {"17 levels of tags", std::string(17, '\xc1') + '\0', "verschachtelt"},
      {"17 levels of maps", []{ std::string s; for (int i = 0; i < 17; ++i) s += "\xa1\x01"; return s + '\0'; }(), "verschachtelt"},
      {"invalid byte in text", unhex("61 ff"), "nicht lesbar"},
      {"overlong text", unhex("62 c0 80"), "nicht lesbar"},
      {"surrogate in text", unhex("63 ed a0 80"), "nicht lesbar"},
      {"code point above U+10FFFF", unhex("64 f4 90 80 80"), "nicht lesbar"},
      {"text cut inside a character", unhex("61 c3"), "nicht lesbar"},
      {"invalid text as a map key", unhex("a1 61 80 00"), "nicht lesbar"},
      {"unassigned simple values", unhex("e0"), "nicht lesbar"},
      {"simple value 19", unhex("f3"), "nicht lesbar"},
      {"one-byte simple value", unhex("f8 20"), "nicht lesbar"},
      {"one-byte simple value below 32", unhex("f8 10"), "nicht lesbar"},
      {"short tag 6", unhex("c6 00"), "nicht lesbar"},
      {"short tag 20", unhex("d4 00"), "nicht lesbar"},
      // A fault of form anywhere wins over content that is only unacceptable.
      {"unassigned simple value before a reserved head", unhex("82 e0 1c"), "Anfangsbyte"},
  };
  for (const Case& c : cases) {
    const std::string error = compare(c.data, c.what);
    if (c.error == nullptr) {
      EXPECT_EQ(error, "") << c.what;
    } else {
      EXPECT_THAT(error, HasSubstr(c.error)) << c.what;
    }
  }
  // Every initial byte, followed by enough zeros for any argument.
  for (int b = 0; b < 0x100; ++b) compare(char(b) + std::string(9, '\0'), "initial byte");
  // Text contents of two bytes, and of three and four bytes over every second byte: the UTF-8
  // rule is the same one.
  for (int b = 0; b < 0x10000; ++b) compare(unhex("62") + char(b >> 8) + char(b & 0xff), "text");
  for (int lead = 0xe0; lead <= 0xf7; ++lead) {
    for (int second = 0; second < 0x100; ++second) {
      for (const char* tail : {"80", "bf", "7f", "c0", "80 80", "bf bf", "80 7f"}) {
        const std::string rest = char(lead) + std::string(1, char(second)) + unhex(tail);
        compare(char(0x60 + rest.size()) + rest, "text");
      }
    }
  }
  // Whole input, and the integer range both signs hold.
  EXPECT_THAT(decodeCBOR(unhex("01 02"), true).error().Message(), HasSubstr("überzählige"));
  auto ints = decodeCBOR(unhex("84 3b 7f ff ff ff ff ff ff ff 1b 7f ff ff ff ff ff ff ff "
                               "3b 80 00 00 00 00 00 00 00 1b 80 00 00 00 00 00 00 00"), true);
  ASSERT_TRUE(ints);
  EXPECT_EQ(integer(&ints->items[0], "n").value_or(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(integer(&ints->items[1], "n").value_or(0), std::numeric_limits<std::int64_t>::max());
  EXPECT_THAT(integer(&ints->items[2], "n").error().Message(), HasSubstr("zu groß"));
  EXPECT_THAT(integer(&ints->items[3], "n").error().Message(), HasSubstr("zu groß"));
}

// Every CBOR structure in the shared fixtures: attestation objects, the COSE keys inside their
// authenticator data and the stored ones, extension maps.
std::vector<std::string> fixtureSeeds() {
  std::vector<std::string> seeds;
  const auto dir = std::filesystem::path(ORVEX_SHARED_DIR) / "fixtures" / "webauthn";
  auto b64url = [](const nlohmann::json& v) { return DecodeBrowserBase64(v.get<std::string>()).value_or(""); };
  auto addAuthData = [&](const std::string& raw) {
    auto ad = ParseAuthenticatorData(raw);
    if (!ad) return;
    std::size_t used = 37;
    if (ad->attested) {
      seeds.push_back(ad->attested->public_key);
      used += 18 + ad->attested->id.size() + ad->attested->public_key.size();
    }
    if (ad->flags.extensions) seeds.push_back(raw.substr(used));
  };
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const auto f = nlohmann::json::parse(text.str());
    const auto& r = f["response"]["response"];
    if (r.contains("attestationObject")) {
      seeds.push_back(b64url(r["attestationObject"]));
      auto object = decodeCBOR(seeds.back(), true);
      if (object) {
        if (auto auth = mapGet(&*object, "authData"); auth && *auth) addAuthData((*auth)->bytes);
      }
    }
    if (r.contains("authenticatorData")) addAuthData(b64url(r["authenticatorData"]));
    if (f.contains("credential_public_key_b64url")) seeds.push_back(b64url(f["credential_public_key_b64url"]));
  }
  return seeds;
}

// The fixtures read, and so do all their truncations and single-byte changes alike. With
// ORVEX_CBOR_CORPUS naming a folder of fuzz inputs (tests/fuzz/run.sh leaves its grown corpus
// in its build folder), each of those is compared too, without its first byte, which picks the
// fuzzed parser.
TEST(CborReader, FixturesAndTheirMutationsAgreeWithLibcbor) {
  const std::vector<std::string> seeds = fixtureSeeds();
  ASSERT_GE(seeds.size(), 25u) << "fixtures missing?";
  for (const std::string& seed : seeds) {
    EXPECT_EQ(compare(seed, "fixture"), "") << hex(seed);
    for (std::size_t n = 0; n < seed.size(); ++n) compare(seed.substr(0, n), "truncated");
    for (std::size_t i = 0; i < seed.size(); ++i) {
      const int b = static_cast<unsigned char>(seed[i]);
      for (int to : {0x00, 0xff, b ^ 0x20, b ^ 0x80, b ^ 0x01, b + 0x18}) {
        std::string mutated = seed;
        mutated[i] = static_cast<char>(to);
        compare(mutated, "mutated");
      }
    }
  }
  if (const char* extra = std::getenv("ORVEX_CBOR_CORPUS")) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(extra)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (bytes.str().empty()) continue;
      compare(bytes.str().substr(1), entry.path().filename().string());
      ++n;
    }
    std::printf("%zu fuzz inputs compared\n", n);
  }
}

}  // namespace
}  // namespace orvex::auth::webauthn::internal
