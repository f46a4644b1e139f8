/*
 * Gives the tests real folders, sample files, channelizer runs and FIFO writers to work with. The
 * folder and capture helpers throw when setup fails, while the readers turn a missing file into an
 * empty string or -1, which the test's own checks then meet. Inspect copies an engine's state into
 * plain values, and StateOf and ChannelsOf build on that copy. The two run helpers go through the
 * exported calls in order: init, add signals, then start and free. FifoWriter alone uses a second
 * thread, steered by two atomic flags.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "capture_generator.h"
#include "channel/channel_group.h"
#include "channel/output_channel.h"
#include "engine/channelizer.h"
#include "interface/handle.h"
#include "tessaleon.h"

namespace tessaleon::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so afterwards this
    // string holds the real folder name.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessaleon-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken away write permission on the folder, which would stop its entries from
    // being removed. The error_code overloads keep failures from throwing out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void WriteCapture(const std::string& path, int64_t count, const std::function<Sample(int64_t)>& signal) {
    if (!generate::WriteCapture(path, count, signal)) throw std::runtime_error("cannot write " + path);
}

std::function<Sample(int64_t)> Tone(double frequency, double rate, double amplitude) {
    return generate::Tone(frequency, rate, amplitude);
}

std::vector<std::complex<int>> ReadIq(const std::string& path) {
    const std::string bytes = ReadBytes(path);
    std::vector<std::complex<int>> samples(bytes.size() / 4);
    for (size_t k = 0; k < samples.size(); ++k) {
        int16_t iq[2];
        std::memcpy(iq, bytes.data() + 4 * k, 4);
        samples[k] = {iq[0], iq[1]};
    }
    return samples;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int64_t FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// An empty file counts as existing, since its size 0 passes, and so does a folder.
bool FileExists(const std::string& path) { return FileSize(path) >= 0; }

EngineState Inspect(const engine::Engine& engine) {
    EngineState state;
    state.sampleRate = engine.sampleRate;
    state.inputPath = engine.inputPath;
    state.outputDir = engine.outputDir;
    state.usable = engine.usable;
    const BlockStream& stream = engine.stream;
    state.holdsBuffers = BlockStreamIsOpen(stream) && stream.spectrum != nullptr && stream.blockPlan != nullptr;
    state.blockFill = stream.blockFill;
    state.blocksTransformed = stream.blocksTransformed;
    for (const auto& [decimation, group] : stream.groups) {
        state.factors.push_back(decimation);
        for (const auto& channel : group->channels)
            state.channels.push_back({channel->frequency, decimation, channel->fileName, channel->file != nullptr});
    }
    return state;
}

EngineState StateOf(TessaleonChannelizer* handle) { return Inspect(*engine::FromHandle(handle)); }

std::vector<ChannelState> ChannelsOf(const EngineState& state, int32_t decimation) {
    std::vector<ChannelState> channels;
    for (const ChannelState& channel : state.channels) {
        if (channel.decimation == decimation) channels.push_back(channel);
    }
    return channels;
}

TessaleonChannelizer* OpenWithSignal(int64_t rate, const std::string& capture, const std::string& outputDir,
                                     int64_t frequency, int32_t decimation) {
    TessaleonChannelizer* handle = InitKZW(rate, capture.c_str(), outputDir.c_str());
    return AddSignals(handle, &frequency, &decimation, 1) != 0 ? handle : nullptr;
}

// Both lists are read up to the length of frequencies, so decimations must be at least as long.
bool RunChannelizer(int64_t rate, const std::string& capture, const std::string& outputDir,
                    const std::vector<int64_t>& frequencies, const std::vector<int32_t>& decimations) {
    TessaleonChannelizer* handle = InitKZW(rate, capture.c_str(), outputDir.c_str());
    // A refusal has already disposed of the handle, so it must not be freed here.
    if (AddSignals(handle, frequencies.data(), decimations.data(), static_cast<int32_t>(frequencies.size())) == 0)
        return false;
    Start(handle);
    FreeKZW(handle);
    return true;
}

std::string TemporaryOf(const std::string& folder, const std::string& name) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        const std::string start = "." + name + ".", end = ".tessaleon-partial";
        // The exact length leaves 16 characters for the run part: for 0_1024.dat that is 12 + 16 +
        // 18 = 46. Testing it first also keeps the suffix position below from wrapping around on
        // short names.
        if (file.size() == start.size() + 16 + end.size() && file.rfind(start, 0) == 0 &&
            file.compare(file.size() - end.size(), end.size(), end) == 0)
            return entry.path().string();
    }
    return "";
}

FifoWriter::FifoWriter(const std::string& path, std::function<void(int fd)> feed, int seconds)
    : thread_([this, path, feed = std::move(feed), seconds] {
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // for this thread only
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
          int fd = -1;
          // Without a reader a non-blocking open fails at once (ENXIO).
          while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO && !done_ &&
                 std::chrono::steady_clock::now() < deadline)
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          // Also reached at once on open errors other than ENXIO, which are not retried.
          if (fd < 0) return;
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          // The descriptor blocks again by now, so a full pipe makes feed wait instead of failing
          // with EAGAIN.
          opened_ = true;
          feed(fd);
          ::close(fd);
      }) {}

FifoWriter::~FifoWriter() { Done(); }

bool FifoWriter::WriteAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        // A write may take only part of the bytes, so the loop resumes after those taken. The
        // calling thread needs SIGPIPE blocked or ignored to get false when the reader is gone.
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void FifoWriter::Done() {
    // This ends only the wait for a reader; a feed already running is joined to its end. A second
    // call finds nothing to join, so the destructor may follow an explicit Done.
    done_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace tessaleon::test
