#include "tool_runner.h"

#include <sys/wait.h>

#include <cstdio>

namespace tessaleon::test {

std::string Quote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

ToolResult RunTool(const std::vector<std::string>& args, const std::string& prefix, const std::string& input) {
    std::string command = prefix + Quote(TESSALEON_TOOL);
    for (const auto& arg : args) command += " " + Quote(arg);
    command += " 2>&1 " + input;
    ToolResult result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tessaleon::test
