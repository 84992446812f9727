// bcrypt password hashes, random tokens and generated passwords, and the first-admin banner.
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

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
  // crypt(3) reads the password as a C string: a NUL byte would silently cut it short, so a
  // later login with only the part before it would match.
  if (password.find('\0') != std::string_view::npos)
    return Fail("bcrypt: password contains a NUL byte");
  ORVEX_ASSIGN_OR_RETURN(salt_bytes, randomBytes(16));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), salt_bytes.data(),
                       static_cast<int>(salt_bytes.size()), setting, sizeof setting) == nullptr)
    return Fail(fmt::format("bcrypt: salt: {}", std::strerror(errno)));
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') return Fail("bcrypt: hashing failed");
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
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
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  std::string setting(hash);
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  bool ok = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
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
