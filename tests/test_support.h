// Helpers shared by the tests: temporary folders, generated captures and
// reading output files back.
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tessaleon.h"

namespace tessaleon::test {

// A fresh folder under TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

using Sample = std::complex<double>;

// Writes `count` samples of `signal(n)` as rounded, clipped 16-bit I/Q.
void WriteCapture(const std::string& path, int64_t count, const std::function<Sample(int64_t)>& signal);

// A complex tone A e^(j 2 pi f n / fs), its phase reduced exactly per sample.
std::function<Sample(int64_t)> Tone(double frequency, double rate, double amplitude);

std::vector<std::complex<int>> ReadIq(const std::string& path);
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
int64_t FileSize(const std::string& path);  // -1 when missing
bool FileExists(const std::string& path);
// The path of a run's temporary of `name` in `folder` (".NAME.RUN.tessaleon-partial"); "" when there is none.
std::string TemporaryOf(const std::string& folder, const std::string& name);

// Feeds the FIFO `path` on a thread of its own: opens it for writing once a
// reader has opened it, calls `feed` with the descriptor and closes it. A
// reader that fails before opening it would leave a plain open waiting for
// ever, so the open gives up once the test calls Done (the reading call has
// returned) or after `seconds`; feed is then not called. A reader that goes
// early makes the writes fail (EPIPE), not the test end (SIGPIPE).
class FifoWriter {
public:
    FifoWriter(const std::string& path, std::function<void(int fd)> feed, int seconds = 60);
    ~FifoWriter();  // Done
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;
    // The reader has returned: stop waiting for it, and wait for the feeding to end.
    void Done();
    bool opened() const { return opened_; }
    // Writes all of `bytes` to `fd`; false when the reader went away first.
    static bool WriteAll(int fd, const std::string& bytes);

private:
    std::atomic<bool> done_{false}, opened_{false};
    std::thread thread_;
};

// What an engine holds, for tests that look inside.
struct ChannelState {
    int64_t frequency = 0;
    int32_t decimation = 0;
    std::string fileName;
    bool fileOpen = false;
};
struct EngineState {
    engine::SampleRate sampleRate;
    std::string inputPath;
    std::string outputDir;
    bool usable = false;
    bool holdsBuffers = false;  // block buffers and transform still held (not yet run)
    int32_t blockFill = 0;
    int64_t blocksTransformed = 0;
    std::vector<int32_t> factors;        // ascending
    std::vector<ChannelState> channels;  // by ascending factor, then in order added
};
EngineState Inspect(const engine::Engine& engine);
// The same of the engine behind a handle.
EngineState StateOf(TessaleonChannelizer* handle);

// The channels of one decimation factor, in the order they were added.
std::vector<ChannelState> ChannelsOf(const EngineState& state, int32_t decimation);

// InitKZW and AddSignals of one signal through the exports; null when the
// signal was refused (the handle is then gone).
TessaleonChannelizer* OpenWithSignal(int64_t rate, const std::string& capture, const std::string& outputDir,
                                     int64_t frequency, int32_t decimation);

// InitKZW, AddSignals, Start and FreeKZW through the exports. False when
// AddSignals rejected a signal.
bool RunChannelizer(int64_t rate, const std::string& capture, const std::string& outputDir,
                    const std::vector<int64_t>& frequencies, const std::vector<int32_t>& decimations);

}  // namespace tessaleon::test
