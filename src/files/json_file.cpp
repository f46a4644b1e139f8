/*
 * Writes JSON documents as text and reads them back, reporting read and parse failures as a reason
 * instead of an exception. ReadJsonFile loads the whole file, then leaves the parsing to
 * ParseJsonText.
 */
#include "json_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessaleon::files {

std::string JsonText(const nlohmann::json& json) {
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

bool ReadJsonFile(const std::string& path, nlohmann::json& json, std::string& error) {
    std::error_code code;
    if (!std::filesystem::is_regular_file(path, code)) {
        error = code ? "cannot be read (" + code.message() + ")" : "is not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file passes this test, since inserting nothing marks `text` as failed and not `in`;
    // the parser then refuses it.
    if (!in) {
        error = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    return ParseJsonText(text.str(), json, error);
}

bool ParseJsonText(const std::string& text, nlohmann::json& json, std::string& error) {
    try {
        // The assignment happens only after a complete parse, so on failure `json` keeps its
        // former value.
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& failure) {  // a syntax error, or a number too large for a double
        error = std::string("is not valid JSON: ") + failure.what();
        return false;
    }
    return true;
}

}  // namespace tessaleon::files
