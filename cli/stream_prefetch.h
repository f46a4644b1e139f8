// A stream capture read ahead on a thread of its own, so that the writer
// upstream (a recorder, `cat`) keeps moving while a block is transformed
// instead of waiting on a pipe buffer of a mebibyte.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaleon::cli {

class StreamPrefetch {
public:
    // Opens `path` ("-": standard input; a FIFO without waiting for its
    // writer) and reads it into a ring of `bytes` until its end, an error
    // or `stop` (polled at least every 100 ms). Throws RunError when the
    // stream cannot be opened or the ring had.
    StreamPrefetch(const std::string& path, int64_t bytes, std::function<bool()> stop);
    ~StreamPrefetch();
    StreamPrefetch(const StreamPrefetch&) = delete;
    StreamPrefetch& operator=(const StreamPrefetch&) = delete;

    // Up to `capacity` bytes of what has arrived, waiting for some; 0 once
    // the stream has ended (or stopped) and all of it was taken, -1 after a
    // read error.
    int64_t Read(void* into, int64_t capacity);

private:
    void Fill();

    int fd_ = -1;
    bool ownsFd_ = false;
    std::function<bool()> stop_;
    std::vector<char> ring_;
    int64_t head_ = 0, tail_ = 0;  // bytes taken and bytes arrived, since the start
    bool ended_ = false, failed_ = false, closing_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    std::thread reader_;
};

}  // namespace tessaleon::cli
