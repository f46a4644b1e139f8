// Two handles used on two threads at the same time give the same files as
// one after the other; one engine lent the tool's pool of threads gives the
// same files as one thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/engine.h"
#include "task_pool.h"
#include "tessaleon.h"
#include "test_support.h"

namespace tessaleon {
namespace {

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
    const auto run = [&](const std::string& out, int threads) {
        std::filesystem::create_directories(out);
        cli::TaskPool pool(threads);
        engine::RunRequest request;
        request.source.path = capture;
        request.sampleRate = 10000000;
        request.outputDir = out;
        request.channels = {{1000000, 64, {}}, {-1000000, 64, {}}, {-2000000, 8, {}}};
        request.runner = pool.Runner();
        ASSERT_EQ(engine::RunOnce(request), engine::RunOutcome::Done);
    };
    run(dir.File("one"), 1);
    run(dir.File("four"), 4);
    for (const char* name : {"1000000_64.dat", "-1000000_64.dat", "-2000000_8.dat"}) {
        const std::string one = test::ReadBytes(dir.File("one/") + name);
        EXPECT_EQ(one.size(), (2 * 7864320 + 300000) / std::stoul(std::string(name).substr(std::string(name).find('_') + 1)) * 4) << name;
        EXPECT_TRUE(test::ReadBytes(dir.File("four/") + name) == one) << name;
    }
}

}  // namespace
}  // namespace tessaleon
