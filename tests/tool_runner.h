// Runs the built tool as a child process for the end-to-end tests and captures what it prints.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct ToolRun {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunLimits {
    long file_size_limit = -1;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), or -1 for none
    int umask = 022;
};

// The tool under test and the launcher put before it, from the test program's command line:
// --binary=PATH (required) and --launcher="CMD ARGS" (optional, split on blanks).
void configure_tool(int argc, char** argv);

// Runs the tool with `args` after the program name, in directory `cwd`, with no standard input.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& cwd,
                 const RunLimits& limits = {});

}  // namespace e2e
