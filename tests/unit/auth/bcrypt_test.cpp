#include "auth/bcrypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/internal.h"
#include "windows/bcrypt_vectors.h"

// Our bcrypt against libxcrypt, whose crypt(3) made every hash stored before it and which
// stays here as the reference: the same text for every password, salt, cost and prefix we
// make or verify, the same refusals of malformed settings, and both ways of verification.
namespace orvex::auth {
namespace {

// crypt_r's answer, or nullopt where it fails ("*0"/"*1" or no result).
std::optional<std::string> xcrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

TEST(Bcrypt, PublishedAndRecordedVectors) {
  using Table = std::span<const bcrypt_vectors::Vector>;
  for (Table table : {Table(bcrypt_vectors::kPublished), Table(bcrypt_vectors::kRecorded)}) {
    for (const auto& v : table) {
      SCOPED_TRACE(printable(v.password) + " / " + std::string(v.setting));
      EXPECT_EQ(bcrypt::Hash(v.password, v.setting), v.hash);
      EXPECT_EQ(xcrypt(std::string(v.password), std::string(v.setting)), v.hash);
    }
  }
}

TEST(Bcrypt, EqualToLibxcryptOverPasswordsSaltsAndCosts) {
  const std::string passwords[] = {
      "",
      "a",
      std::string(71, 'z'),
      std::string(72, 'z'),
      std::string(70, 'z') + "\xc3\xa4",  // 72 bytes ending in an umlaut
      "\xff\xa3",
      "\xff\xff\xff",                      // $2a$'s countermeasure
      "\x80\x7f\xff\x01",
      "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, \xc3\x84rger \xe2\x82\xac",
      "passwort mit  leerzeichen\t",
  };
  // 22 salt characters; the last one of the second, third and fourth is not canonical (its low
  // four bits are set), the fourth also holds the alphabet's two ends.
  const std::string salts[] = {
      "abcdefghijklmnopqrstuu",
      "0123456789ABCDEFGHIJKz",
      "./ABCDEFGHIJKLMNOPQRS9",
      "..........//////////./",
  };
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    for (const char* cost : {"04", "05"}) {
      for (const auto& salt : salts) {
        const std::string setting = std::string(prefix) + cost + "$" + salt;
        for (const auto& pw : passwords) {
          SCOPED_TRACE(printable(pw) + " / " + setting);
          auto ours = bcrypt::Hash(pw, setting);
          ASSERT_TRUE(ours);
          EXPECT_EQ(ours, xcrypt(pw, setting));
          // A whole hash text as the setting gives the same text.
          EXPECT_EQ(bcrypt::Hash(pw, *ours), ours);
        }
      }
    }
  }
  // The production cost, once.
  const std::string setting = "$2a$12$" + salts[1];
  const std::string pw = "Zubeh\xc3\xb6r \xc3\x84";
  EXPECT_EQ(bcrypt::Hash(pw, setting), xcrypt(pw, setting));
}

TEST(Bcrypt, MalformedSettingsFailLikeLibxcrypt) {
  const std::string salt = "abcdefghijklmnopqrstuu";
  const std::string good_hash = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  const std::string settings[] = {
      "",
      "$2a$05$",
      "$2a$05$" + salt.substr(0, 21),  // one salt character short
      "$2a$03$" + salt,                // cost below 4
      "$2a$32$" + salt,                // above 31
      "$2a$99$" + salt,
      "$2a$4$" + salt + "u",           // one digit
      "$2a$0a$" + salt,
      "$2a$05x" + salt,
      "$2a$05$" + salt.substr(0, 10) + "!" + salt.substr(11),  // outside the alphabet
      "$2a$05$" + salt.substr(0, 21) + "$",
      "$2a$05$" + salt.substr(0, 10) + "+" + salt.substr(11),  // RFC 4648's alphabet
      "$2c$05$" + salt,
      "$2$05$" + salt,
      "$3a$05$" + salt,
      "$2A$05$" + salt,
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(bcrypt::Hash("U*U", setting), std::nullopt);
    EXPECT_EQ(xcrypt("U*U", setting), std::nullopt);
  }
  // Beyond the 29 characters of a setting both read nothing but the characters crypt(3)
  // refuses anywhere; a NUL byte ends the setting as it ended crypt(3)'s C string.
  for (int c = 1; c < 256; ++c) {
    const std::string tail = std::string("ab") + static_cast<char>(c) + "cd";
    const std::string setting = good_hash.substr(0, bcrypt::kSettingSize) + tail;
    SCOPED_TRACE(printable(tail));
    auto expected = xcrypt("U*U", setting);
    EXPECT_EQ(bcrypt::Hash("U*U", setting), expected);
    if (c == '$' || c == '.' || c == '~') {
      EXPECT_EQ(expected, good_hash);
    }
    if (c == '*' || c == ':' || c == ' ' || c == 0xff) {
      EXPECT_EQ(expected, std::nullopt);
    }
  }
  EXPECT_EQ(bcrypt::Hash("U*U", good_hash + std::string("\0 :", 3)), good_hash);
  // $2x$ (the old sign-extension bug, which libxcrypt still computes) is refused here: no
  // stored hash of ours has it.
  EXPECT_EQ(bcrypt::Hash("\xa3", "$2x$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"),
            std::nullopt);
  // Passwords the program refuses are refused by the hash itself too.
  EXPECT_EQ(bcrypt::Hash(std::string(73, 'a'), good_hash), std::nullopt);
  EXPECT_EQ(bcrypt::Hash(std::string("U*U\0x", 5), good_hash), std::nullopt);
}

TEST(Bcrypt, SettingEqualsLibxcryptGensalt) {
  std::array<unsigned char, 16> zeros{}, ones{}, counting{};
  ones.fill(0xff);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<unsigned char>(i * 17 + 3);
  for (const auto* salt : {&zeros, &ones, &counting}) {
    for (const char* prefix : {"$2a$", "$2b$"}) {
      for (int cost : {4, 12, 31}) {
        char expected[CRYPT_GENSALT_OUTPUT_SIZE];
        ASSERT_NE(crypt_gensalt_rn(prefix, static_cast<unsigned long>(cost),
                                   reinterpret_cast<const char*>(salt->data()), 16, expected,
                                   sizeof expected),
                  nullptr);
        EXPECT_EQ(bcrypt::Setting(prefix[2], cost, *salt), std::string(expected));
      }
    }
  }
  EXPECT_EQ(bcrypt::Setting('a', 3, zeros), std::nullopt);
  EXPECT_EQ(bcrypt::Setting('a', 32, zeros), std::nullopt);
  EXPECT_EQ(bcrypt::Setting('y', 12, zeros), std::nullopt);
  EXPECT_EQ(bcrypt::Setting('x', 12, zeros), std::nullopt);
}

TEST(Bcrypt, StoredHashesVerifyBothWays) {
  const std::string pw = "Werkstatt-\xc3\x96l 2027";
  // A hash made the way the program made them until now (crypt_gensalt_rn "$2a$", cost 12).
  const char salt_bytes[16] = {'\x13', '\x9a', '\x00', '\xff', 'q', 'r', 's', 't',
                               '\x80', '\x01', '\x7f', '\xfe', '1', '2', '3', '4'};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$2a$", 12, salt_bytes, 16, setting, sizeof setting), nullptr);
  auto stored = xcrypt(pw, setting);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(VerifyPassword(*stored, pw));
  EXPECT_FALSE(VerifyPassword(*stored, pw + "!"));
  // And ours verify with crypt(3), should the program ever go back.
  auto ours = HashPassword(pw);
  ASSERT_TRUE(ours) << ours.error().Message();
  EXPECT_EQ(xcrypt(pw, *ours), *ours);
  // The login's dummy hash is a well-formed hash of the production cost for both.
  EXPECT_EQ(bcrypt::Hash("x", kDummyHash), xcrypt("x", std::string(kDummyHash)));
}

TEST(Bcrypt, MalformedStoredHashesNeverMatch) {
  const std::string pw = "U*U";
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  ASSERT_TRUE(VerifyPassword(good, pw));
  std::string non_canonical = good;  // same salt bytes, so crypt(3) yields `good` for it
  non_canonical[28] = '/';
  ASSERT_EQ(xcrypt(pw, non_canonical), good);
  const std::string hashes[] = {
      non_canonical,
      good.substr(0, 59),
      good + ".",
      good.substr(0, 29),
      "$2x" + good.substr(3),
      "$2a$04" + good.substr(6),
      "$2a$32" + good.substr(6),
      "$2a$05$CCCCCCCCCCCCCCCCCCCC!." + good.substr(29),
      std::string(good).replace(40, 1, std::string(1, '\0')),
  };
  for (const auto& hash : hashes) {
    SCOPED_TRACE(printable(hash));
    auto r = VerifyPassword(hash, pw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "bcrypt: hashedPassword is not the hash of the given password");
  }
  for (const std::string hash : {"", "$2a$0", "$1$abcdefgh$xyz", "2a$05$CCCCCCCCCCC"}) {
    auto r = VerifyPassword(hash, pw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "bcrypt: invalid hash");
  }
}

}  // namespace
}  // namespace orvex::auth
