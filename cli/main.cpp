/*
 * Program entry: guards the standard descriptors and ignores broken pipes, then passes the
 * arguments, turned into UTF-8 on Windows, to run, whose result becomes the exit status.
 */
#include <iostream>

#include "cli/cli.h"
#include "platform/platform.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    mkzwtk::guard_standard_descriptors();
    mkzwtk::ignore_broken_pipe();
    const mkzwtk::Utf8Arguments arguments = mkzwtk::start_windows_process(argc, argv);
    return mkzwtk::run(argc, arguments.argv.data(), std::cout);
}
#else
int main(int argc, char** argv) {
    mkzwtk::guard_standard_descriptors();
    mkzwtk::ignore_broken_pipe();
    return mkzwtk::run(argc, argv, std::cout);
}
#endif
