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
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "engine/engine.h"

namespace tessaleon::files {

class TaskPool {
public:
    // Where the system cannot start all the threads (no memory for their
    // stacks, say), the pool works with those it has.
    explicit TaskPool(int threads) {
        const int32_t wanted = std::max(1, threads);
        for (int32_t w = 1; w < wanted; ++w) {
            try {
                helpers_.emplace_back([this, w] { Help(w); });
            } catch (const std::system_error&) {
                break;
            }
        }
        workers_ = static_cast<int32_t>(helpers_.size()) + 1;
    }
    ~TaskPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            generation_.fetch_add(1);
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

    void Run(int32_t tasks, const engine::TaskBody& body) {
        if (workers_ == 1 || tasks <= 1) {
            for (int32_t task = 0; task < tasks; ++task) body(task, 0);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = &body;
            tasks_ = tasks;
            next_.store(0);
            busy_ = workers_ - 1;
            generation_.fetch_add(1);
        }
        wake_.notify_all();
        Drain(body, tasks, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        body_ = nullptr;
    }

private:
    void Drain(const engine::TaskBody& body, int32_t tasks, int32_t worker) {
        for (int32_t task = next_.fetch_add(1); task < tasks; task = next_.fetch_add(1)) body(task, worker);
    }

    void Help(int32_t worker) {
        uint64_t seen = 0;
        for (;;) {
            // A block's calls follow each other within microseconds: spin a
            // little before sleeping, so that a helper is there when the next
            // comes. Only briefly: on a virtual machine, threads that spin
            // longer (0.75 ms) slowed the working ones so much that a W10 run
            // on 15 threads took 0.81 s instead of 0.55-0.71 s.
            const auto until = std::chrono::steady_clock::now() + kSpin;
            while (generation_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) {
                for (int pause = 0; pause < 64; ++pause) {
#if defined(__x86_64__) || defined(_M_X64)
                    _mm_pause();
#endif
                }
            }
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return generation_.load() != seen; });
            seen = generation_.load();
            if (stopping_) return;
            const engine::TaskBody* body = body_;
            const int32_t tasks = tasks_;
            lock.unlock();
            Drain(*body, tasks, worker);
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }

    static constexpr std::chrono::microseconds kSpin{50};

    int32_t workers_ = 1;
    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<int32_t> next_{0};
    const engine::TaskBody* body_ = nullptr;
    int32_t tasks_ = 0;
    int32_t busy_ = 0;
    bool stopping_ = false;
};

}  // namespace tessaleon::files
