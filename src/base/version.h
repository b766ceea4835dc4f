// The program's version string, shown by -version, the usage text, the
// start-up line and the statistics document.
#pragma once

namespace stormtap {
inline constexpr const char* kVersion = "2026.11.03";
}
