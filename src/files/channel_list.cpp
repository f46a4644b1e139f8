/*
 * Turns the text of a channel list into entries, each with its signal, optional name, bandwidth
 * and the line it came from. ReadChannelList gathers the whole file or standard input and hands it
 * to ParseChannelList, which looks at the first line to choose between the plain form and survey
 * rows. No state outlives a call, and the first line that cannot be taken ends the parse with an
 * InputError, so a caller gets the full list or none of it.
 */
#include "channel_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "tool_error.h"

namespace tessaleon::files {

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The cells of a CSV line (no quoting: the detections have none).
std::vector<std::string> Cells(const std::string& line) {
    // Starts with one cell, so "a,,b" gives three cells, "a," gives two and an empty line gives
    // one empty cell. Dropping '\r' keeps a CRLF file's last column name and value comparable.
    std::vector<std::string> cells(1);
    for (const char c : line) {
        if (c == ',') {
            cells.emplace_back();
        } else if (c != '\r') {
            cells.back() += c;
        }
    }
    return cells;
}

// The detections of a survey, a channel a row.
std::vector<ChannelEntry> ParseDetections(const std::string& text, const std::string& source) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    const std::vector<std::string> header = Cells(line);
    // A name the header lacks gives header.size(), one past the last valid index.
    const auto column = [&](const char* name) {
        return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    const size_t centre = column("center_hz"), band = column("bandwidth_hz");
    // Only the band needs this test: the caller comes here when the text starts with "center_hz,",
    // so that column is found at index 0.
    if (band == header.size())
        throw InputError("channel list " + source + " line 1: a survey's detections without a bandwidth_hz column");
    std::vector<ChannelEntry> entries;
    for (int number = 2; std::getline(lines, line); ++number) {
        const auto where = [&] { return "channel list " + source + " line " + std::to_string(number) + ": "; };
        if (Words(line).empty()) continue;
        const std::vector<std::string> cells = Cells(line);
        // Equal counts also make the two cell lookups below stay in range.
        if (cells.size() != header.size())
            throw InputError(where() + "expected " + std::to_string(header.size()) + " columns as the header has, found " +
                             std::to_string(cells.size()));
        ChannelEntry entry{cells[centre], "", 0, "channel list " + source + " line " + std::to_string(number)};
        char* end = nullptr;
        entry.bandwidth = std::strtod(cells[band].c_str(), &end);
        // An empty cell needs its own test, as strtod then stops at the terminator just as after a
        // full parse. "25k" fails on the 'k', and the range, written as a negated condition, turns
        // away NaN as well as infinity.
        if (cells[band].empty() || *end != '\0' || !(entry.bandwidth > 0 && entry.bandwidth < 1e15))
            throw InputError(where() + "bandwidth_hz '" + cells[band] + "' is not a positive number of hertz");
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace

// An empty name passes as having no problem.
std::string ChannelNameProblem(const std::string& name) {
    if (name == "." || name == "..") return "is not a file name";
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '+' || c == '-';
        if (!plain) return "may hold only letters, digits and . _ + -";
    }
    return "";
}

std::vector<ChannelEntry> ParseChannelList(const std::string& given, const std::string& source) {
    // The UTF-8 byte-order mark some editors put first is no part of the text.
    const std::string_view bom = "\xEF\xBB\xBF";
    const std::string text = given.starts_with(bom) ? given.substr(bom.size()) : given;
    if (text.rfind("center_hz,", 0) == 0) return ParseDetections(text, source);
    std::vector<ChannelEntry> entries;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const auto where = [&] { return "channel list " + source + " line " + std::to_string(number) + ": "; };
        const auto comment = line.find('#');
        // Cut before the words are counted, so "1M:64 a#b" gives the name "a".
        if (comment != std::string::npos) line.erase(comment);
        const std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        if (words.size() > 2)
            throw InputError(where() + "expected FREQ:DECIM and at most a name, found " +
                             std::to_string(words.size()) + " words");
        ChannelEntry entry{words[0], words.size() > 1 ? words[1] : "", 0,
                           "channel list " + source + " line " + std::to_string(number)};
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
        if (std::cin.bad()) throw FileError("-", "channel list -: standard input cannot be read");
    } else {
        std::error_code ignored;
        // Tested before opening, since on Linux a folder can open for reading and fail only later.
        // A failed lookup counts as no folder, leaving the open below to report the reason.
        if (std::filesystem::is_directory(path, ignored)) throw FileError(path, "channel list " + path + ": is a folder");
        std::ifstream file(path, std::ios::binary);
        if (!file) throw FileError(path, "channel list " + path + ": cannot be read (" + std::strerror(errno) + ")");
        text << file.rdbuf();
        if (file.bad()) throw FileError(path, "channel list " + path + ": cannot be read");
    }
    return ParseChannelList(text.str(), path);
}

}  // namespace tessaleon::files
