#pragma once
// Base64 in the two forms the program uses: standard alphabet with "=" padding (signatures,
// keys) and the URL-safe alphabet without padding (tokens, passkey ids).
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvex {

std::string Base64Encode(std::string_view data);
// Strict: the length must be a multiple of 4 with correct padding; other characters fail.
Result<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view data);
// Strict: no padding, no other characters, no impossible length.
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace orvex
