#include <iostream>

#include "cli/cli.h"

int main(int argc, char** argv) {
    return mkzwtk::run(argc, argv, std::cout);
}
