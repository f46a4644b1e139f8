/*
 * Checks output name templates and fills them in for a channel. Both jobs share WalkTemplate,
 * which cuts the template into literal text and fields and hands each to a callback, so they agree
 * on what a field is. NameTemplateProblem comes first, because ExpandNameTemplate does not look at
 * the walk's result.
 */
#include "output_name.h"

#include <charconv>
#include <filesystem>

#include "tool_error.h"

namespace tessaleon::files {

namespace {

// A field added here also needs its branch in ExpandNameTemplate, or it would pass the check and
// expand to nothing.
const char* const kFields[] = {"stem", "freq", "decim", "rate", "name"};

// The channel's rate in hertz with the digits that read back as it.
std::string RateField(engine::SampleRate captureRate, int32_t decimation) {
    const double hertz = engine::RateInHertz(captureRate, decimation);
    char text[64];
    // Fixed notation keeps exponents out of file names: 2400000 Hz divided by 64 gives "37500".
    const auto written = std::to_chars(text, text + sizeof text, hertz, std::chars_format::fixed);
    return std::string(text, written.ptr);
}

// Calls `field` for each {field} of the template and `literal` for the text
// between them; false at the first malformed part.
template <typename Field, typename Literal>
bool WalkTemplate(const std::string& nameTemplate, Field field, Literal literal) {
    // "{freq}_{decim}" gives an empty literal, freq, "_", decim; the walk then ends, as nothing
    // follows the last brace.
    for (size_t at = 0; at < nameTemplate.size();) {
        const size_t open = nameTemplate.find_first_of("{}", at);
        literal(nameTemplate.substr(at, open == std::string::npos ? std::string::npos : open - at));
        if (open == std::string::npos) break;
        const size_t close = nameTemplate.find('}', open);
        // A stray '}' is found as its own close, which would make the length below wrap around, so
        // it is refused before the substr.
        if (nameTemplate[open] == '}' || close == std::string::npos) return false;
        if (!field(nameTemplate.substr(open + 1, close - open - 1))) return false;
        at = close + 1;
    }
    return true;
}

bool KnownField(const std::string& field) {
    for (const char* known : kFields) {
        if (field == known) return true;
    }
    return false;
}

}  // namespace

std::string NameTemplateProblem(const std::string& nameTemplate) {
    if (nameTemplate.empty()) return "is empty";
    if (nameTemplate.find('/') != std::string::npos)
        return "holds a '/': outputs go in the output folder (--output DIR)";
    std::string unknown;
    const bool formed = WalkTemplate(
        nameTemplate,
        [&](const std::string& field) {
            if (!KnownField(field) && unknown.empty()) unknown = field;
            // Going on after an unknown field lets a malformed brace later in the template be
            // reported ahead of it; only the first unknown one is kept.
            return true;
        },
        [](const std::string&) {});
    if (!formed) return "has a brace that opens or closes no field";
    if (!unknown.empty()) return "has the field {" + unknown + "}; the fields are {stem} {freq} {decim} {rate} {name}";
    return "";
}

std::string CaptureStem(const std::string& capture) {
    if (capture == "-") return "stdin";
    // Only the last extension goes: "a.b.cf32" gives "a.b".
    return std::filesystem::path(capture).stem().string();
}

std::string ExpandNameTemplate(const std::string& nameTemplate, const OutputNameFields& fields,
                               const std::string& label) {
    std::string name;
    WalkTemplate(
        nameTemplate,
        [&](const std::string& field) {
            if (field == "stem") name += fields.stem;
            if (field == "freq") name += engine::HertzText(fields.frequency);
            if (field == "decim") name += std::to_string(fields.decimation);
            if (field == "rate") name += RateField(fields.captureRate, fields.decimation);
            if (field == "name") {
                // A missing name matters only when the template uses {name}; other templates never
                // get here.
                if (fields.name.empty())
                    throw InputError("signal " + label + ": has no name for {name} in --name " + nameTemplate +
                                     " (give it one in a channel list: FREQ:DECIM NAME)");
                name += fields.name;
            }
            return true;
        },
        [&](const std::string& text) { name += text; });
    // Checked after expansion, since a template of fields alone can come out empty, and "." and
    // ".." name folders.
    if (name.empty() || name == "." || name == "..")
        throw InputError("signal " + label + ": --name " + nameTemplate + " gives it no file name ('" + name + "')");
    return name;
}

}  // namespace tessaleon::files
