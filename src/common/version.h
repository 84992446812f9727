#pragma once
// The version of this build: year.month.day.build. Printed by "version", logged at start,
// shown in the page footer and compared by the updater. Defined in version.cpp, which every
// executable links on its own (see CMakeLists.txt).
namespace orvex {
extern const char kVersion[];
}
