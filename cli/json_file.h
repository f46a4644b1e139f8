// Writing a JSON document to a file.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace tessaleon::cli {

// Writes `json`, indented, to `path`; false with the reason in `error` when that fails.
inline bool WriteJsonFile(const std::string& path, const nlohmann::json& json, std::string& error) {
    std::ofstream out(path, std::ios::trunc);
    out << json.dump(2) << '\n';
    out.close();
    if (!out) {
        error = "cannot be written";
        return false;
    }
    return true;
}

}  // namespace tessaleon::cli
