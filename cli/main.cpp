#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include "cli/cli.h"

int main(int argc, char** argv) {
#ifdef _WIN32
    // Print exactly the bytes printed elsewhere: "\n", never "\r\n", so scripts compare alike.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    return mkzwtk::run(argc, argv, std::cout);
}
