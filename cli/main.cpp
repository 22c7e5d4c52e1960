#include <iostream>

#include "cli/cli.h"
#include "platform/platform.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    mkzwtk::guard_standard_descriptors();
    const mkzwtk::Utf8Arguments arguments = mkzwtk::start_windows_process(argc, argv);
    return mkzwtk::run(argc, arguments.argv.data(), std::cout);
}
#else
int main(int argc, char** argv) {
    mkzwtk::guard_standard_descriptors();
    return mkzwtk::run(argc, argv, std::cout);
}
#endif
