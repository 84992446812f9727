// bcrypt: Blowfish's expensive key schedule (EksBlowfishSetup) with 2^cost rounds, then the
// text "OrpheanBeholderScryDoubt" encrypted 64 times; salt and result in bcrypt's own Base64.
#include "auth/bcrypt.h"

#include <cstring>
#include <memory>

namespace orvex::auth::bcrypt {

namespace {

// bcrypt's Base64 alphabet: not the one of RFC 4648, and no padding.
constexpr char kAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSaltChars = 22;
constexpr std::size_t kHashBytes = 23;  // of the 24 the magic text yields, as every bcrypt does
constexpr char kMagic[] = "OrpheanBeholderScryDoubt";
// The bit that $2a$ flips in the first subkey when the buggy key expansion would collide.
constexpr std::uint32_t kCollisionFlip = 0x10000;

struct Blowfish {
  std::uint32_t p[18];
  std::uint32_t s[4][256];
};

// Characters crypt(3) refuses anywhere in a setting, tail included (they would break the
// colon-separated files hashes were once kept in): controls, space, '!', '*', ':', ';', '\\'
// and every byte from 0x7f.
bool refusedInSetting(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u >= 0x7f || c == '!' || c == '*' || c == ':' || c == ';' || c == '\\';
}

// The value of `c` in the alphabet, or -1.
int decodeChar(char c) {
  if (c == '.') return 0;
  if (c == '/') return 1;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 2;
  if (c >= 'a' && c <= 'z') return c - 'a' + 28;
  if (c >= '0' && c <= '9') return c - '0' + 54;
  return -1;
}

// Appends `bytes` in bcrypt's Base64 (the last group shortened, no padding).
void encode(const unsigned char* bytes, std::size_t n, std::string& out) {
  std::size_t i = 0;
  while (i < n) {
    unsigned c1 = bytes[i++];
    out += kAlphabet[c1 >> 2];
    c1 = (c1 & 0x03) << 4;
    if (i >= n) {
      out += kAlphabet[c1];
      break;
    }
    unsigned c2 = bytes[i++];
    out += kAlphabet[c1 | (c2 >> 4)];
    c1 = (c2 & 0x0f) << 2;
    if (i >= n) {
      out += kAlphabet[c1];
      break;
    }
    c2 = bytes[i++];
    out += kAlphabet[c1 | (c2 >> 6)];
    out += kAlphabet[c2 & 0x3f];
  }
}

// The 16 salt bytes of 22 characters; false on a character outside the alphabet. The last
// character gives only its two high bits (22 × 6 = 132 bits for 128).
bool decodeSalt(std::string_view text, unsigned char (&salt)[kSaltBytes]) {
  int v[kSaltChars];
  for (std::size_t i = 0; i < kSaltChars; ++i)
    if ((v[i] = decodeChar(text[i])) < 0) return false;
  std::size_t k = 0;
  for (std::size_t i = 0; k < kSaltBytes; i += 4) {
    salt[k++] = static_cast<unsigned char>((v[i] << 2) | ((v[i + 1] & 0x30) >> 4));
    if (k == kSaltBytes) break;
    salt[k++] = static_cast<unsigned char>(((v[i + 1] & 0x0f) << 4) | ((v[i + 2] & 0x3c) >> 2));
    salt[k++] = static_cast<unsigned char>(((v[i + 2] & 0x03) << 6) | v[i + 3]);
  }
  return true;
}

std::uint32_t bigEndianWord(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// Zeroes memory in a way the optimiser may not drop as a dead store.
void wipe(void* p, std::size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

inline std::uint32_t feistel(const Blowfish& bf, std::uint32_t x) {
  return ((bf.s[0][x >> 24] + bf.s[1][(x >> 16) & 0xff]) ^ bf.s[2][(x >> 8) & 0xff]) +
         bf.s[3][x & 0xff];
}

// One Blowfish block encryption of (l, r) in place: 16 rounds, the halves swapped at the end.
// Written out round by round: as a loop, -O2 leaves it rolled and cost 12 takes 8 % longer
// than libxcrypt's.
inline void encryptBlock(const Blowfish& bf, std::uint32_t& l, std::uint32_t& r) {
  const std::uint32_t* p = bf.p;
  std::uint32_t left = l ^ p[0];
  std::uint32_t right = r;
  right ^= feistel(bf, left) ^ p[1];
  left ^= feistel(bf, right) ^ p[2];
  right ^= feistel(bf, left) ^ p[3];
  left ^= feistel(bf, right) ^ p[4];
  right ^= feistel(bf, left) ^ p[5];
  left ^= feistel(bf, right) ^ p[6];
  right ^= feistel(bf, left) ^ p[7];
  left ^= feistel(bf, right) ^ p[8];
  right ^= feistel(bf, left) ^ p[9];
  left ^= feistel(bf, right) ^ p[10];
  right ^= feistel(bf, left) ^ p[11];
  left ^= feistel(bf, right) ^ p[12];
  right ^= feistel(bf, left) ^ p[13];
  left ^= feistel(bf, right) ^ p[14];
  right ^= feistel(bf, left) ^ p[15];
  left ^= feistel(bf, right) ^ p[16];
  l = right ^ p[17];
  r = left;
}

// Blowfish's key schedule after the subkeys were mixed: a running block, starting at zero and
// each time XORed with the next two words of `salt` (zero salt: none), encrypted and written
// over P and then the S-boxes, two words at a time.
template <bool kWithSalt>
void schedule(Blowfish& bf, const std::uint32_t (&salt)[4]) {
  std::uint32_t l = 0, r = 0;
  std::size_t k = 0;
  auto step = [&](std::uint32_t* dst) {
    if constexpr (kWithSalt) {
      l ^= salt[k];
      r ^= salt[k + 1];
      k ^= 2;
    }
    encryptBlock(bf, l, r);
    dst[0] = l;
    dst[1] = r;
  };
  for (std::size_t i = 0; i < 18; i += 2) step(&bf.p[i]);
  for (auto& box : bf.s)
    for (std::size_t i = 0; i < 256; i += 2) step(&box[i]);
}

// The 18 key words: the password and its terminating NUL, repeated, read as big-endian words
// (72 bytes in all, so the NUL of a 72-byte password is never read). `collides` tells whether
// the old sign-extension bug ($2x$) would have read the very same words although a high-bit
// byte stood inside a word.
void keyWords(std::string_view password, std::uint32_t (&key)[18], bool& collides) {
  std::size_t pos = 0;
  std::uint32_t diff = 0;
  bool inner_high_bit = false;
  for (auto& word : key) {
    std::uint32_t right = 0, buggy = 0;
    for (int j = 0; j < 4; ++j) {
      const auto c = pos < password.size() ? static_cast<unsigned char>(password[pos]) : 0u;
      right = (right << 8) | c;
      buggy = (buggy << 8) |
              static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
      if (j > 0 && (c & 0x80)) inner_high_bit = true;
      pos = pos == password.size() ? 0 : pos + 1;
    }
    diff |= right ^ buggy;
    word = right;
  }
  collides = inner_high_bit && diff == 0;
}

}  // namespace

std::optional<std::string> Setting(char minor, int cost,
                                   std::span<const unsigned char, kSaltBytes> salt) {
  if ((minor != 'a' && minor != 'b') || cost < kMinCost || cost > kMaxCost) return std::nullopt;
  std::string out = "$2";
  out += minor;
  out += '$';
  out += static_cast<char>('0' + cost / 10);
  out += static_cast<char>('0' + cost % 10);
  out += '$';
  encode(salt.data(), salt.size(), out);
  return out;
}

std::optional<std::string> Hash(std::string_view password, std::string_view setting) {
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos)
    return std::nullopt;
  setting = setting.substr(0, setting.find('\0'));  // read as the C string crypt(3) was given
  for (char c : setting)
    if (refusedInSetting(c)) return std::nullopt;
  if (setting.size() < kSettingSize || setting[0] != '$' || setting[1] != '2' ||
      (setting[2] != 'a' && setting[2] != 'b' && setting[2] != 'y') || setting[3] != '$' ||
      setting[4] < '0' || setting[4] > '9' || setting[5] < '0' || setting[5] > '9' ||
      setting[6] != '$')
    return std::nullopt;
  const int cost = (setting[4] - '0') * 10 + (setting[5] - '0');
  if (cost < kMinCost || cost > kMaxCost) return std::nullopt;
  unsigned char salt_bytes[kSaltBytes];
  if (!decodeSalt(setting.substr(7, kSaltChars), salt_bytes)) return std::nullopt;

  std::uint32_t salt[4];
  for (std::size_t i = 0; i < 4; ++i) salt[i] = bigEndianWord(&salt_bytes[4 * i]);
  std::uint32_t key[18];
  bool collides = false;
  keyWords(password, key, collides);

  // EksBlowfishSetup: pi's digits, the key mixed into P (with $2a$'s countermeasure), the
  // salted schedule, then 2^cost rounds of the plain schedule over key and salt in turn.
  auto bf = std::make_unique<Blowfish>();
  std::memcpy(bf->p, kPiP, sizeof bf->p);
  std::memcpy(bf->s, kPiS, sizeof bf->s);
  for (std::size_t i = 0; i < 18; ++i) bf->p[i] ^= key[i];
  if (setting[2] == 'a' && collides) bf->p[0] ^= kCollisionFlip;
  schedule<true>(*bf, salt);
  for (std::uint64_t round = 0, rounds = std::uint64_t{1} << cost; round < rounds; ++round) {
    for (std::size_t i = 0; i < 18; ++i) bf->p[i] ^= key[i];
    schedule<false>(*bf, salt);
    for (std::size_t i = 0; i < 18; ++i) bf->p[i] ^= salt[i & 3];
    schedule<false>(*bf, salt);
  }

  std::uint32_t text[6];
  for (std::size_t i = 0; i < 6; ++i)
    text[i] = bigEndianWord(reinterpret_cast<const unsigned char*>(&kMagic[4 * i]));
  for (std::size_t i = 0; i < 6; i += 2)
    for (int n = 0; n < 64; ++n) encryptBlock(*bf, text[i], text[i + 1]);
  unsigned char digest[24];
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t b = 0; b < 4; ++b)
      digest[4 * i + b] = static_cast<unsigned char>(text[i] >> (24 - 8 * b));

  std::string out(setting.substr(0, kSettingSize - 1));
  out += kAlphabet[decodeChar(setting[kSettingSize - 1]) & 0x30];
  encode(digest, kHashBytes, out);

  wipe(bf.get(), sizeof(Blowfish));
  wipe(key, sizeof key);
  wipe(salt, sizeof salt);
  wipe(text, sizeof text);
  wipe(digest, sizeof digest);
  return out;
}

}  // namespace orvex::auth::bcrypt
