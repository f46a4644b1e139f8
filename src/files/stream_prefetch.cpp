/*
 * A thread of its own reads a capture stream ahead into a ring, so that bytes keep being taken in
 * while the consumer is busy. Fill adds at tail_, Read takes from head_; both count bytes from the
 * start and never wrap, and their remainder by the ring's size gives the place. One lock guards
 * the counters and flags, while the slow read and the copy run outside it, which holds for one
 * caller of Read at a time.
 */
#include "stream_prefetch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "tool_error.h"

namespace tessaleon::files {

namespace {

constexpr int64_t kReadBytes = int64_t{1} << 20;  // handed over a mebibyte at a time

}  // namespace

StreamPrefetch::StreamPrefetch(const std::string& path, int64_t bytes, std::function<bool()> stop)
    : stop_(std::move(stop)) {
    engine::CaptureSource source;
    source.path = path;
    source.stopRequested = [this] { return closing_.load() || (stop_ && stop_()); };
    stream_ = engine::OpenStreamBytes(source);
    if (stream_ == nullptr) throw RunError("capture " + path + ": cannot be read (" + std::strerror(errno) + ")");
    try {
        ring_.resize(static_cast<size_t>(bytes));
        reader_ = std::thread([this] { Fill(); });
    } catch (const std::bad_alloc&) {
        // The destructor does not run when the constructor throws, so the stream is closed here.
        engine::CloseStreamBytes(stream_);
        throw RunError("out of memory");
    } catch (const std::system_error&) {
        engine::CloseStreamBytes(stream_);
        throw RunError("capture " + path + ": no thread to read it");
    }
}

StreamPrefetch::~StreamPrefetch() {
    closing_ = true;
    {
        const std::lock_guard<std::mutex> hold(lock_);  // so that a wait below cannot miss it
    }
    changed_.notify_all();
    // The reader uses the stream until it ends, so the join comes before the close.
    reader_.join();
    engine::CloseStreamBytes(stream_);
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
            // One read must not run past the ring's end. With a ring of 4 MiB, head_ at 5 and
            // tail_ at 7.5, 1.5 MiB are free but only 0.5 lie before the end, so 0.5 is asked for.
            room = std::min({size - (tail_ - head_), size - at, kReadBytes});
        }
        const int64_t got = engine::ReadStreamBytes(*stream_, ring_.data() + at, room);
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

int64_t StreamPrefetch::BytesArrived() {
    const std::lock_guard<std::mutex> hold(lock_);
    return tail_;
}

int64_t StreamPrefetch::Read(void* into, int64_t capacity) {
    const auto size = static_cast<int64_t>(ring_.size());
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return ended_ || tail_ > head_; });
    // Bytes that came before an end or a failure are handed out first.
    if (tail_ == head_) return failed_ ? -1 : 0;
    const int64_t at = head_ % size;
    const int64_t count = std::min({capacity, tail_ - head_, size - at});
    hold.unlock();
    // The reader writes only past tail_, so these bytes stay as they are.
    std::memcpy(into, ring_.data() + at, static_cast<size_t>(count));
    // Moving head_ frees the room for Fill to overwrite, so it waits until the copy is done.
    hold.lock();
    head_ += count;
    hold.unlock();
    changed_.notify_all();
    return count;
}

}  // namespace tessaleon::files
