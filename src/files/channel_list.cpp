#include "channel_list.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tool_error.h"

namespace tessaleon::files {

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

}  // namespace

std::string ChannelNameProblem(const std::string& name) {
    if (name == "." || name == "..") return "is not a file name";
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '+' || c == '-';
        if (!plain) return "may hold only letters, digits and . _ + -";
    }
    return "";
}

std::vector<ChannelEntry> ParseChannelList(const std::string& text, const std::string& source) {
    std::vector<ChannelEntry> entries;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const auto where = [&] { return "channel list " + source + " line " + std::to_string(number) + ": "; };
        const auto comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        const std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        if (words.size() > 2)
            throw InputError(where() + "expected FREQ:DECIM and at most a name, found " +
                             std::to_string(words.size()) + " words");
        ChannelEntry entry{words[0], words.size() > 1 ? words[1] : ""};
        const std::string problem = entry.name.empty() ? "" : ChannelNameProblem(entry.name);
        if (!problem.empty()) throw InputError(where() + "the name '" + entry.name + "' " + problem);
        entries.push_back(entry);
    }
    return entries;
}

std::vector<ChannelEntry> ReadChannelList(const std::string& path) {
    std::ostringstream text;
    if (path == "-") {
        text << std::cin.rdbuf();
        if (std::cin.bad()) throw InputError("channel list -: standard input cannot be read");
    } else {
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored)) throw InputError("channel list " + path + ": is a folder");
        std::ifstream file(path, std::ios::binary);
        if (!file) throw InputError("channel list " + path + ": cannot be read (" + std::strerror(errno) + ")");
        text << file.rdbuf();
        if (file.bad()) throw InputError("channel list " + path + ": cannot be read");
    }
    return ParseChannelList(text.str(), path);
}

}  // namespace tessaleon::files
