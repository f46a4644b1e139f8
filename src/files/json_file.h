// JSON documents the tool reads and writes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tessaleon::files {

// The document indented, with a final newline. Bytes that are not UTF-8 (a
// file name from a file system that allows them, say) come out as U+FFFD.
std::string JsonText(const nlohmann::json& json);

// Parses `text`; false with the parser's message and position in `error`.
bool ParseJsonText(const std::string& text, nlohmann::json& json, std::string& error);

// Reads and parses `path`; false with the reason in `error` (it is not a
// regular file, cannot be read, or the parser's message with its position).
bool ReadJsonFile(const std::string& path, nlohmann::json& json, std::string& error);

}  // namespace tessaleon::files
