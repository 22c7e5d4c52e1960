/*
 * Entry point of zwtkinfo: guards the standard descriptors, runs the info command on standard
 * input and output, then hands its status and the result of flushing standard output to
 * finish_info for the exit status.
 */
#include <cstdio>
#include <iostream>

#include "info/info.h"
#include "platform/platform.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    mkzwtk::guard_standard_descriptors();
    // Windows supplies wide-character arguments; run_info reads the UTF-8 copies held in
    // `arguments`, which outlive the call.
    const mkzwtk::Utf8Arguments arguments = mkzwtk::start_windows_process(argc, argv);
    const int status = mkzwtk::run_info(argc, arguments.argv.data(), stdin, std::cout, std::cerr);
    return mkzwtk::finish_info(status, mkzwtk::flush_standard_output(), std::cerr);
}
#else
int main(int argc, char** argv) {
    mkzwtk::guard_standard_descriptors();
    const int status = mkzwtk::run_info(argc, argv, stdin, std::cout, std::cerr);
    return mkzwtk::finish_info(status, mkzwtk::flush_standard_output(), std::cerr);
}
#endif
