#include "platform/platform.h"

#include <cerrno>
#include <cstdio>

#include "platform/platform_system.h"

namespace mkzwtk {

int flush_standard_output() {
    int error = 0;
    if (std::fflush(stdout) != 0) {
        error = errno != 0 ? errno : EIO;
    } else if (std::ferror(stdout)) {
        error = EIO;  // an earlier write failed; the buffered data is gone with its reason
    }
    // Closing a duplicate reports what the system says only on closing, while standard output
    // itself stays open: the C and C++ runtimes flush it once more at exit.
    const int close_error = close_a_duplicate(stdout);
    return error != 0 ? error : close_error;
}

}  // namespace mkzwtk
