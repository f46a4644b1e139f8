#include "stream_prefetch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "tool_error.h"

namespace tessaleon::cli {

namespace {

constexpr int64_t kReadBytes = int64_t{1} << 20;  // at most one read() at a time

int OpenStream(const std::string& path) {
    if (path == "-") return STDIN_FILENO;
    // Without waiting for a writer: the poll below waits, and sees a stop meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

StreamPrefetch::StreamPrefetch(const std::string& path, int64_t bytes, std::function<bool()> stop)
    : stop_(std::move(stop)) {
    fd_ = OpenStream(path);
    if (fd_ < 0) throw RunError("capture " + path + ": cannot be read (" + std::strerror(errno) + ")");
    ownsFd_ = fd_ != STDIN_FILENO;
#ifdef F_SETPIPE_SZ
    ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(kReadBytes));
#endif
    try {
        ring_.resize(static_cast<size_t>(bytes));
        reader_ = std::thread([this] { Fill(); });
    } catch (const std::bad_alloc&) {
        if (ownsFd_) ::close(fd_);
        throw RunError("out of memory");
    } catch (const std::system_error&) {
        if (ownsFd_) ::close(fd_);
        throw RunError("capture " + path + ": no thread to read it");
    }
}

StreamPrefetch::~StreamPrefetch() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    reader_.join();
    if (ownsFd_) ::close(fd_);
}

void StreamPrefetch::Fill() {
    const auto size = static_cast<int64_t>(ring_.size());
    bool failed = false;
    for (;;) {
        int64_t room = 0, at = 0;
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] { return closing_ || tail_ - head_ < size; });
            if (closing_) break;
            at = tail_ % size;
            room = std::min({size - (tail_ - head_), size - at, kReadBytes});
        }
        if (stop_ && stop_()) break;
        pollfd wanted{fd_, POLLIN, 0};
        if (::poll(&wanted, 1, 100) <= 0) continue;  // nothing yet, or a signal: look at the stop again
        const ssize_t got = ::read(fd_, ring_.data() + at, static_cast<size_t>(room));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            tail_ += got;
        }
        changed_.notify_all();
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
        failed_ = failed;
    }
    changed_.notify_all();
}

int64_t StreamPrefetch::Read(void* into, int64_t capacity) {
    const auto size = static_cast<int64_t>(ring_.size());
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return ended_ || tail_ > head_; });
    if (tail_ == head_) return failed_ ? -1 : 0;
    const int64_t at = head_ % size;
    const int64_t count = std::min({capacity, tail_ - head_, size - at});
    hold.unlock();
    // The reader writes only past tail_, so these bytes stay as they are.
    std::memcpy(into, ring_.data() + at, static_cast<size_t>(count));
    hold.lock();
    head_ += count;
    hold.unlock();
    changed_.notify_all();
    return count;
}

}  // namespace tessaleon::cli
