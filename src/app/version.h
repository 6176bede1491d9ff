#pragma once

namespace kestrava::app {
// Supplied by the build; "BuildDate" when the build gives no date.
extern const char* const kBuildVersion;
extern const char* const kBuildDate;
}  // namespace kestrava::app
