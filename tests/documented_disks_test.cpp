// The disk types documented in the README and the man page, run through the tool, so the
// documentation cannot drift from what the tool prints.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

struct DocumentedRun {
    std::string arguments;  // after the output path, blank-separated
    std::string summary;    // without the line feed
    bool shows_done = true;  // the example goes on with the line "Done"
};

// README rows: "| name | `ARGUMENTS` | `Parameters: ...` |".
std::vector<DocumentedRun> readme_runs(const std::string& text) {
    std::vector<DocumentedRun> runs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| ", 0) != 0 || line.find("`Parameters: ") == std::string::npos) continue;
        std::vector<std::string> spans;
        for (std::size_t open = line.find('`'); open != std::string::npos;) {
            const std::size_t close = line.find('`', open + 1);
            if (close == std::string::npos) break;
            spans.push_back(line.substr(open + 1, close - open - 1));
            open = line.find('`', close + 1);
        }
        if (spans.size() == 2) runs.push_back({spans[0], spans[1]});
    }
    return runs;
}

// Man page examples: "\*[run] disk.img ARGUMENTS", the summary line, then "Done". The string
// run is the prompt and the program, "$ mkzwtk" (or "> mkzwtk.exe" in the Windows text).
std::vector<DocumentedRun> man_page_runs(const std::string& text) {
    const std::string prompt = "\\*[run] disk.img ";
    std::vector<DocumentedRun> runs;
    std::istringstream lines(text);
    for (std::string line, next, done; std::getline(lines, line);) {
        if (line.rfind(prompt, 0) == 0 && std::getline(lines, next)) {
            const bool shows_done = std::getline(lines, done) && done == "Done";
            runs.push_back({line.substr(prompt.size()), next, shows_done});
        }
    }
    return runs;
}

void check_runs(const ToolTest& test, const std::vector<DocumentedRun>& runs) {
    for (const DocumentedRun& run : runs) {
        SCOPED_TRACE(run.arguments);
        std::vector<std::string> args = {"disk.img"};
        std::istringstream words(run.arguments);
        for (std::string word; words >> word;) args.push_back(word);
        const auto result = run_tool(args, test.dir().string());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, run.summary + "\nDone\n");
    }
}

TEST_F(ToolTest, DocumentedDiskTypesPrintTheirDocumentedSummary) {
    const auto readme = readme_runs(read_file(MKZWTK_SOURCE_DIR "/README.md"));
    const auto man_page = man_page_runs(read_file(MKZWTK_SOURCE_DIR "/man/mkzwtk.1"));
    // Both documents carry the same table of the six common disk types.
    ASSERT_GE(readme.size(), 6u) << "README table not found";
    ASSERT_EQ(readme.size(), man_page.size());
    for (std::size_t i = 0; i < readme.size(); ++i) {
        EXPECT_EQ(readme[i].arguments, man_page[i].arguments);
        EXPECT_EQ(readme[i].summary, man_page[i].summary);
        EXPECT_TRUE(man_page[i].shows_done) << man_page[i].arguments;
    }
    check_runs(*this, readme);
}

}  // namespace
