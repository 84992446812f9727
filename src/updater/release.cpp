// The newest release of a local updates folder, as the download endpoint and the login page's
// download box hand it out.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/files.h"
#include "updater/updater.h"

namespace orvex::updater {

Result<Manifest> LatestRelease(const std::string& updates_dir, std::string_view public_key) {
  const std::filesystem::path release_dir = files::PathOf(updates_dir) / "windows";
  const std::string manifest_path = files::TextOf(release_dir / "latest.json");
  std::ifstream in(files::PathOf(manifest_path), std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: Datei fehlt oder ist nicht lesbar", manifest_path));
  std::string text(kMaxJSONBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  ORVEX_ASSIGN_OR_RETURN(manifest, ParseManifest(text));
  ORVEX_TRY(manifest.Verify(public_key));
  // Verify has checked the name against the setup-name pattern, so it stays in the folder.
  std::error_code ec;
  const auto setup = release_dir / files::PathOf(manifest.File);
  if (!std::filesystem::is_regular_file(setup, ec))
    return Fail(fmt::format("stat {}: {}", files::TextOf(setup), ec ? ec.message() : "Datei fehlt"));
  return manifest;
}

}  // namespace orvex::updater
