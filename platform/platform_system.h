// What each platform's source (platform_posix.cpp, platform_windows.cpp) gives the shared one,
// platform.cpp. For platform/ itself only: the tools use platform.h.
#pragma once

#include <cstdio>

namespace mkzwtk {

// Duplicates the descriptor under `stream` and closes the duplicate, which reports what the
// system says only on closing (a write-back failure) while the stream itself stays open.
// Result: 0, or the errno value of the failed close; 0 too when no duplicate could be made.
int close_a_duplicate(std::FILE* stream);

}  // namespace mkzwtk
