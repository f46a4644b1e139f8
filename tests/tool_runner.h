// Running the tessaleon tool from a test, as a shell would.
#pragma once

#include <string>
#include <vector>

namespace tessaleon::test {

struct ToolResult {
    int status = -1;     // the exit status; -1 when killed by a signal
    std::string output;  // standard output and error together
};

// The argument quoted for sh.
std::string Quote(const std::string& arg);

// Runs the tool with `args`; `prefix` goes before it in the shell command
// (variables, "ulimit -f 200; exec ", "cd DIR && ", "cat FILE | "), and
// `input` after it (its standard input: empty when the prefix pipes into it).
ToolResult RunTool(const std::vector<std::string>& args, const std::string& prefix = "",
                   const std::string& input = "</dev/null");

}  // namespace tessaleon::test
