#include "common/version.h"

// The version text of a plain build is written here (CMake reads it from the line below for
// the Windows file properties); a release build sets another one (cmake -DORVEX_VERSION=…),
// and the update chain's test build compiles this file a second time with a higher one.
#ifndef ORVEX_VERSION_TEXT
#define ORVEX_VERSION_TEXT "2026.12.14.3"
#endif

namespace orvex {
const char kVersion[] = ORVEX_VERSION_TEXT;
}
