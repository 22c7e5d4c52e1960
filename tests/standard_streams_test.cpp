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
        {.input = none, .output = none, .error = none},
        {.output = none},
        {.output = from_file("/dev/full")},
        // A reader that has gone (`mkzwtk ... | true`): no SIGPIPE ends the run.
        {.output = broken_pipe()},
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

TEST_F(PosixToolTest, ImageOntoWhatStandardOutputWritesToIsRefused) {
    const std::string out_file = path("o1");
    auto refusal = [](const std::string& target) {
        return failure_output(small_summary, target, "it is also standard output");
    };
    {
        // The lines and the image would overwrite each other in the file.
        for (const std::string target : {"/dev/stdout", "o1"}) {
            SCOPED_TRACE("standard output to a file, image to " + target);
            Streams to_file;
            to_file.output = from_file(out_file);
            const auto result =
                run_tool(with_path(target, small_codes), dir().string(), {}, to_file);
            EXPECT_EQ(result.status, 13);
            EXPECT_EQ(read_file(out_file), refusal(target));
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(entries(), std::vector<std::string>{"o1"});
            std::filesystem::remove(out_file);
        }
    }
    {
        // The reader of the pipe would get the lines mixed into the image.
        SCOPED_TRACE("standard output to a pipe");
        const auto result = run_tool(with_path("/dev/stdout", small_codes), dir().string());
        EXPECT_EQ(result.status, 13);
        EXPECT_EQ(result.out, refusal("/dev/stdout"));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(entries(), std::vector<std::string>{});
    }
    {
        // A character device keeps nothing that could be overwritten.
        SCOPED_TRACE("standard output to /dev/null");
        Streams to_null;
        to_null.output = from_file("/dev/null");
        const auto result =
            run_tool(with_path("/dev/stdout", small_codes), dir().string(), {}, to_null);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(entries(), std::vector<std::string>{});
    }
}

}  // namespace
