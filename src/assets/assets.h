#pragma once
// The web files carried inside the executable. The build generates Templates, Static and
// VendorStatic from src/assets/web/templates, src/assets/web/static and the npm packages
// (chart.umd.js, orbitron-bold.woff2).
#include <span>

#include "common/embedded.h"

namespace orvex::assets {

// The page templates, names relative to web/templates ("base.html").
std::span<const EmbeddedFile> Templates();
// Our own static files, names relative to web/static ("style.css", "logo.png", "frame.js").
std::span<const EmbeddedFile> Static();
// The third-party static files: "chart.umd.js" and "orbitron-bold.woff2".
std::span<const EmbeddedFile> VendorStatic();
// Static() followed by VendorStatic(): the whole tree served under "/static/".
std::span<const EmbeddedFile> StaticTree();

}  // namespace orvex::assets
