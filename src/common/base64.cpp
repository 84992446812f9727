/*
 * Both Base64 forms share one encoder and one decoder, told apart by the alphabet and, when
 * encoding, a padding flag. The decoder knows no padding, so the standard form checks the length
 * and strips the "=" signs first, while the URL form passes its text straight on.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace orvex {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Without the casts to unsigned char, a byte from 0x80 up could sign-extend over its
    // neighbours in the group.
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                            static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One left-over byte gives two characters, two give three, with zeros as the missing low bits:
    // "M" (0x4D) yields indexes 19 and 16, so "TQ==" when padded.
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes unpadded groups. Leftover bits of a final partial group are dropped, as common
// decoders do.
Result<std::string> decode(std::string_view text, std::string_view alphabet) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  // A single character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("Base64: ungültige Länge");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  // Only the low `bits` bits are still pending; older ones shift out at the top. For "TQ", 19 and
  // 16 make 1232 with 12 bits, and 1232 >> 4 is 77, "M".
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail("Base64: ungültiges Zeichen an Stelle " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("Base64: ungültige Länge");
  std::string_view body = text;
  // At most two signs are removed; a third stays in the body, where decode rejects it.
  if (body.ends_with("==")) {
    body.remove_suffix(2);
  } else if (body.ends_with("=")) {
    body.remove_suffix(1);
  }
  return decode(body, kStd);
}

std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }

Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL); }

}  // namespace orvex
