#pragma once
// Files carried inside the executable (templates, static files, migrations).
#include <optional>
#include <span>
#include <string_view>

namespace orvex {

struct EmbeddedFile {
  std::string_view name;  // path relative to the embedded folder, "/" separated
  std::string_view data;  // the file's bytes
};

// Looks a file up by its relative name; nullopt when the folder has no such file.
inline std::optional<std::string_view> FindEmbedded(std::span<const EmbeddedFile> files,
                                                    std::string_view name) {
  for (const auto& f : files)
    if (f.name == name) return f.data;
  return std::nullopt;
}

}  // namespace orvex
