// Two handles used on two threads at the same time give the same files as
// one after the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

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

}  // namespace
}  // namespace tessaleon
