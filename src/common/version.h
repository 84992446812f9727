#pragma once
// The version of this build: year.month.day.build. Printed by "version", logged at start,
// shown in the page footer and compared by the updater.
namespace orvex {
inline constexpr const char* kVersion = "2026.12.14.3";
}
