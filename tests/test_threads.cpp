// Two handles used on two threads at the same time give the same files as
// one after the other; one engine lent the tool's pool of threads gives the
// same files and float samples as one thread and as a handle, and so does a
// runner taking the tasks in another order; storing only the spectrum's bins
// that channels read changes no sample; each of the pool's calls runs its
// own tasks once and nothing after it returns.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "stream/capture_reader.h"
#include "task_pool.h"
#include "tessaleon.h"
#include "test_support.h"

namespace tessaleon {
namespace {

// A run of the 10 MHz `capture` into `out` (made here), channels to be added.
engine::RunRequest RequestInto(const std::string& capture, const std::string& out) {
    std::filesystem::create_directories(out);
    engine::RunRequest request;
    request.source.path = capture;
    request.sampleRate = 10000000;
    request.outputDir = out;
    return request;
}

// A 10 MHz capture of tones at 1 and -2 MHz.
void WriteTwoTones(const std::string& path, int64_t samples) {
    test::WriteCapture(path, samples, [](int64_t n) {
        return test::Tone(1000000, 10000000, 5000)(n) + test::Tone(-2000000, 10000000, 3000)(n);
    });
}

TEST(TwoThreads, HandlesRunSideBySide) {
    test::TempDir dir;
    const std::string capture = dir.File("capture.iq");
    test::WriteCapture(capture, 9000000, [](int64_t n) {
        return test::Tone(1000000, 10000000, 5000)(n) + test::Tone(-2000000, 10000000, 3000)(n);
    });
    const auto run = [&](const std::string& out, int64_t frequency, int32_t decimation) {
        std::filesystem::create_directories(out);
        ASSERT_TRUE(test::RunChannelizer(10000000, capture, out, {frequency}, {decimation}));
    };
    run(dir.File("alone-a"), 1000000, 64);
    run(dir.File("alone-b"), -2000000, 8);
    std::thread a([&] { run(dir.File("together-a"), 1000000, 64); });
    std::thread b([&] { run(dir.File("together-b"), -2000000, 8); });
    a.join();
    b.join();
    const std::string aloneA = test::ReadBytes(dir.File("alone-a/1000000_64.dat"));
    const std::string aloneB = test::ReadBytes(dir.File("alone-b/-2000000_8.dat"));
    EXPECT_EQ(aloneA.size(), 9000000u / 64 * 4);
    EXPECT_EQ(aloneB.size(), 9000000u / 8 * 4);
    EXPECT_TRUE(test::ReadBytes(dir.File("together-a/1000000_64.dat")) == aloneA);
    EXPECT_TRUE(test::ReadBytes(dir.File("together-b/-2000000_8.dat")) == aloneB);
}

TEST(Pool, OneEngineOnFourThreadsWritesWhatOneThreadWrites) {
    test::TempDir dir;
    const std::string capture = dir.File("capture.iq");
    // Two blocks and a part: a first, a middle and a last block.
    test::WriteCapture(capture, 2 * 7864320 + 300000, [](int64_t n) {
        return test::Tone(1000000, 10000000, 5000)(n) + test::Tone(-2000000, 10000000, 3000)(n);
    });
    // Float sinks too, beside the files of the same factors (in lanes and split).
    const std::vector<std::pair<int64_t, int32_t>> floatChannels = {{2000000, 64}, {2000000, 8}};
    // Which sink was called, in order, and whether any call came on another thread than the run's.
    struct Calls {
        std::vector<std::pair<size_t, int32_t>> order;
        bool elsewhere = false;
    };
    const auto run = [&](const std::string& out, int threads, Calls& calls) {
        std::vector<std::string> floats(floatChannels.size());
        const std::thread::id caller = std::this_thread::get_id();
        files::TaskPool pool(threads);
        engine::RunRequest request = RequestInto(capture, out);
        request.channels = {{1000000, 64, {}}, {-1000000, 64, {}}, {-2000000, 8, {}}};
        for (size_t k = 0; k < floatChannels.size(); ++k) {
            request.channels.push_back({floatChannels[k].first, floatChannels[k].second, {},
                                        [&floats, &calls, caller, k](const ComplexFloat* samples, int32_t count) {
                                            calls.order.emplace_back(k, count);
                                            calls.elsewhere |= std::this_thread::get_id() != caller;
                                            floats[k].append(reinterpret_cast<const char*>(samples),
                                                             static_cast<size_t>(count) * sizeof(ComplexFloat));
                                            return true;
                                        }});
        }
        request.runner = pool.Runner();
        EXPECT_EQ(engine::RunOnce(request).code, engine::ErrorCode::None);
        return floats;
    };
    Calls callsOne;
    const auto floatsOne = run(dir.File("one"), 1, callsOne);
    // A run finishes its filters' design on its threads; a handle designs
    // them as the signal is added, the same response.
    std::filesystem::create_directories(dir.File("handle"));
    ASSERT_TRUE(test::RunChannelizer(10000000, capture, dir.File("handle"), {1000000, -2000000}, {64, 8}));
    EXPECT_EQ(callsOne.order.size(), 3 * floatChannels.size());
    for (size_t k = 0; k < floatChannels.size(); ++k)
        EXPECT_EQ(floatsOne[k].size(), (2 * 7864320 + 300000) / static_cast<size_t>(floatChannels[k].second) * 8) << k;
    // Four threads run the D = 64 channels in lanes; sixteen run them step by
    // step on all threads (a float sink keeps them from waiting a block).
    for (const int threads : {4, 16}) {
        Calls calls;
        const std::string out = dir.File("threads-" + std::to_string(threads));
        const auto floats = run(out, threads, calls);
        EXPECT_FALSE(calls.elsewhere) << threads;
        EXPECT_EQ(calls.order, callsOne.order) << threads;
        for (size_t k = 0; k < floatChannels.size(); ++k)
            EXPECT_TRUE(floats[k] == floatsOne[k]) << floatChannels[k].second << " on " << threads;
        for (const char* name : {"1000000_64.dat", "-1000000_64.dat", "-2000000_8.dat"}) {
            const std::string one = test::ReadBytes(dir.File("one/") + name);
            EXPECT_EQ(one.size(), (2 * 7864320 + 300000) / std::stoul(std::string(name).substr(std::string(name).find('_') + 1)) * 4) << name;
            EXPECT_TRUE(test::ReadBytes(out + "/" + name) == one) << name << " on " << threads;
        }
        for (const char* name : {"1000000_64.dat", "-2000000_8.dat"})
            EXPECT_TRUE(test::ReadBytes(out + "/" + name) == test::ReadBytes(dir.File("handle/") + name)) << name;
    }
}

// The block transform stores the bins its channels read; an observer of the
// whole spectrum has it store all. Bands around 0 Hz (which wrap in the
// spectrum's natural order) and near half the rate must come out the same,
// on one thread and on four (where the two D = 64 channels wait for the next
// block's first pass, which must leave the spectrum they read alone).
TEST(BlockSpectrum, OnlyTheBinsChannelsReadAreNeededForTheSameSamples) {
    test::TempDir dir;
    const std::string capture = dir.File("capture.iq");
    const int64_t samples = 2 * 7864320 + 300000;
    test::WriteCapture(capture, samples, [](int64_t n) {
        return test::Tone(1000, 10000000, 4000)(n) + test::Tone(4400000, 10000000, 3000)(n) +
               test::Tone(-3000000, 10000000, 2000)(n);
    });
    const std::vector<std::pair<int64_t, int32_t>> channels = {{0, 64}, {1000000, 64}, {4300000, 8}, {-3000000, 16}};
    const auto run = [&](const std::string& out, int threads, bool observed) {
        files::TaskPool pool(threads);
        engine::RunRequest request = RequestInto(capture, out);
        for (const auto& [frequency, decimation] : channels) request.channels.push_back({frequency, decimation, {}});
        int32_t blocks = 0;
        if (observed) request.observers.blockSpectrum = [&blocks](const ComplexFloat*, int32_t) { ++blocks; };
        request.runner = pool.Runner();
        EXPECT_EQ(engine::RunOnce(request).code, engine::ErrorCode::None);
        if (observed) EXPECT_EQ(blocks, 3);
    };
    run(dir.File("all"), 1, true);
    run(dir.File("read"), 1, false);
    run(dir.File("read-4"), 4, false);
    for (const auto& [frequency, decimation] : channels) {
        const std::string name = std::to_string(frequency) + "_" + std::to_string(decimation) + ".dat";
        const std::string all = test::ReadBytes(dir.File("all/") + name);
        EXPECT_EQ(all.size(), static_cast<size_t>(samples / decimation * 4)) << name;
        EXPECT_TRUE(test::ReadBytes(dir.File("read/") + name) == all) << name;
        EXPECT_TRUE(test::ReadBytes(dir.File("read-4/") + name) == all) << name;
    }
}


// On threads a capture file whose stored bytes are the values held is read
// in place, mapped, block by block, and the rest (here the last block) is
// read as before: the same samples as read on one thread, behind a header
// and before a trailing chunk too, for floats as well (equal to the 16-bit
// values, the same spectrum); a header of an odd length is read, not mapped.
TEST(Pool, ACaptureReadInPlaceGivesTheSamplesOfOneRead) {
    test::TempDir dir;
    const std::string raw = dir.File("capture.iq");
    const int64_t samples = 2 * 7864320 + 300000;
    WriteTwoTones(raw, samples);
    const std::string stored = test::ReadBytes(raw);
    std::string floats(stored.size() * 2, '\0');
    for (size_t k = 0; k < stored.size() / 2; ++k) {
        int16_t value = 0;
        std::memcpy(&value, stored.data() + 2 * k, 2);
        const float scaled = static_cast<float>(value) / 32768.0f;
        std::memcpy(floats.data() + 4 * k, &scaled, 4);
    }
    test::WriteBytes(dir.File("header44.iq"), std::string(44, 'h') + stored + std::string(1000, 't'));
    test::WriteBytes(dir.File("header2.iq"), std::string(2, 'h') + stored);
    test::WriteBytes(dir.File("floats.iq"), floats);
    const auto run = [&](const std::string& out, const engine::CaptureSource& source, int threads) {
        files::TaskPool pool(threads);
        engine::RunRequest request = RequestInto(source.path, out);
        request.source = source;
        request.source.mapOnThreads = true;
        request.channels = {{1000000, 64, {}}, {-2000000, 8, {}}};
        request.runner = pool.Runner();
        EXPECT_EQ(engine::RunOnce(request).code, engine::ErrorCode::None) << out;
    };
    run(dir.File("one"), {raw}, 1);
    struct Case {
        const char* name;
        engine::CaptureSource source;
    };
    const auto bytes = static_cast<int64_t>(stored.size());
    const std::vector<Case> cases = {
        {"raw", {raw}},
        {"header44", {dir.File("header44.iq"), SampleType::Ci16Le, 44, bytes}},
        {"header2", {dir.File("header2.iq"), SampleType::Ci16Le, 2}},
        {"floats", {dir.File("floats.iq"), SampleType::Cf32Le}},
    };
    for (const Case& c : cases) {
        run(dir.File(c.name), c.source, 4);
        for (const char* name : {"1000000_64.dat", "-2000000_8.dat"}) {
            const std::string one = test::ReadBytes(dir.File("one/") + name);
            EXPECT_EQ(one.size(), samples / std::stoul(std::string(name).substr(std::string(name).find('_') + 1)) * 4);
            EXPECT_TRUE(test::ReadBytes(dir.File(c.name) + "/" + name) == one) << c.name << " " << name;
        }
    }
}

// A capture file that shrinks while it is read in place: the pages of the
// next block can no longer be had, and the run reads what is left as
// before, ending where the file now ends. Block 0's samples reach the float
// sink during block 1's first pass, before block 2 is brought in.
TEST(Pool, ACaptureThatShrinksWhileReadInPlaceEndsWhereItEnds) {
    test::TempDir dir;
    const std::string capture = dir.File("capture.iq");
    const int64_t samples = 3 * 7864320 + 300000, kept = 7864320 + 8126464 + 5000;
    const auto signal = [](int64_t n) { return test::Tone(1000000, 10000000, 5000)(n); };
    test::WriteCapture(capture, samples, signal);
    test::WriteCapture(dir.File("kept.iq"), kept, signal);
    const auto run = [&](const std::string& path, const std::string& out, int threads, bool shrink) {
        files::TaskPool pool(threads);
        engine::RunRequest request = RequestInto(path, out);
        request.source.mapOnThreads = true;
        std::string floats;
        request.channels = {{-2000000, 8, {}},
                            {1000000, 64, {}, [&](const ComplexFloat* values, int32_t count) {
                                 if (shrink && floats.empty()) EXPECT_EQ(::truncate(path.c_str(), kept * 4), 0);
                                 floats.append(reinterpret_cast<const char*>(values),
                                               static_cast<size_t>(count) * sizeof(ComplexFloat));
                                 return true;
                             }}};
        request.runner = pool.Runner();
        EXPECT_EQ(engine::RunOnce(request).code, engine::ErrorCode::None);
        return floats;
    };
    const std::string floatsKept = run(dir.File("kept.iq"), dir.File("kept"), 1, false);
    EXPECT_EQ(floatsKept.size(), static_cast<size_t>(kept / 64 * 8));
    EXPECT_TRUE(run(capture, dir.File("shrunk"), 4, true) == floatsKept);
    const std::string d8 = test::ReadBytes(dir.File("kept/-2000000_8.dat"));
    EXPECT_EQ(d8.size(), static_cast<size_t>(kept / 8 * 4));
    EXPECT_TRUE(test::ReadBytes(dir.File("shrunk/-2000000_8.dat")) == d8);
}

// Whether each page of [at, at + bytes) is mapped in this process (the
// present bit of /proc/self/pagemap).
std::vector<bool> PagesPresent(const void* at, int64_t bytes) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(at) / page;
    const auto count = static_cast<size_t>(bytes / static_cast<int64_t>(page));
    std::vector<uint64_t> entries(count);
    FILE* pagemap = std::fopen("/proc/self/pagemap", "rb");
    EXPECT_NE(pagemap, nullptr);
    if (pagemap == nullptr) return {};
    EXPECT_EQ(::pread(::fileno(pagemap), entries.data(), count * 8, static_cast<off_t>(first * 8)),
              static_cast<ssize_t>(count * 8));
    std::fclose(pagemap);
    std::vector<bool> present(count);
    for (size_t k = 0; k < count; ++k) present[k] = (entries[k] >> 63) != 0;
    return present;
}

// A capture read in place brings each step's samples into the mapping and
// keeps the samples it still reads there, and gives up the pages behind
// them but for at most 4 MB, however the giving up is split: here from a
// header that leaves the samples off the pages, in steps whose ends fall
// inside pages, on a file just written (which the page cache may hold in
// large folios, that giving up part of unmaps whole).
TEST(Pool, AMappedCaptureKeepsOnlyThePagesItStillReads) {
    test::TempDir dir;
    const std::string capture = dir.File("capture.iq");
    constexpr int64_t kHeader = 1028, kSamples = 15000001, kStep = 2345679, kKeep = 123457;
    constexpr int64_t kSlack = int64_t{4} << 20;
    std::string bytes(kHeader + kSamples * 4, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 2654435761u >> 13);
    test::WriteBytes(capture, bytes);
    const auto page = static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
    files::TaskPool pool(4);
    const TaskRunner runner = pool.Runner();
    const CaptureReaderPtr reader = OpenCapture(capture, CaptureLayout{SampleType::Ci16Le, kHeader, -1}, nullptr);
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(MapCapture(*reader));
    const auto* file = static_cast<const char*>(reader->mapping);
    const auto fileBytes = static_cast<int64_t>(bytes.size());
    int64_t position = kHeader;  // the next byte
    int steps = 0;
    for (; position + kStep * 4 <= fileBytes; ++steps) {
        const int64_t keep = steps == 0 ? 0 : kKeep;
        ASSERT_EQ(MapCaptureSamplesOn(*reader, kStep, static_cast<int32_t>(keep), &runner), kStep) << steps;
        const int64_t kept = position - keep * 4;
        position += kStep * 4;
        const std::vector<bool> present = PagesPresent(file, fileBytes / page * page);
        for (int64_t p = kHeader / page + 1; p < position / page; ++p) {
            if ((p + 1) * page <= kept - kSlack)
                EXPECT_FALSE(present[static_cast<size_t>(p)]) << "step " << steps << ": page " << p << " behind";
            if (p * page >= kept)
                EXPECT_TRUE(present[static_cast<size_t>(p)]) << "step " << steps << ": page " << p << " still read";
        }
        if (HasFailure()) break;
    }
    EXPECT_EQ(steps, 6);
}

// A runner may take the tasks of a call in any order: here the last first,
// each call on fresh threads. On four threads the two D = 64 channels wait
// for the next block's first pass, and so does the oscillator of the two
// D = 8 channels, part by part, each channel's file written by whichever of
// its parts ends last; those tasks then come before the files'
// (no task may touch what another of the same call does).
TEST(Pool, TasksTakenLastFirstWriteWhatOneThreadWrites) {
    test::TempDir dir;
    const std::string capture = dir.File("capture.iq");
    const int64_t samples = 2 * 7864320 + 300000;
    WriteTwoTones(capture, samples);
    const std::vector<std::pair<int64_t, int32_t>> channels = {
        {1000000, 64}, {-1000000, 64}, {-2000000, 8}, {2500000, 8}};
    const int32_t threads = 4;
    const auto takeLastFirst = [](int32_t tasks, const TaskBody& body) {
        std::atomic<int32_t> next{tasks};
        const auto drain = [&](int32_t worker) {
            for (int32_t task = --next; task >= 0; task = --next) body(task, worker);
        };
        std::vector<std::thread> helpers;
        for (int32_t worker = 1; worker < threads; ++worker) helpers.emplace_back(drain, worker);
        drain(0);
        for (std::thread& helper : helpers) helper.join();
    };
    const TaskRunner lastFirst{threads, takeLastFirst};
    const auto run = [&](const std::string& out, const TaskRunner& runner) {
        engine::RunRequest request = RequestInto(capture, out);
        for (const auto& [frequency, decimation] : channels) request.channels.push_back({frequency, decimation, {}});
        request.runner = runner;
        EXPECT_EQ(engine::RunOnce(request).code, engine::ErrorCode::None);
    };
    run(dir.File("one"), {});
    run(dir.File("last-first"), lastFirst);
    for (const auto& [frequency, decimation] : channels) {
        const std::string name = std::to_string(frequency) + "_" + std::to_string(decimation) + ".dat";
        const std::string one = test::ReadBytes(dir.File("one/") + name);
        EXPECT_EQ(one.size(), static_cast<size_t>(samples / decimation * 4)) << name;
        EXPECT_TRUE(test::ReadBytes(dir.File("last-first/") + name) == one) << name;
    }
}

// Calls one after the other, some at once, some after pauses that leave
// helpers spinning, asleep or still leaving the last call: each call's tasks
// run exactly once, on that call's body, each worker index on one thread at
// a time, and nothing of a call runs once it has returned. Pools made and
// ended at once, with helpers still starting or asleep, end cleanly.
TEST(Pool, EachCallRunsItsOwnTasksOnceAndNothingAfterItReturns) {
    constexpr int32_t kThreads = 6;
    files::TaskPool pool(kThreads);
    ASSERT_EQ(pool.workers(), kThreads);
    std::atomic<int64_t> current{-1};
    std::array<std::atomic<int32_t>, kThreads> inUse{};
    std::atomic<int64_t> faults{0}, wrongCounts{0};
    std::vector<std::atomic<int32_t>> counts(64);
    for (int64_t call = 0; call < 20000; ++call) {
        const auto tasks = static_cast<int32_t>(2 + call * 7919 % 40);  // fewer and more tasks than threads
        for (auto& count : counts) count.store(0);
        current.store(call);
        pool.Run(tasks, [&, call](int32_t task, int32_t worker) {
            if (current.load() != call) ++faults;
            if (worker < 0 || worker >= kThreads || inUse[static_cast<size_t>(worker)].exchange(1) != 0) {
                ++faults;
                return;
            }
            counts[static_cast<size_t>(task)].fetch_add(1);
            for (int64_t spin = 0; spin < call % 5 * 200; ++spin) current.load(std::memory_order_relaxed);
            inUse[static_cast<size_t>(worker)].store(0);
        });
        current.store(-1);
        for (int32_t task = 0; task < tasks; ++task) wrongCounts += counts[static_cast<size_t>(task)].load() != 1;
        if (call % 997 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (call % 89 == 0) std::this_thread::sleep_for(std::chrono::microseconds(150));
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(wrongCounts.load(), 0);
    for (int32_t made = 0; made < 50; ++made) {
        files::TaskPool brief(4);
        std::atomic<int32_t> ran{0};
        if (made % 2 == 0) brief.Run(9, [&](int32_t, int32_t) { ++ran; });
        EXPECT_EQ(ran.load(), made % 2 == 0 ? 9 : 0);
    }
}

// Bytes the allocator holds for the program now.
int64_t BytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// The engine's memory is the sum of what its create functions report; a
// real run, looked at once its buffers are all there, holds 85 to 101 % of it.
TEST(EngineMemory, IsWhatARunHolds) {
    {
        // An allocator that keeps no such count (a sanitizer's) cannot say.
        const int64_t before = BytesInUse();
        auto* probe = static_cast<volatile char*>(std::malloc(int64_t{32} << 20));
        if (probe != nullptr) probe[0] = 1;
        const int64_t counted = BytesInUse() - before;
        std::free(const_cast<char*>(probe));
        if (counted < (int64_t{32} << 20)) GTEST_SKIP() << "the allocator does not count its bytes";
    }
    test::TempDir dir;
    const std::string capture = dir.File("capture.iq");
    test::WriteCapture(capture, 300000, test::Tone(1000000, 10000000, 8000));
    struct Channel {
        int64_t frequency;
        int32_t decimation;
        engine::SampleRate rate;
    };
    // W10's channels; and channels at output rates, one of them fed by the
    // whole capture's band, whose resampler holds a block's samples.
    const std::vector<std::vector<Channel>> sets = {
        {{-3900000, 64, {}}, {-2700000, 64, {}}, {-1500000, 64, {}}, {-310000, 64, {}}, {420000, 64, {}},
         {1600000, 64, {}}, {2800000, 64, {}}, {3950000, 64, {}}, {-1000000, 8, {}}, {1250000, 8, {}}},
        {{0, 0, 9000000}, {-1000000, 0, 48000}, {1250000, 0, 48000}, {420000, 64, {}}},
    };
    for (const std::vector<Channel>& channels : sets) {
        std::vector<int32_t> decimations;
        std::vector<engine::SampleRate> rates;
        for (const Channel& c : channels) {
            if (c.rate.numerator > 0) rates.push_back(c.rate);
            else decimations.push_back(c.decimation);
        }
        for (const int threads : {1, 4}) {
            files::TaskPool pool(threads);
            engine::RunRequest request = RequestInto(capture, dir.File("out" + std::to_string(threads)));
            // Float samples, as the engine's count takes them.
            const ChannelFloatSink keep = [](const ComplexFloat*, int32_t) { return true; };
            for (const Channel& c : channels) {
                request.channels.push_back({c.frequency, c.decimation, {}, keep});
                request.channels.back().rate = c.rate;
            }
            request.runner = pool.Runner();
            const int64_t before = BytesInUse();
            int64_t held = 0;
            request.observers.blockSpectrum = [&](const ComplexFloat*, int32_t) { held = std::max(held, BytesInUse() - before); };
            ASSERT_EQ(engine::RunOnce(request).code, engine::ErrorCode::None);
            const int64_t expected = engine::EngineMemory(decimations, 10000000, rates, threads);
            // An upper bound (the plans' tables of the backend aside) that the
            // allocator's own choices (where it takes large buffers from) keep
            // a few per cent above what the run holds.
            EXPECT_LE(held, expected + expected / 100) << threads << " threads";
            // The lower bound leaves room for the threads' scratch that the
            // built-in backend, whose block transform is not factored, never
            // touches: 89 % of the count there on 4 threads, 99.6 % with FFTW.
            EXPECT_GE(held, expected - expected * 15 / 100) << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace tessaleon
