/*
 * Answers questions about sample types from one constant table, searched by type for the size,
 * name and integer flag, and by name for the type.
 */
#include "engine/sample_types.h"

#include <array>

namespace tessaleon {

namespace {

struct TypeFacts {
    SampleType type;
    const char* name;
    int32_t bytes;
    bool integer16;
};

// The array size must match the rows: a surplus entry would be zeroed, and its null name would
// reach the string comparison in SampleTypeNamed. cu8 maps to whole ci16 values, 0 to -32640,
// while cu16 lands on halves and is therefore not marked integer16.
constexpr std::array<TypeFacts, 9> kTypes = {{
    {SampleType::Ci16Le, "ci16_le", 4, true},
    {SampleType::Ci16Be, "ci16_be", 4, true},
    {SampleType::Ci8, "ci8", 2, true},
    {SampleType::Cu8, "cu8", 2, true},
    {SampleType::Cu16Le, "cu16_le", 4, false},
    {SampleType::Ci32Le, "ci32_le", 8, false},
    {SampleType::Cf32Le, "cf32_le", 8, false},
    {SampleType::Cf32Be, "cf32_be", 8, false},
    {SampleType::Cf64Le, "cf64_le", 16, false},
}};

const TypeFacts& FactsOf(SampleType type) {
    for (const TypeFacts& facts : kTypes) {
        if (facts.type == type) return facts;
    }
    // A value without a row gets the ci16_le facts.
    return kTypes[0];
}

}  // namespace

int32_t SampleTypeBytes(SampleType type) { return FactsOf(type).bytes; }
const char* SampleTypeName(SampleType type) { return FactsOf(type).name; }
bool SampleTypeIsInteger16(SampleType type) { return FactsOf(type).integer16; }

std::optional<SampleType> SampleTypeNamed(std::string_view name) {
    for (const TypeFacts& facts : kTypes) {
        if (name == facts.name) return facts.type;
    }
    return std::nullopt;
}

}  // namespace tessaleon
