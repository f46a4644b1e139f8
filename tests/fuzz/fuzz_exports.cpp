// Drives the four exported functions with arbitrary rates, signal arrays and
// counts, and small arbitrary captures.
//
// Input layout: [mode:1][rate:8][count:1] then per signal [frequency:8]
// [decimation:4], then [length:3] and the capture bytes, repeated up to the
// length (0 to about 400000 samples, odd byte counts included). The mode's
// bits choose a realistic rate, in-band frequencies or power-of-two factors,
// so that inputs reach the engine as well as the checks.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tessaleon.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    template <typename T>
    T Take() {
        T value{};
        const size_t n = size < sizeof(T) ? size : sizeof(T);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

std::string& WorkFolderName() {
    static std::string folder;
    return folder;
}

void RemoveWorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(WorkFolderName(), ignored);
}

// A folder of its own under TMPDIR, removed when the fuzzer exits.
const std::string& WorkFolder() {
    std::string& folder = WorkFolderName();
    if (folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/tessaleon-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        std::atexit(RemoveWorkFolder);
    }
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const auto mode = in.Take<uint8_t>();
    int64_t rate = in.Take<int64_t>();
    if ((mode & 1) != 0) rate = 10000000 + (rate & 0xffff);
    const int32_t count = static_cast<int32_t>(in.Take<uint8_t>() % 10) - 1;  // -1 .. 8
    std::vector<int64_t> frequencies;
    std::vector<int32_t> decimations;
    for (int32_t k = 0; k < count; ++k) {
        int64_t frequency = in.Take<int64_t>();
        int32_t decimation = in.Take<int32_t>();
        if ((mode & 2) != 0) frequency %= 5000000;
        if ((mode & 4) != 0) decimation = int32_t{1} << ((decimation & 0x7fffffff) % 19);
        frequencies.push_back(frequency);
        decimations.push_back(decimation);
    }
    const uint32_t length = in.Take<uint8_t>() | (in.Take<uint8_t>() << 8) | (in.Take<uint8_t>() << 16);
    const size_t bytes = length % 1600003;
    std::string capture(bytes, '\0');
    for (size_t k = 0; k < bytes && in.size > 0; ++k) capture[k] = static_cast<char>(in.data[k % in.size]);

    const std::string folder = WorkFolder();
    const std::string path = folder + "/capture.iq";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    std::fwrite(capture.data(), 1, capture.size(), file);
    std::fclose(file);
    const std::string out = folder + "/out";
    std::filesystem::create_directories(out);

    TessaleonChannelizer* handle = InitKZW(rate, path.c_str(), out.c_str());
    if (AddSignals(handle, frequencies.data(), decimations.data(), count) != 0) {
        Start(handle);
        FreeKZW(handle);
    }
    std::filesystem::remove_all(out);
    return 0;
}
