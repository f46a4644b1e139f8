// What a capture's sample type or a pipe costs: W10 from the same signal
// stored as ci16_le, cu8 and cf32_le files, and as ci16_le through a FIFO
// that another process writes (as `cat capture |` would).
//
//   tessaleon_capture_types [--samples N] [--runs R] [--jobs J,J,...]
//
// Each capture is converted from one generated ci16_le capture in a
// temporary folder (deleted afterwards) and read once before it is timed, so
// that every run reads from the page cache. Files run at each job count, the
// pipe as the tool runs it, on one; each line is a median of R runs with its
// ratio to ci16_le from a file at the same count.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture_generator.h"
#include "engine/engine.h"
#include "task_pool.h"
#include "workloads.h"

namespace {

namespace engine = tessaleon::engine;
constexpr int64_t kRate = 10000000;

// The ci16_le capture's values in another type, with the scales under which
// they are the same signal (cu8 loses the low byte).
void Convert(const std::string& from, const std::string& to, tessaleon::SampleType type) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    std::vector<int16_t> values(1 << 20);
    std::vector<char> converted;
    while (in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * 2)) ||
           in.gcount() > 0) {
        const auto count = static_cast<size_t>(in.gcount() / 2);
        converted.clear();
        for (size_t k = 0; k < count; ++k) {
            if (type == tessaleon::SampleType::Cu8) {
                converted.push_back(static_cast<char>(static_cast<uint8_t>((values[k] >> 8) + 128)));
            } else {
                const float v = static_cast<float>(values[k]) / 32768.0f;
                const char* bytes = reinterpret_cast<const char*>(&v);
                converted.insert(converted.end(), bytes, bytes + 4);
            }
        }
        out.write(converted.data(), static_cast<std::streamsize>(converted.size()));
    }
}

void ReadOnce(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 24);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

// One W10 run's wall time.
double TimeRun(const engine::CaptureSource& source, const std::string& out, int jobs) {
    const auto& workload = tessaleon::bench::Workloads().at("W10");
    tessaleon::files::TaskPool pool(jobs);
    engine::RunRequest request;
    request.source = source;
    request.source.mapOnThreads = true;  // as the tool reads a capture file
    request.sampleRate = kRate;
    request.outputDir = out;
    for (size_t s = 0; s < workload.frequencies.size(); ++s)
        request.channels.push_back({workload.frequencies[s], workload.decimations[s], {}});
    request.runner = pool.Runner();
    const auto start = std::chrono::steady_clock::now();
    if (engine::RunOnce(request)) {
        std::fprintf(stderr, "the run failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same with the capture written into a FIFO by a child process.
double TimePipe(const std::string& capture, const std::string& fifo, const std::string& out) {
    const pid_t writer = fork();
    if (writer == 0) {
        const int in = open(capture.c_str(), O_RDONLY), to = open(fifo.c_str(), O_WRONLY);
        std::vector<char> buffer(1 << 20);
        for (ssize_t got; (got = read(in, buffer.data(), buffer.size())) > 0;) {
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = write(to, buffer.data() + done, static_cast<size_t>(got - done));
                if (put <= 0) std::_Exit(1);
                done += put;
            }
        }
        std::_Exit(0);
    }
    // As the tool reads a stream: a block ahead, on a thread of its own.
    const auto start = std::chrono::steady_clock::now();
    engine::CaptureSource source;
    source.path = fifo;
    source.readAhead = true;
    TimeRun(source, out, 1);
    // As a file's run is timed from its engine's creation.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int status = 0;
    waitpid(writer, &status, 0);
    return wall;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int64_t samples = 160000000;
    int runs = 3;
    std::vector<int> jobCounts = {1};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--samples" && i + 1 < argc) {
            samples = std::atoll(argv[++i]);
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--jobs" && i + 1 < argc) {
            if (!tessaleon::bench::ParseJobCounts(argv[++i], jobCounts)) return 2;
        } else {
            std::fprintf(stderr, "usage: tessaleon_capture_types [--samples N] [--runs R] [--jobs J,J,...]\n");
            return 2;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/tessaleon-types-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return 1;
    const std::string ci16 = folder + "/capture.ci16", cu8 = folder + "/capture.cu8", cf32 = folder + "/capture.cf32";
    const std::string fifo = folder + "/fifo", out = folder + "/out";
    using namespace tessaleon::generate;
    const std::vector<ToneSpec> tones = {{-3900000, 3000}, {420000, 3000}, {1250000, 3000}, {-1000000, 3000}};
    if (!WriteCapture(ci16, samples, TonesWithNoise(tones, kRate)) || mkfifo(fifo.c_str(), 0600) != 0) return 1;
    Convert(ci16, cu8, tessaleon::SampleType::Cu8);
    Convert(ci16, cf32, tessaleon::SampleType::Cf32Le);
    std::filesystem::create_directories(out);
    std::printf("W10, %lld samples at %lld Hz, medians of %d\n", static_cast<long long>(samples),
                static_cast<long long>(kRate), runs);
    struct Kind {
        const char* label;
        std::string path;
        tessaleon::SampleType type;
    };
    const std::vector<Kind> kinds = {{"ci16_le file", ci16, tessaleon::SampleType::Ci16Le},
                                     {"cu8 file", cu8, tessaleon::SampleType::Cu8},
                                     {"cf32_le file", cf32, tessaleon::SampleType::Cf32Le}};
    for (const int jobs : jobCounts) {
        std::vector<std::vector<double>> walls(kinds.size() + 1);
        for (const Kind& kind : kinds) ReadOnce(kind.path);
        TimeRun({ci16}, out, jobs);  // plans made and pages touched before anything is timed
        // Interleaved, so that a slow moment of the machine falls on all kinds alike.
        for (int run = 0; run < runs; ++run) {
            for (size_t k = 0; k < kinds.size(); ++k) {
                engine::CaptureSource source;
                source.path = kinds[k].path;
                source.type = kinds[k].type;
                walls[k].push_back(TimeRun(source, out, jobs));
            }
            if (jobs == 1) walls[kinds.size()].push_back(TimePipe(ci16, fifo, out));
        }
        const double base = Median(walls[0]);
        for (size_t k = 0; k <= kinds.size(); ++k) {
            if (walls[k].empty()) continue;
            const double wall = Median(walls[k]);
            std::printf("jobs %2d  %-20s  %7.3f s  %6.1f Msamples/s  %+6.1f %%\n", jobs,
                        k < kinds.size() ? kinds[k].label : "ci16_le through a pipe", wall, samples / wall / 1e6,
                        100.0 * (wall / base - 1.0));
        }
        std::fflush(stdout);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
