// The disk writes of a staged file's new bytes, started while the run goes
// on: a few background threads ask the kernel to write each range out
// (sync_file_range), so that the sync that makes a file durable before it is
// published finds little left to do. Only a head start: that sync still
// decides, and reports any failure of these writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaleon::files {

class Writeback {
public:
    // The writer-out that every staged file alive shares: made for the
    // first, its threads started at the first range, and ended with the last
    // file that holds it (no thread outlives a run, or meets a fork).
    static std::shared_ptr<Writeback> Shared();
    ~Writeback();
    Writeback(const Writeback&) = delete;
    Writeback& operator=(const Writeback&) = delete;

    // Starts writing bytes [from, to) of the open file `fd` out, soon, on a
    // background thread; where no thread can be had it is left to the sync.
    void Start(int fd, int64_t from, int64_t to);
    // Drops what is queued for `fd` and returns once no thread works on it
    // any more: before `fd` is synced or closed.
    void Forget(int fd);

private:
    Writeback() = default;
    void Work(size_t index);

    struct Range {
        int fd;
        int64_t from, to;
    };
    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::deque<Range> queue_;
    std::vector<int> busy_;  // the descriptor each thread is writing out, or -1
    bool stopping_ = false, started_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tessaleon::files
