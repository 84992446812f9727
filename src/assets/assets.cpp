#include "assets/assets.h"

#include <vector>

namespace orvex::assets {

std::span<const EmbeddedFile> StaticTree() {
  // Built on first use from two immutable tables; the function-local static is thread-safe.
  static const std::vector<EmbeddedFile> tree = [] {
    std::vector<EmbeddedFile> all(Static().begin(), Static().end());
    all.insert(all.end(), VendorStatic().begin(), VendorStatic().end());
    return all;
  }();
  return tree;
}

}  // namespace orvex::assets
