// A stream capture read ahead on a thread of its own, so that the writer
// upstream (a recorder, `cat`) keeps moving while a block is transformed
// instead of waiting on a pipe buffer of a mebibyte. Its bytes, header and
// all, go to the run's reader through a ByteSupplier.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/capture_reader.h"

namespace tessaleon {

class StreamPrefetch {
public:
    // Opens `path` ("-": standard input; a FIFO without waiting for its
    // writer) and reads it into a ring of `bytes` until its end, a read
    // error or `stop`. Null when the stream cannot be opened (errno says
    // why), or the ring or the thread cannot be had. `arrived`, when given,
    // is told the bytes that have arrived as they come.
    static std::unique_ptr<StreamPrefetch> Start(const std::string& path, int64_t bytes, std::function<bool()> stop,
                                                 std::atomic<int64_t>* arrived = nullptr);
    ~StreamPrefetch();
    StreamPrefetch(const StreamPrefetch&) = delete;
    StreamPrefetch& operator=(const StreamPrefetch&) = delete;

    // Up to `capacity` bytes of what has arrived, waiting for some; 0 once
    // the stream has ended (or stopped) and all of it was taken, -1 after a
    // read error.
    int64_t Read(void* into, int64_t capacity);

private:
    explicit StreamPrefetch(std::function<bool()> stop) : stop_(std::move(stop)) {}
    void Fill();

    CaptureReaderPtr stream_;
    std::function<bool()> stop_;
    std::atomic<int64_t>* arrived_ = nullptr;
    std::atomic<bool> closing_{false};  // the stream's reads end at once
    std::vector<char> ring_;
    int64_t head_ = 0, tail_ = 0;  // bytes taken and bytes arrived, since the start
    bool ended_ = false, failed_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    std::thread reader_;
};

}  // namespace tessaleon
