// Every sample type goes through the engine as the 16-bit capture of the same
// values does: byte for byte the same outputs, on one thread and on four
// (where the capture is read in parts through each worker's staging area).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "engine/engine.h"
#include "capture_generator.h"
#include "task_pool.h"
#include "test_support.h"

namespace tessaleon {
namespace {

constexpr int64_t kRate = 10000000;
// Two blocks: the second begins with the first one's overlap.
constexpr int64_t kSamples = kBlockLength + 100000;

// The interleaved I, Q values of a tone pair with a little noise, full 16-bit range.
std::vector<int16_t> BaseValues() {
    // The amplitudes add up to at most 29000, which leaves 3767 for the noise before the 16-bit
    // casts below would overflow.
    const auto signal = generate::TonesWithNoise({{1000000, 9000}, {-2000000, 20000}}, kRate);
    std::vector<int16_t> values(2 * kSamples);
    for (int64_t n = 0; n < kSamples; ++n) {
        const auto s = signal(n);
        values[2 * n] = static_cast<int16_t>(std::lround(s.real()));
        values[2 * n + 1] = static_cast<int16_t>(std::lround(s.imag()));
    }
    return values;
}

// Copies the values in the host's byte order, so the types named little-endian need a
// little-endian machine. For big-endian the bytes are reversed within one element, not across the
// I, Q pair: 0x1234 lies as 34 12 and becomes 12 34.
template <typename T>
std::string Bytes(const std::vector<T>& values, bool bigEndian = false) {
    std::string bytes(values.size() * sizeof(T), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    if (bigEndian) {
        for (size_t k = 0; k < bytes.size(); k += sizeof(T)) std::reverse(bytes.begin() + k, bytes.begin() + k + sizeof(T));
    }
    return bytes;
}

template <typename To, typename F>
std::vector<To> Map(const std::vector<int16_t>& values, F f) {
    std::vector<To> out(values.size());
    for (size_t k = 0; k < values.size(); ++k) out[k] = static_cast<To>(f(values[k]));
    return out;
}

// The outputs of a run over `capture`, by file name.
std::map<std::string, std::string> Outputs(const test::TempDir& dir, const engine::CaptureSource& source,
                                           int threads, const std::string& name) {
    const std::string out = dir.File(name);
    std::filesystem::create_directories(out);
    files::TaskPool pool(threads);
    engine::RunRequest request;
    request.source = source;
    request.sampleRate = kRate;
    request.outputDir = out;
    request.channels = {{1000000, 64, {}}, {-2000000, 8, {}}, {0, 1, {}}};
    request.runner = pool.Runner();
    EXPECT_EQ(engine::RunOnce(request).code, engine::ErrorCode::None) << name;
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(out))
        files[entry.path().filename().string()] = test::ReadBytes(entry.path().string());
    // Clears the directory, so that a later run under the same name starts without old files that
    // could pass for its own.
    std::filesystem::remove_all(out);
    return files;
}

struct TypeCase {
    const char* label;
    SampleType type;
    std::string bytes;      // the capture in that type
    SampleType referenceType;
    std::string reference;  // the same values in a type they are compared with
    int64_t header = 0;     // bytes before the samples
    int64_t trailer = 0;    // bytes after them
};

// Each case is run three times: the reference on one thread gives the expected files, then the
// capture is run on one thread and on four. Comparing the maps checks the file names as well as
// the contents.
TEST(SampleTypes, EveryTypeGivesTheBytesOfTheSameValuesInAnother) {
    test::TempDir dir;
    const std::vector<int16_t> v = BaseValues();
    // Keeps the high byte, rounding down: 300 gives 1 and -1 gives -1. The 8-bit cases lose the
    // low byte, so their references are built from this byte and not from the full value.
    const auto byteOf = [](int16_t x) { return static_cast<int8_t>(x >> 8); };
    std::vector<TypeCase> cases;
    const std::string ci16 = Bytes(v);
    cases.push_back({"ci16_be", SampleType::Ci16Be, Bytes(v, true), SampleType::Ci16Le, ci16});
    cases.push_back({"cf32_le", SampleType::Cf32Le, Bytes(Map<float>(v, [](int16_t x) { return x / 32768.0; })),
                     SampleType::Ci16Le, ci16});
    cases.push_back({"cf32_be", SampleType::Cf32Be, Bytes(Map<float>(v, [](int16_t x) { return x / 32768.0; }), true),
                     SampleType::Ci16Le, ci16});
    cases.push_back({"cf64_le", SampleType::Cf64Le, Bytes(Map<double>(v, [](int16_t x) { return x / 32768.0; })),
                     SampleType::Ci16Le, ci16});
    // Moves the value to the upper half of 32 bits; even -32768 gives -2^31, which still fits.
    cases.push_back({"ci32_le", SampleType::Ci32Le, Bytes(Map<int32_t>(v, [](int16_t x) { return x * 65536; })),
                     SampleType::Ci16Le, ci16});
    cases.push_back({"ci8", SampleType::Ci8, Bytes(Map<int8_t>(v, byteOf)), SampleType::Ci16Le,
                     Bytes(Map<int16_t>(v, [&](int16_t x) { return byteOf(x) * 256; }))});
    // An unsigned byte is centred on 127.5, between two codes: a byteOf of 0 is stored as 128 and
    // must read as 0.5 / 128.
    cases.push_back({"cu8", SampleType::Cu8, Bytes(Map<uint8_t>(v, [&](int16_t x) { return byteOf(x) + 128; })),
                     SampleType::Cf32Le,
                     Bytes(Map<float>(v, [&](int16_t x) { return (byteOf(x) + 128 - 127.5) / 128.0; }))});
    // The same half step in 16 bits, 0 stored as 32768 and read as 0.5 / 32768, falls between two
    // 16-bit integers, so the reference has to be float.
    cases.push_back({"cu16_le", SampleType::Cu16Le, Bytes(Map<uint16_t>(v, [](int16_t x) { return x + 32768; })),
                     SampleType::Cf32Le, Bytes(Map<float>(v, [](int16_t x) { return (x + 0.5) / 32768.0; }))});
    // A value that is not a number, or infinite, counts as 0 (instead of
    // spreading through every channel of its blocks).
    std::vector<int16_t> holed = v;
    const size_t holes[] = {7, 2 * 100001 + 1, 2 * (kBlockLength + 7)};
    for (const size_t k : holes) holed[k] = 0;
    const auto poisoned = [&](auto values) {
        const double bad[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
        for (size_t h = 0; h < 3; ++h) values[holes[h]] = static_cast<typename decltype(values)::value_type>(bad[h]);
        return values;
    };
    const auto scaled = [](int16_t x) { return x / 32768.0; };
    cases.push_back({"cf32_le, not all finite", SampleType::Cf32Le, Bytes(poisoned(Map<float>(v, scaled))),
                     SampleType::Ci16Le, Bytes(holed)});
    cases.push_back({"cf32_be, not all finite", SampleType::Cf32Be, Bytes(poisoned(Map<float>(v, scaled)), true),
                     SampleType::Ci16Le, Bytes(holed)});
    cases.push_back({"cf64_le, not all finite", SampleType::Cf64Le, Bytes(poisoned(Map<double>(v, scaled))),
                     SampleType::Ci16Le, Bytes(holed)});
    // The 13 trailing bytes are no whole number of 4-byte samples. Header or trailer bytes taken
    // for samples would change the outputs.
    cases.push_back({"ci16_le after a header, before a trailer", SampleType::Ci16Le, ci16, SampleType::Ci16Le, ci16,
                     44, 13});
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string capture = dir.File("capture"), reference = dir.File("reference");
        test::WriteBytes(capture, std::string(c.header, 'h') + c.bytes + std::string(c.trailer, 't'));
        test::WriteBytes(reference, c.reference);
        engine::CaptureSource source{capture, c.type, c.header, static_cast<int64_t>(c.bytes.size())};
        engine::Error error;
        EXPECT_EQ(engine::CountCaptureSamples(source, error), kSamples);
        const auto expected = Outputs(dir, {reference, c.referenceType}, 1, "expected");
        ASSERT_EQ(expected.size(), 3u);
        EXPECT_EQ(expected.at("0_1.dat").size(), static_cast<size_t>(kSamples * 4));
        // EXPECT_TRUE on the comparison keeps a mismatch from printing whole files of many
        // megabytes.
        EXPECT_TRUE(Outputs(dir, source, 1, "one") == expected);
        EXPECT_TRUE(Outputs(dir, source, 4, "four") == expected);
    }
}

}  // namespace
}  // namespace tessaleon
