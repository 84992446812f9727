// The update manifest: its JSON form, the signed payload, the checks, Ed25519 signing and
// verification, version comparison and the built-in release key.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/log.h"
#include "common/quote.h"
#include "updater/internal.h"
#include "updater/updater.h"

namespace orvex::updater {
namespace {

// The maker's release key. Its private half is kept by the maker alone.
constexpr std::string_view kBuiltInPublicKey = "+g5nAi2Mxq8yxp/3kZlV2A9OSV7dbHpg9P1o3LHbPMo=";
// First line of the signed text. Sign and Verify both get it through SignedPayload, so a changed
// tag makes signatures made with the old one fail.
constexpr std::string_view kPayloadTag = "orvex-update-v1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// The three whole-string patterns of a manifest, checked byte by byte. Only ASCII counts:
// a full-width digit is no digit and ".EXE" is no ".exe".
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
bool asciiAlnum(char c) { return asciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool lowerHex(char c) { return asciiDigit(c) || (c >= 'a' && c <= 'f'); }

// \d{1,5}(\.\d{1,5}){1,3}: two to four dot-separated groups of one to five digits.
bool validVersion(std::string_view s) {
  int groups = 0;
  for (std::string_view rest = s;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view group = rest.substr(0, dot);
    // The count goes up last, so just well-formed groups are counted, and a fifth one fails.
    // "1.2." splits into "1", "2" and an empty group, and the empty one refuses it.
    if (group.empty() || group.size() > 5 || !std::ranges::all_of(group, asciiDigit) || ++groups > 4) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return groups >= 2;
}

// [0-9a-f]{64}
bool validDigest(std::string_view s) { return s.size() == 64 && std::ranges::all_of(s, lowerHex); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A missing key and null both give the empty text, another type is an error. A missing "file" thus
// passes here and is refused later by Validate, which accepts no empty name.
Result<std::string> jsonString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("Feld {} ist kein Text", Quote(key)));
  return it->get<std::string>();
}

}  // namespace

bool internal::ValidSetupName(std::string_view name) {
  constexpr std::string_view kSuffix = ".exe";
  // The first size test leaves a stem of at least one byte, so stem[0] below exists; ".exe" alone
  // is refused here. The longest name accepted has 104 bytes.
  if (name.size() <= kSuffix.size() || name.size() > 100 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  return asciiAlnum(stem[0]) && std::ranges::all_of(stem.substr(1), [](char c) {
           return asciiAlnum(c) || c == '.' || c == '_' || c == '-';
         });
}

std::string internal::JSONErrorText(const std::exception& e) {
  // The parser's English text (it also quotes what it last read, which for a 64 KiB string is
  // the whole string) belongs in the log; the person reads the cause.
  std::string_view text = e.what();
  if (auto cut = text.find("; last read"); cut != std::string_view::npos) text = text.substr(0, cut);
  Logf("JSON: {}", text);
  const auto* json_error = dynamic_cast<const nlohmann::json::exception*>(&e);
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e); parse != nullptr)
    return fmt::format("JSON: kein gültiges JSON (Fehler bei Byte {})", parse->byte);
  // The library numbers its errors in hundreds by kind: id 302 gives 3, a type error, and 403
  // gives 4, out of range. The 1xx parse errors have returned above.
  switch (json_error != nullptr ? json_error->id / 100 : 0) {
    case 3: return "JSON: ein Wert hat den falschen Typ";
    case 4: return "JSON: ein Wert liegt außerhalb des erlaubten Bereichs";
    default: return "JSON: unlesbarer Inhalt";
  }
}

// Builds the exact bytes that are signed: the tag line, then one labelled line per field. Order,
// labels and the last line break all count, so a change to any of them makes existing signatures
// fail. Signature is left out, since it is computed from this text.
std::string Manifest::SignedPayload() const {
  return fmt::format("{}\nversion={}\nfile={}\nsha256={}\nsize={}\npublished={}\nnotes={}\n", kPayloadTag,
                     Version, File, SHA256, Size, Published, Quote(Notes));
}

Status Manifest::Validate() const {
  if (!validVersion(Version)) return Fail("ungültige Version " + Quote(Version));
  if (!internal::ValidSetupName(File)) return Fail("ungültiger Dateiname " + Quote(File));
  if (!validDigest(SHA256)) return Fail("ungültige SHA-256-Prüfsumme");
  if (Size < 1 || Size > kMaxSetupSize) return Fail(fmt::format("ungültige Größe {}", Size));
  return {};
}

// Takes the raw 32 key bytes, not their Base64 text. The fields are checked first, so a manifest
// that passes has a well-formed file name, digest and size as well as a matching signature.
Status Manifest::Verify(std::string_view public_key) const {
  ORVEX_TRY(Validate());
  auto sig = Base64Decode(Signature);
  if (!sig || sig->size() != kSignatureBytes) return Fail("Signatur fehlt oder ist ungültig formatiert");
  if (public_key.size() != kKeyBytes) return Fail("Signatur ist ungültig");
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // Rebuilt from the parsed fields, so spacing and key order of the JSON do not matter to the
  // signature.
  const std::string payload = SignedPayload();
  // Pure Ed25519: no digest is named, the whole payload goes in at once.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), bytes(*sig), sig->size(), bytes(payload), payload.size()) != 1)
    return Fail("Signatur ist ungültig");
  return {};
}

// Signature is replaced only at the very end; on failure the manifest keeps the one it had. The
// private key is the raw 32-byte form that GenerateKeyPair makes.
Status Manifest::Sign(std::string_view private_key) {
  ORVEX_TRY(Validate());
  if (private_key.size() != kKeyBytes) return Fail("privater Schlüssel muss 32 Bytes lang sein");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(private_key), private_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  const std::string payload = SignedPayload();
  unsigned char sig[kSignatureBytes];
  // Goes in as the room in sig and comes back as the length written.
  std::size_t sig_len = sizeof sig;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len, bytes(payload), payload.size()) != 1 ||
      sig_len != kSignatureBytes)
    return Fail("Signieren fehlgeschlagen");
  Signature = Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), sig_len));
  return {};
}

nlohmann::ordered_json ManifestToJSON(const Manifest& m) {
  nlohmann::ordered_json j;
  j["version"] = m.Version;
  j["file"] = m.File;
  j["sha256"] = m.SHA256;
  j["size"] = m.Size;
  j["published"] = m.Published;
  j["notes"] = m.Notes;
  j["signature"] = m.Signature;
  return j;
}

// Checks types only; Validate and Verify judge the content. Keys not named here are ignored.
Result<Manifest> ManifestFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("kein JSON-Objekt");
  Manifest m;
  ORVEX_ASSIGN_OR_RETURN(version, jsonString(j, "version"));
  ORVEX_ASSIGN_OR_RETURN(file, jsonString(j, "file"));
  ORVEX_ASSIGN_OR_RETURN(sha, jsonString(j, "sha256"));
  ORVEX_ASSIGN_OR_RETURN(published, jsonString(j, "published"));
  ORVEX_ASSIGN_OR_RETURN(notes, jsonString(j, "notes"));
  ORVEX_ASSIGN_OR_RETURN(signature, jsonString(j, "signature"));
  m.Version = std::move(version);
  m.File = std::move(file);
  m.SHA256 = std::move(sha);
  m.Published = std::move(published);
  m.Notes = std::move(notes);
  m.Signature = std::move(signature);
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // The library counts signed and unsigned values as integers. An unsigned one above INT64_MAX,
    // such as 9223372036854775808, would turn negative on conversion, so it is refused; 12.0 is a
    // floating-point number and is refused too.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      m.Size = it->get<std::int64_t>();
    else
      return Fail("Feld \"size\" ist keine ganze Zahl");
  }
  return m;
}

Result<Manifest> ParseManifest(std::string_view text) {
  if (text.size() > kMaxJSONBytes) text = text.substr(0, kMaxJSONBytes);
  // Only the first value counts; whatever follows it is not read.
  std::istringstream in{std::string(text)};
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Fail(internal::JSONErrorText(e));
  }
  return ManifestFromJSON(j);
}

// Gives the numbers of a valid version, for example {1, 10} for "1.10". The pattern check comes
// first and allows at most five digits a group, so no number can overflow.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text) {
  if (!validVersion(text)) return std::nullopt;
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + dot, n);
    if (ec != std::errc() || ptr != text.data() + dot) return std::nullopt;
    parts.push_back(n);
    start = dot + 1;
  }
  return parts;
}

// Compares number by number, not as text: "1.10" ranks above "1.9". Missing parts count as 0, so
// "1.2" equals "1.2.0". A text that is no version ranks below every valid one, and two such texts
// are equal.
int CompareVersions(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  if (!va && !vb) return 0;
  if (!va) return -1;
  if (!vb) return 1;
  const std::size_t n = std::max(va->size(), vb->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < va->size() ? (*va)[i] : 0;
    const std::int64_t y = i < vb->size() ? (*vb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Decoded at the first call and kept until the program ends, so the reference stays valid; C++
// makes that first call thread-safe. FatalLine must not return, as the next line reads the decoded
// value.
const std::string& PublicKey() {
  static const std::string key = [] {
    auto decoded = Base64Decode(kBuiltInPublicKey);
    if (!decoded || decoded->size() != kKeyBytes)
      FatalLine("updater: eingebauter öffentlicher Schlüssel ist ungültig");
    return *decoded;
  }();
  return key;
}

internal::Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
internal::Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void internal::Sha256::Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
std::string internal::Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  std::string hex;
  // Two digits for each byte with a leading zero, so 10 becomes "0a" and 32 bytes give 64 digits,
  // the form validDigest accepts.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string SHA256Hex(std::string_view data) {
  internal::Sha256 sha;
  sha.Update(data);
  return sha.Hex();
}

Result<std::string> SHA256File(const std::string& path) {
  std::ifstream in(files::PathOf(path), std::ios::binary);
  if (!in) return Fail(fmt::format("{}: nicht lesbar", path));
  internal::Sha256 sha;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the fail state, but its bytes still count:
    // 70000 bytes arrive as 65536 and 4464.
    if (in.gcount() > 0) sha.Update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end also stops the loop; bad() tells a real read fault from that.
  if (in.bad()) return Fail(fmt::format("{}: Lesefehler", path));
  return sha.Hex();
}

Result<std::string> PublicKeyOf(std::string_view private_key) {
  if (private_key.size() != kKeyBytes) return Fail("privater Schlüssel muss 32 Bytes lang sein");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(private_key), private_key.size()));
  unsigned char pub[kKeyBytes];
  std::size_t len = sizeof pub;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != kKeyBytes)
    return Fail("öffentlicher Schlüssel nicht ableitbar");
  return std::string(reinterpret_cast<const char*>(pub), len);
}

Result<KeyPair> GenerateKeyPair() {
  unsigned char seed[kKeyBytes];
  if (RAND_bytes(seed, sizeof seed) != 1) return Fail("Zufallsquelle nicht verfügbar");
  KeyPair pair;
  pair.private_key.assign(reinterpret_cast<const char*>(seed), sizeof seed);
  // Wipes the local copy once the pair holds the seed. OPENSSL_cleanse is used since a compiler
  // may drop a plain memset on memory that is not read again.
  OPENSSL_cleanse(seed, sizeof seed);
  ORVEX_ASSIGN_OR_RETURN(pub, PublicKeyOf(pair.private_key));
  pair.public_key = std::move(pub);
  return pair;
}

}  // namespace orvex::updater
