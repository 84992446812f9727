#include "common/version.h"

// The version text is fixed here; only the update chain's test build compiles this file a
// second time with a higher one.
#ifndef ORVEX_VERSION_TEXT
#define ORVEX_VERSION_TEXT "2026.12.14.3"
#endif

namespace orvex {
const char kVersion[] = ORVEX_VERSION_TEXT;
}
