#include <iostream>

#include "cli/cli.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    // Print exactly the bytes printed elsewhere: "\n", never "\r\n", so scripts compare alike.
    _setmode(_fileno(stdout), _O_BINARY);
    const std::vector<std::string> texts = mkzwtk::utf8_arguments(argc, argv);
    std::vector<const char*> args;
    for (const std::string& text : texts) args.push_back(text.c_str());
    return mkzwtk::run(argc, args.data(), std::cout);
}
#else
int main(int argc, char** argv) {
    return mkzwtk::run(argc, argv, std::cout);
}
#endif
