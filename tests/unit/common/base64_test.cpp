/*
 * Compares the standard and the URL-safe codec with fixed vectors in both directions, then checks
 * output lengths and the malformed texts that each decoder must refuse.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(Base64, RoundTripBothAlphabets) {
  struct Case {
    std::string data, std_text, url_text;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
      {std::string("\x00\x00", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.std_text);
    EXPECT_EQ(Base64URLEncode(c.data), c.url_text);
    auto s = Base64Decode(c.std_text);
    ASSERT_TRUE(s.has_value()) << c.std_text;
    EXPECT_EQ(*s, c.data);
    auto u = Base64URLDecode(c.url_text);
    ASSERT_TRUE(u.has_value()) << c.url_text;
    EXPECT_EQ(*u, c.data);
  }
}

TEST(Base64, TokenLength) {
  // 32 random bytes give the 43-character tokens; 64-byte signatures 88 characters.
  EXPECT_EQ(Base64URLEncode(std::string(32, '\x5a')).size(), 43u);
  // 64 bytes are 21 full groups (84 characters) plus one byte, which padding fills to four more.
  EXPECT_EQ(Base64Encode(std::string(64, '\x01')).size(), 88u);
}

TEST(Base64, RejectsMalformed) {
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "-__-", "Zm=v", "=Zm9", "Zm9vY"})
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  // A lone leftover character holds six bits, too few for a byte, so Z and Zm9vY fail even where
  // padding is not expected.
  for (std::string bad : {"Zg==", "+//+", "Z", "Zm9vY", "a b"})
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace orvex
