// An engine's life with one allocation failing part-way, at each point in
// turn: whatever was made by then is released, and neither memory nor a
// descriptor is left behind. This binary has its own operator new, which
// fails on the Nth call once armed and counts the allocations still held;
// under the sanitizers (./tessaleon.sh reliability) LeakSanitizer also sees
// the aligned buffers that operator new does not make.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "engine/engine.h"
#include "files/task_pool.h"
#include "test_support.h"

namespace {

std::atomic<int64_t> allocationsBeforeFailure{-1};  // < 0: none fails
std::atomic<int64_t> allocationsHeld{0};
std::atomic<int64_t> allocationsMade{0};

}  // namespace

void* operator new(std::size_t size) {
    if (allocationsBeforeFailure.load() >= 0 && allocationsBeforeFailure.fetch_sub(1) == 0) throw std::bad_alloc();
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    allocationsHeld.fetch_add(1);
    allocationsMade.fetch_add(1);
    return memory;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept {
    if (memory == nullptr) return;
    allocationsHeld.fetch_sub(1);
    std::free(memory);
}
void operator delete[](void* memory) noexcept { operator delete(memory); }
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }
void operator delete[](void* memory, std::size_t) noexcept { operator delete(memory); }

namespace tessaleon {
namespace {

using test::TempDir;

int64_t OpenDescriptors() {
    int64_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Three workers whose tasks run one after the other on this thread, so that
// the threads' schedules are taken and a bad_alloc reaches the caller.
TaskRunner SerialWorkers() {
    return {3, [](int32_t tasks, const TaskBody& body) {
                for (int32_t task = 0; task < tasks; ++task) body(task, task % 3);
            }};
}

// An engine made, given channels of each schedule (lanes, wide channels
// side by side, a float sink) and run over the capture, then released,
// whether or not an allocation failed on the way.
void EngineLife(const std::string& capture, const std::string& outputDir) {
    engine::Engine* engine = engine::Create(10000000, {capture}, outputDir);
    struct Released {
        engine::Engine*& engine;
        ~Released() { engine::Release(engine); }
    } released{engine};
    const ChannelFloatSink floats = [](const ComplexFloat*, int32_t) { return true; };
    if (!engine::AddChannel(*engine, 1000000, 64) || !engine::AddChannel(*engine, -1000000, 64) ||
        !engine::AddChannel(*engine, 2000000, 8) || !engine::AddChannel(*engine, -2000000, 8) ||
        !engine::AddFloatChannel(*engine, 3000000, 1024, floats))
        return;
    engine::Run(*engine, {}, {}, SerialWorkers());
}

TEST(AllocationFailure, LeaksNothingWhereverItStrikes) {
    TempDir dir;
    const std::string capture = dir.File("capture.iq");
    test::WriteCapture(capture, 300000, test::Tone(1000000, 10000000, 8000));
    const std::string out = dir.File("out");
    std::filesystem::create_directory(out);
    EngineLife(capture, out);  // once whole: what is made only once (planner, tables) is made now
    const int64_t before = allocationsMade.load();
    EngineLife(capture, out);
    const int64_t allocations = allocationsMade.load() - before;
    ASSERT_GT(allocations, 50);
    const int64_t held = allocationsHeld.load();
    const int64_t descriptors = OpenDescriptors();
    // About 100 points spread over the life, the first ones all taken.
    const int64_t stride = allocations / 100 + 1;
    int64_t failures = 0;
    for (int64_t n = 0; n < allocations; n += n < 20 ? 1 : stride) {
        allocationsBeforeFailure = n;
        try {
            EngineLife(capture, out);
        } catch (const std::bad_alloc&) {
            ++failures;
        }
        allocationsBeforeFailure = -1;
        ASSERT_EQ(allocationsHeld.load(), held) << "allocation " << n << " of " << allocations;
        ASSERT_EQ(OpenDescriptors(), descriptors) << "allocation " << n << " of " << allocations;
    }
    EXPECT_GT(failures, 20);  // the failures reached the caller, not only a refusal
}

// A pool whose threads cannot all be had for want of memory works with
// those it has, as it does when the system refuses a thread.
TEST(AllocationFailure, APoolShortOfMemoryWorksWithTheThreadsItHas) {
    for (int64_t n = 0; n < 12; ++n) {
        allocationsBeforeFailure = n;
        files::TaskPool pool(8);
        allocationsBeforeFailure = -1;
        std::atomic<int32_t> ran{0};
        pool.Run(64, [&](int32_t, int32_t) { ran.fetch_add(1); });
        EXPECT_EQ(ran.load(), 64) << "failing allocation " << n;
        EXPECT_GE(pool.workers(), 1);
    }
}

}  // namespace
}  // namespace tessaleon
