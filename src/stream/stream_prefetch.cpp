/*
 * Fills a ring of bytes from a stream on a background thread while a consumer copies them out.
 * head_ and tail_ only grow, and their difference, never above the ring's size, is what the ring
 * holds. The lock guards the counts and end flags, but stream reads and copies run outside it,
 * which relies on there being one filling thread and one caller of Read at a time.
 */
#include "stream/stream_prefetch.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace tessaleon {

namespace {

constexpr int64_t kReadBytes = int64_t{1} << 20;  // handed over a mebibyte at a time

}  // namespace

std::unique_ptr<StreamPrefetch> StreamPrefetch::Start(const std::string& path, int64_t bytes,
                                                      std::function<bool()> stop, std::atomic<int64_t>* arrived) {
    std::unique_ptr<StreamPrefetch> prefetch(new (std::nothrow) StreamPrefetch(std::move(stop)));
    if (prefetch == nullptr) return nullptr;
    StreamPrefetch* self = prefetch.get();
    self->arrived_ = arrived;
    // The bytes as they come: the header is the run's reader's to skip.
    self->stream_ = OpenCapture(path, {}, [self] { return self->closing_.load() || (self->stop_ && self->stop_()); });
    if (self->stream_ == nullptr) return nullptr;
    try {
        self->ring_.resize(static_cast<size_t>(bytes));
        // Started last, since Fill uses the stream, the ring and arrived_ as soon as it runs.
        self->reader_ = std::thread([self] { self->Fill(); });
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::system_error&) {
        return nullptr;
    }
    return prefetch;
}

StreamPrefetch::~StreamPrefetch() {
    closing_ = true;
    {
        const std::lock_guard<std::mutex> hold(lock_);  // so that a wait below cannot miss it
    }
    changed_.notify_all();
    // Not joinable when Start gave up before the thread existed. The stream is released only after
    // the join, as Fill may still be reading from it.
    if (reader_.joinable()) reader_.join();
    stream_.reset();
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
            // Bounded by the free room and by the ring's end: with size 100, head_ 150 and tail_
            // 180, 70 bytes are free but only 20 lie before the end.
            room = std::min({size - (tail_ - head_), size - at, kReadBytes});
        }
        // Read without the lock, so the consumer can drain the ring meanwhile; these bytes stay
        // out of its sight until tail_ advances.
        const int64_t got = stream_->ended ? 0 : ReadCaptureBytes(*stream_, ring_.data() + at, room);
        if (got <= 0) {
            failed = stream_->failed;
            break;
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            tail_ += got;
            if (arrived_ != nullptr) arrived_->store(tail_, std::memory_order_relaxed);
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
    // Reached with nothing held only once ended_ is set, so bytes that arrived before an error are
    // still delivered first.
    if (tail_ == head_) return failed_ ? -1 : 0;
    const int64_t at = head_ % size;
    // Stops at the ring's end: with size 100, head_ 90 and tail_ 130, this call gives at most 10
    // bytes and the next up to 30.
    const int64_t count = std::min({capacity, tail_ - head_, size - at});
    hold.unlock();
    // The reader writes only past tail_, so these bytes stay as they are.
    std::memcpy(into, ring_.data() + at, static_cast<size_t>(count));
    hold.lock();
    // Advanced only after the copy, since this frees the room for Fill to overwrite.
    head_ += count;
    hold.unlock();
    changed_.notify_all();
    return count;
}

}  // namespace tessaleon
