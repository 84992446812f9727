// bcrypt password hashes, random tokens and generated passwords, and the first-admin banner.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "auth/bcrypt.h"
#include "auth/internal.h"
#include "common/base64.h"

namespace orvex::auth {

namespace {

constexpr int kBcryptCost = 12;
constexpr std::size_t kBcryptMaxBytes = 72;

Result<std::string> randomBytes(std::size_t n) {
  std::string buf(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1)
    return Fail("Zufallsquelle: RAND_bytes fehlgeschlagen");
  return buf;
}

}  // namespace

Result<std::string> hashPasswordCost(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxBytes) return Fail("bcrypt: password length exceeds 72 bytes");
  // bcrypt's key ends at the password's NUL byte, and the stored hashes were made by crypt(3),
  // which reads a C string: there a NUL byte would have cut the password short, so a later
  // login with only the part before it would match.
  if (password.find('\0') != std::string_view::npos)
    return Fail("bcrypt: password contains a NUL byte");
  ORVEX_ASSIGN_OR_RETURN(salt_bytes, randomBytes(bcrypt::kSaltBytes));
  auto setting = bcrypt::Setting(
      'a', cost,
      std::span<const unsigned char, bcrypt::kSaltBytes>(
          reinterpret_cast<const unsigned char*>(salt_bytes.data()), bcrypt::kSaltBytes));
  OPENSSL_cleanse(salt_bytes.data(), salt_bytes.size());
  if (!setting) return Fail("bcrypt: salt: Invalid argument");
  auto hash = bcrypt::Hash(password, *setting);
  if (!hash) return Fail("bcrypt: hashing failed");
  return std::move(*hash);
}

Result<std::string> HashPassword(std::string_view password) {
  return hashPasswordCost(password, kBcryptCost);
}

Status VerifyPassword(std::string_view hash, std::string_view password) {
  const Error mismatch("bcrypt: hashedPassword is not the hash of the given password");
  // bcrypt reads only the first 72 bytes: without this check, any text that starts with the
  // 72 bytes of a long password would match it. No stored hash can be of a longer password,
  // since hashing refuses them. The refusal takes no bcrypt time, whether the hash is a
  // user's or the login's dummy, so it tells nothing about the account either.
  if (password.size() > kBcryptMaxBytes) return Fail("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return Fail(mismatch);
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return Fail("bcrypt: invalid hash");
  // A stored hash that is malformed (prefix, cost, salt characters, length) yields no text or
  // one of another length, and so never matches.
  auto out = bcrypt::Hash(password, hash);
  bool ok = out && out->size() == hash.size() &&
            CRYPTO_memcmp(out->data(), hash.data(), hash.size()) == 0;
  if (out) OPENSSL_cleanse(out->data(), out->size());
  if (!ok) return Fail(mismatch);
  return {};
}

Result<std::string> newToken() {
  ORVEX_ASSIGN_OR_RETURN(bytes, randomBytes(32));
  return Base64URLEncode(bytes);
}

Result<std::string> GenerateRandomPassword() {
  ORVEX_ASSIGN_OR_RETURN(bytes, randomBytes(12));
  return Base64URLEncode(bytes);
}

std::string initialPasswordBanner(std::string_view password) {
  const std::string rule(64, '=');
  return fmt::format(
      "\n{0}\n  ORVEX — Initialer Admin-Account angelegt\n  Username: admin\n  Passwort: {1}\n"
      "  Bitte SOFORT nach Login ändern. Dieses Passwort wird nicht erneut angezeigt.\n{0}\n\n",
      rule, password);
}

void LogInitialPassword(std::string_view password) {
  // Standard output only: the log (stderr or the service's log file) never sees the password.
  const std::string text = initialPasswordBanner(password);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orvex::auth
