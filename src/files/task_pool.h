// A pool of threads that runs an engine's tasks (engine::TaskRunner): the
// calling thread and threads - 1 helpers take the tasks of each call in turn
// from a shared counter. Shared by the tool, the benchmarks and the tests;
// header-only so that programs built without the tool's sources can use it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "engine/engine.h"

namespace tessaleon::files {

// Each call is a ticket: a generation number, whether it still takes
// helpers, and how many are in it, in one word. A helper joins a call by
// counting itself in that word for the generation it saw, so that it can
// never join a call that has ended, nor take a task or a body of another; a
// call returns once its tasks are done and every helper that joined has
// left, without waiting for helpers that were asleep or busy elsewhere
// (those join the next call, or none).
class TaskPool {
public:
    // Where the system cannot start all the threads (no memory for their
    // stacks or their state, say), the pool works with those it has: a
    // failure let out of here would leave the started ones joinable.
    explicit TaskPool(int threads) {
        const int32_t wanted = std::max(1, threads);
        for (int32_t w = 1; w < wanted; ++w) {
            try {
                helpers_.emplace_back([this, w] { Help(w); });
            } catch (const std::exception&) {
                break;
            }
        }
        workers_ = static_cast<int32_t>(helpers_.size()) + 1;
    }
    ~TaskPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_.store(true);
            state_.store(Ticket(++generation_) | kClosed);
        }
        wake_.notify_all();
        for (std::thread& helper : helpers_) helper.join();
    }
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    int32_t workers() const { return workers_; }

    // The runner to hand an engine; valid while the pool lives.
    engine::TaskRunner Runner() {
        return {workers_, [this](int32_t tasks, const engine::TaskBody& body) { Run(tasks, body); }};
    }

    // Not to be called from two threads at once, nor from inside a task.
    void Run(int32_t tasks, const engine::TaskBody& body) {
        if (workers_ == 1 || tasks <= 1) {
            for (int32_t task = 0; task < tasks; ++task) body(task, 0);
            return;
        }
        // The last call ended with no helper in it: nobody reads these now.
        body_ = &body;
        tasks_ = tasks;
        next_.store(0, std::memory_order_relaxed);
        state_.store(Ticket(++generation_));  // published: helpers that see it may join
        // Waking the sleeping helpers took this thread 0.1-0.45 ms on a
        // virtual machine, longer than many calls: the first helper to join
        // wakes them, and this thread only when none is spinning.
        if (sleepers_.load() > 0 && spinners_.load() == 0) WakeAll();
        Drain(body, tasks, 0);
        // No helper joins from here on; those in it finish their tasks.
        if (InCall(state_.fetch_or(kClosed)) != 0) AwaitHelpers();
        body_ = nullptr;
    }

private:
    // The ticket's word: the generation above kGenerationShift, then
    // whether the call is closed, then the helpers in it.
    static constexpr uint64_t kInCallMask = (uint64_t{1} << 20) - 1;
    static constexpr uint64_t kClosed = uint64_t{1} << 20;
    static constexpr int kGenerationShift = 21;
    static uint64_t Ticket(uint64_t generation) { return generation << kGenerationShift; }
    static uint64_t GenerationOf(uint64_t state) { return state >> kGenerationShift; }
    static uint64_t InCall(uint64_t state) { return state & kInCallMask; }

    void Drain(const engine::TaskBody& body, int32_t tasks, int32_t worker) {
        for (int32_t task = next_.fetch_add(1); task < tasks; task = next_.fetch_add(1)) body(task, worker);
    }

    // A block's calls follow each other within microseconds, and a helper
    // that runs out of tasks waits for the call's slowest task as well (up to
    // about 0.2 ms at the end of a block transform's pass): spin that long
    // before sleeping, so that a thread is there when the next call comes.
    // No longer: on a virtual machine, threads that spun 0.75 ms slowed the
    // working ones so much that a W10 run on 15 threads took 0.81 s instead
    // of 0.55-0.71 s.
    template <typename Ready>
    static bool SpinUntil(const Ready& ready) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            for (int pause = 0; pause < 64; ++pause) {
#if defined(__x86_64__) || defined(_M_X64)
                _mm_pause();
#endif
            }
        }
        return true;
    }

    // The calling thread, its own tasks done: until the helpers in the call have left.
    void AwaitHelpers() {
        const auto allLeft = [this] { return InCall(state_.load(std::memory_order_acquire)) == 0; };
        if (SpinUntil(allLeft)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        callerWaits_.store(true);
        done_.wait(lock, [this] { return InCall(state_.load()) == 0; });
        callerWaits_.store(false);
    }

    void WakeAll() {
        { std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    }

    // A state of a generation other than `seen` (a newer call, or the pool stopping).
    uint64_t AwaitCall(uint64_t seen) {
        uint64_t state = 0;
        const auto newer = [&] { return GenerationOf(state = state_.load(std::memory_order_acquire)) != seen; };
        spinners_.fetch_add(1);
        const bool spun = SpinUntil(newer);
        spinners_.fetch_sub(1);
        if (spun) return state;
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, [&] { return GenerationOf(state = state_.load()) != seen; });
        sleepers_.fetch_sub(1);
        return state;
    }

    void Help(int32_t worker) {
        uint64_t seen = 0;
        for (;;) {
            uint64_t state = AwaitCall(seen);
            if (stopping_.load()) return;
            seen = GenerationOf(state);
            // Counted in, if the call still takes helpers; a failed exchange
            // sees the word as it now is (another helper in, the call closed
            // or a newer one: then the next turn takes that).
            bool joined = false;
            while ((state & kClosed) == 0 && GenerationOf(state) == seen && !joined)
                joined = state_.compare_exchange_weak(state, state + 1);
            if (!joined) continue;
            if (InCall(state) == 0 && sleepers_.load() > 0) WakeAll();
            Drain(*body_, tasks_, worker);
            // The last to leave a closed call wakes its caller if it sleeps.
            const uint64_t before = state_.fetch_sub(1);
            if (InCall(before) == 1 && callerWaits_.load()) {
                { std::lock_guard<std::mutex> lock(mutex_); }
                done_.notify_one();
            }
        }
    }

    static constexpr std::chrono::microseconds kSpin{200};

    int32_t workers_ = 1;
    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<uint64_t> state_{0};
    uint64_t generation_ = 0;  // the calling thread's count of calls
    std::atomic<int32_t> next_{0};
    const engine::TaskBody* body_ = nullptr;
    int32_t tasks_ = 0;
    std::atomic<int32_t> sleepers_{0};
    std::atomic<int32_t> spinners_{0};
    std::atomic<bool> callerWaits_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace tessaleon::files
