// The end-to-end test program: GoogleTest's own arguments, then the programs under test
// (--binary=, --info-binary=, --launcher=).
#include <gtest/gtest.h>

#include "e2e_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    e2e::configure_tool(argc, argv);
    return RUN_ALL_TESTS();
}
