// End-to-end tests of mkzwtk's standard streams: a path in a message prints on one line, and
// closed or failing standard streams change nothing about the image or the status.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

TEST_F(ToolTest, AFailedPathPrintsOnOneLineAndCannotForgeDone) {
    const auto result =
        run_tool(with_path("nodir/x\nDone\n\"q", one_track_codes), dir().string());
    EXPECT_EQ(result.status, 13);
    std::istringstream lines(result.out);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    ASSERT_EQ(all.size(), 2u) << result.out;
    EXPECT_EQ(all[0] + "\n", one_track_summary);
    // The reason is the system's; on POSIX "No such file or directory".
    const std::string start = "Cannot write image file \"nodir/x\\nDone\\n\\\"q\": ";
    EXPECT_EQ(all[1].substr(0, start.size()), start);
    EXPECT_EQ(result.err, "");
}

TEST_F(PosixToolTest, MkzwtkWithClosedOrFullStandardStreamsWritesTheImage) {
    const Stream none = closed_stream();
    const Streams cases[] = {
        {none, none, none},
        {Stream{}, none, Stream{}},
        {Stream{}, from_file("/dev/full"), Stream{}},
    };
    for (const Streams& streams : cases) {
        const auto result =
            run_tool(with_path("img", one_track_codes), dir().string(), {}, streams);
        // Its status reports the image, whatever became of the lines.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_file(path("img")) == one_track_image());
        EXPECT_EQ(entries(), std::vector<std::string>{"img"});
        std::filesystem::remove(path("img"));
    }
}

}  // namespace
