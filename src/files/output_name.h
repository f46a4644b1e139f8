// Output names from a template: "{stem}_{freq}_{decim}" and the like.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace tessaleon::files {

// Today's names: the offset in hertz and the factor, 1000000_64.
inline constexpr const char* kDefaultNameTemplate = "{freq}_{decim}";

// What a template's fields stand for, for one channel.
struct OutputNameFields {
    std::string stem;               // {stem}: the capture's file name without its extension
    engine::Hertz frequency;        // {freq}: Hz from the capture's centre
    int32_t decimation = 1;         // {decim}
    engine::SampleRate captureRate; // {rate}: the channel's, this divided by the factor
    std::string name;               // {name}: from a channel list; empty when none
};

// Why `nameTemplate` cannot make output names (empty when it can): a field
// other than {stem} {freq} {decim} {rate} {name}, a brace on its own, a '/'.
std::string NameTemplateProblem(const std::string& nameTemplate);

// {stem} of a capture: "rec" of "folder/rec.sigmf-data", "stdin" of "-".
std::string CaptureStem(const std::string& capture);

// The output's file name, without folder or extension; throws InputError
// when {name} has nothing to stand for or the name is no file's.
std::string ExpandNameTemplate(const std::string& nameTemplate, const OutputNameFields& fields,
                               const std::string& label);

}  // namespace tessaleon::files
