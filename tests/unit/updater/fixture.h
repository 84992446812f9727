#pragma once
// Shared pieces of the updater tests: a generated key pair, sample manifests, a temporary
// folder of the test's own.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "updater/updater.h"

namespace orvex::updater::testing {

// A key pair made for this test; the built-in key is never the one.
struct TestKey {
  std::string priv, pub;
  TestKey() {
    auto pair = GenerateKeyPair();
    EXPECT_TRUE(pair.has_value());
    if (pair) priv = pair->private_key, pub = pair->public_key;
  }
};

inline Manifest SampleManifest() {
  Manifest m;
  m.Version = "2026.12.15.1";
  m.File = "orvex-setup.exe";
  m.SHA256 = std::string(64, 'a');
  m.Size = 1234;
  m.Published = "2026-12-15T10:00:00Z";
  m.Notes = "Neu: alles";
  return m;
}

// An unsigned manifest describing `setup`.
inline Manifest ManifestFor(const std::string& setup, std::string version) {
  Manifest m = SampleManifest();
  m.Version = std::move(version);
  m.SHA256 = SHA256Hex(setup);
  m.Size = static_cast<std::int64_t>(setup.size());
  return m;
}

struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-updater-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvex::updater::testing
