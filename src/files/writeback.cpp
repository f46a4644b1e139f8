#include "writeback.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <exception>

namespace tessaleon::files {

namespace {

// The kernel places the new blocks on the thread that writes them out, and
// a call may wait for the device: a second thread goes on meanwhile.
constexpr size_t kThreads = 2;

}  // namespace

std::shared_ptr<Writeback> Writeback::Shared() {
    static std::mutex making;
    static std::weak_ptr<Writeback> current;
    const std::lock_guard<std::mutex> hold(making);
    std::shared_ptr<Writeback> shared = current.lock();
    if (!shared) {
        shared.reset(new Writeback);
        current = shared;
    }
    return shared;
}

Writeback::~Writeback() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void Writeback::Start(int fd, int64_t from, int64_t to) {
    if (to <= from) return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) return;
        if (!started_) {
            started_ = true;
            // Signals go to the threads that do the run's work, not to these.
            sigset_t all, previous;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &previous);
            try {
                busy_.reserve(kThreads);
                for (size_t k = 0; k < kThreads; ++k) {
                    busy_.push_back(-1);
                    threads_.emplace_back([this, k] { Work(k); });
                }
            } catch (const std::exception&) {
                // Fewer threads, or none (no thread or no memory for its
                // place): the syncs at the end write the rest.
                busy_.resize(threads_.size());
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
        if (threads_.empty()) return;
        queue_.push_back({fd, from, to});
    }
    wake_.notify_one();
}

void Writeback::Forget(int fd) {
    std::unique_lock<std::mutex> hold(lock_);
    std::erase_if(queue_, [fd](const Range& range) { return range.fd == fd; });
    done_.wait(hold, [&] { return std::find(busy_.begin(), busy_.end(), fd) == busy_.end(); });
}

void Writeback::Work(size_t index) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const Range range = queue_.front();
        queue_.pop_front();
        busy_[index] = range.fd;
        hold.unlock();
        // A failure here shows again at the sync, which reports it.
        ::sync_file_range(range.fd, range.from, range.to - range.from, SYNC_FILE_RANGE_WRITE);
        hold.lock();
        busy_[index] = -1;
        done_.notify_all();
    }
}

}  // namespace tessaleon::files
