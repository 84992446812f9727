// orvex-release: the maintainer's tool for publishing a signed release.
//
//   orvex-release keygen KEYFILE                          new key pair; KEYFILE gets the private
//                                                         key (mode 0600), the public key is printed
//   orvex-release sign --key KEYFILE SETUP VERSION [--notes FILE]
//                                                         writes latest.json beside SETUP
//   orvex-release verify --pubkey BASE64 latest.json      checks signature, and the setup beside it
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/error.h"
#include "common/files.h"
#include "common/system.h"
#include "common/timeutil.h"
#include "updater/updater.h"

namespace {

using namespace orvex;
namespace fs = std::filesystem;

// Handed to fputs through data(), which needs a terminating null; that holds because the view
// covers a whole string literal.
constexpr std::string_view kUsage =
    "Aufruf:\n"
    "  orvex-release keygen SCHLÜSSELDATEI\n"
    "      erzeugt ein Schlüsselpaar: der private Schlüssel kommt in SCHLÜSSELDATEI (nur für den\n"
    "      Eigentümer lesbar), der öffentliche wird ausgegeben\n"
    "  orvex-release sign --key SCHLÜSSELDATEI SETUP VERSION [--notes DATEI]\n"
    "      schreibt das signierte latest.json neben SETUP\n"
    "  orvex-release verify --pubkey BASE64 latest.json\n"
    "      prüft die Signatur und, falls vorhanden, das Setup daneben\n";

// Exit status 2 marks a wrong call, as opposed to 1 from fail() for an operation that went wrong.
// Both write to stderr, so stdout carries results only.
int usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

int fail(const Error& e) {
  std::fprintf(stderr, "orvex-release: %s\n", e.Message().c_str());
  return 1;
}

// Binary mode and the raw stream buffer iterators keep the bytes unchanged, with no newline
// translation or whitespace skipping. An empty file yields an empty string, not an error.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(files::PathOf(path), std::ios::binary);
  if (!in) return Fail(fmt::format("{}: nicht lesbar", path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Removes the file if writing or closing fails, so no truncated key stays behind. That removal is
// reached only after the exclusive open succeeded, so it cannot hit a file that was there before.
Status writeNew(const std::string& path, std::string_view content, unsigned mode) {
  // Created exclusively: an existing key is never overwritten by accident.
  auto fd = files::Open(path, files::Access::CreateNew, mode);
  if (!fd) return Fail(fmt::format("{}: {}", path, fd.error().message()));
  (void)files::SetMode(*fd, mode);
  bool ok = files::WriteAll(*fd, content).has_value();
  // Close stands on the left of && so that it runs even after a failed write; with the operands
  // swapped, the short circuit would leave the descriptor open.
  ok = files::Close(*fd).has_value() && ok;
  if (!ok) {
    (void)files::Remove(path);
    return Fail(fmt::format("{}: Schreibfehler", path));
  }
  return {};
}

int keygen(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  auto pair = updater::GenerateKeyPair();
  if (!pair) return fail(pair.error());
  // The private key is stored before the public key is printed, so a public key never appears for
  // a pair that could not be saved. The trailing newline is stripped again by readPrivateKey().
  if (auto w = writeNew(args[0], Base64Encode(pair->private_key) + "\n", 0600); !w) return fail(w.error());
  std::printf("%s\n", Base64Encode(pair->public_key).c_str());
  return 0;
}

Result<std::string> readPrivateKey(const std::string& path) {
  ORVEX_ASSIGN_OR_RETURN(text, readFile(path));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto key = Base64Decode(text);
  // Decoding alone is not enough: the key must be exactly 32 raw bytes, which is 44 Base64
  // characters with padding.
  if (!key || key->size() != 32) return Fail(fmt::format("{}: kein privater Ed25519-Schlüssel", path));
  return *key;
}

int sign(const std::vector<std::string>& args) {
  std::string key_file, notes_file;
  std::vector<std::string> rest;
  // Options may stand before, between or after the positional arguments, and a repeated option
  // keeps its last value. For "--key k setup.exe 1.2.0", i = 0 takes k and skips it, leaving rest
  // = {setup.exe, 1.2.0}.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--key" || args[i] == "--notes") && i + 1 < args.size()) {
      (args[i] == "--key" ? key_file : notes_file) = args[i + 1];
      ++i;
    } else {
      rest.push_back(args[i]);
    }
  }
  if (key_file.empty() || rest.size() != 2) return usage();
  const fs::path setup = files::PathOf(rest[0]);
  auto key = readPrivateKey(key_file);
  if (!key) return fail(key.error());

  updater::Manifest m;
  m.Version = rest[1];
  // Only the file name is recorded, without its directory, because verify() looks for the setup in
  // the manifest's own directory.
  m.File = files::TextOf(setup.filename());
  std::error_code ec;
  m.Size = static_cast<std::int64_t>(fs::file_size(setup, ec));
  // file_size reports failure through ec, so m.Size means nothing until this check has passed.
  if (ec) return fail(Error(fmt::format("{}: {}", files::TextOf(setup), ec.message())));
  auto digest = updater::SHA256File(files::TextOf(setup));
  if (!digest) return fail(digest.error());
  m.SHA256 = *digest;
  std::string published = FormatUTC(Now());
  // Index 10 is the separator after a ten-character date: "2030-01-02 03:04:05" becomes
  // "2030-01-02T03:04:05", and the Z is appended next. This depends on FormatUTC keeping that
  // layout.
  published[10] = 'T';
  m.Published = published + "Z";
  if (!notes_file.empty()) {
    auto notes = readFile(notes_file);
    if (!notes) return fail(notes.error());
    while (!notes->empty() && (notes->back() == '\n' || notes->back() == '\r')) notes->pop_back();
    m.Notes = *notes;
  }
  // Signing comes after the last field is filled in, and m is not changed afterwards; a new field
  // must be set above this point.
  if (auto s = m.Sign(*key); !s) return fail(s.error());
  // The public half checks the result at once, so a broken key never publishes a release.
  auto pub = updater::PublicKeyOf(*key);
  if (!pub) return fail(pub.error());
  if (auto v = m.Verify(*pub); !v) return fail(v.error());

  // Installations read at most kMaxJSONBytes of a manifest: a larger one would be published and
  // then refused by every one of them.
  const auto json = updater::ManifestToJSON(m);
  // This dump only measures the size. The replace handler substitutes invalid UTF-8, for instance
  // from a notes file in another encoding, where the default handler would throw.
  const std::size_t bytes = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).size();
  if (bytes > updater::kMaxJSONBytes)
    return fail(Error(fmt::format("latest.json würde {} Bytes groß, Installationen lesen höchstens {} — "
                                  "bitte die Notizen kürzen",
                                  bytes, updater::kMaxJSONBytes)));
  // For a bare name such as setup.exe parent_path() is empty, and the result is latest.json in the
  // current directory.
  const fs::path out = setup.parent_path() / "latest.json";
  if (auto w = updater::writeJSONAtomic(files::TextOf(out), json); !w) return fail(w.error());
  (void)files::SetMode(files::TextOf(out), 0644);
  std::printf("%s: Version %s, %s, %lld Bytes, SHA-256 %s\nÖffentlicher Schlüssel: %s\n", files::TextOf(out).c_str(),
              m.Version.c_str(), m.File.c_str(), static_cast<long long>(m.Size), m.SHA256.c_str(),
              Base64Encode(*pub).c_str());
  return 0;
}

int verify(const std::vector<std::string>& args) {
  // Unlike in sign(), the order is fixed: the option, the key, then the manifest path.
  if (args.size() != 3 || args[0] != "--pubkey") return usage();
  auto pub = Base64Decode(args[1]);
  if (!pub || pub->size() != 32) return fail(Error("--pubkey: kein öffentlicher Ed25519-Schlüssel (44 Zeichen Base64)"));
  auto text = readFile(args[2]);
  if (!text) return fail(text.error());
  auto m = updater::ParseManifest(*text);
  if (!m) return fail(Wrap("Manifest unlesbar", m.error()));
  // The signature is checked before File, Size or SHA256 are used, so a rejected manifest never
  // decides which file gets opened.
  if (auto v = m->Verify(*pub); !v) return fail(Wrap("Manifest abgelehnt", v.error()));
  const fs::path setup = files::PathOf(args[2]).parent_path() / files::PathOf(m->File);
  std::error_code ec;
  if (!fs::exists(setup, ec)) {
    std::printf("Signatur gültig: Version %s, %s (Setup %s nicht vorhanden)\n", m->Version.c_str(),
                m->File.c_str(), files::TextOf(setup).c_str());
    // Status 0 here vouches for the signature alone; a script that needs the setup checked too
    // must make sure it lies beside the manifest.
    return 0;
  }
  auto digest = updater::SHA256File(files::TextOf(setup));
  if (!digest) return fail(digest.error());
  const auto size = static_cast<std::int64_t>(fs::file_size(setup, ec));
  // ec is tested first because a failed file_size returns a value that is no real size. Size and
  // digest must both match the manifest.
  if (ec || size != m->Size || *digest != m->SHA256)
    return fail(Error(fmt::format("{} passt nicht zur signierten Prüfsumme", files::TextOf(setup))));
  std::printf("Signatur und Setup gültig: Version %s, %s\n", m->Version.c_str(), m->File.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because the usage text and error messages contain non-ASCII characters.
  UseUtf8Console();
  const std::vector<std::string> all = ProgramArguments(argc, argv);
  if (all.empty()) return usage();
  const std::string command = all[0];
  // Skipping the command is valid only because the empty case has returned above; begin() + 1 on
  // an empty vector would be undefined.
  const std::vector<std::string> args(all.begin() + 1, all.end());
  if (command == "keygen") return keygen(args);
  if (command == "sign") return sign(args);
  if (command == "verify") return verify(args);
  return usage();
}
