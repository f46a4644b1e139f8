// Outputs while the capture arrives: standard output, growing files and FIFOs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tool_runner.h"

namespace tessaleon {
namespace {

using test::Quote;
using test::RunTool;
using test::ToolResult;

// A capture of 250000 samples (1 MB), and the order-16 files of its two channels.
class Live : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string capture = dir.File("capture.iq");
    std::string files = dir.File("files");
    void SetUp() override {
        test::WriteCapture(capture, 250000, [](int64_t n) {
            return test::Tone(1000000, 10000000, 8000)(n) + test::Tone(-30000, 10000000, 2000)(n);
        });
        ASSERT_EQ(RunTool({"-q", "-r", "10M", "--block-order", "16", "-o", files, capture, "1M:64", "0:8"}).status, 0);
    }
    std::string Expected(const std::string& name) const { return test::ReadBytes(files + "/" + name); }
};

TEST_F(Live, StandardOutputHoldsTheFileBytesAndNothingElse) {
    const std::string out = dir.File("out.dat"), meta = dir.File("out.sigmf-meta");
    // Progress and the summary would go to standard output's neighbours only.
    const ToolResult result = RunTool({"-r", "10M", "--block-order", "16", "-o", "-", "--sigmf-meta", meta, "-", "1M:64"},
                                      "cat " + Quote(capture) + " | ", "> " + Quote(out));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(test::ReadBytes(out) == Expected("1000000_64.dat"));
    EXPECT_NE(test::ReadBytes(meta).find("\"core:sample_rate\": 156250.0"), std::string::npos);
    EXPECT_EQ(RunTool({"-r", "10M", "-o", "-", capture, "1M:64", "0:8"}, "", "> /dev/null").status, 2);
}

// The stream stops after its first 200000 samples until the test has seen
// the blocks they complete come out: nothing waits for the rest, on one
// thread (a stream's default) or on several, for a narrow factor and a wide one.
TEST_F(Live, ABurstComesOutBeforeTheStreamGoesOn) {
    struct Case {
        std::vector<std::string> jobs;
        std::string channel, file;
        int64_t decimation;
    };
    const Case cases[] = {{{}, "1M:64", "1000000_64.dat", 64},
                          {{"-j", "3"}, "1M:64", "1000000_64.dat", 64},
                          {{"-j", "3"}, "0:8", "0_8.dat", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel + (c.jobs.empty() ? "" : " -j " + c.jobs[1]));
        const std::string out = dir.File("out.dat"), goOn = dir.File("go-on");
        std::filesystem::remove(out);
        std::filesystem::remove(goOn);
        const std::string feed = "{ head -c 800000 " + Quote(capture) + "; while [ ! -e " + Quote(goOn) +
                                 " ]; do sleep 0.02; done; tail -c +800001 " + Quote(capture) + "; } | ";
        std::vector<std::string> arguments = {"-q", "-r", "10M", "--block-order", "16"};
        arguments.insert(arguments.end(), c.jobs.begin(), c.jobs.end());
        arguments.insert(arguments.end(), {"-o", "-", "-", c.channel});
        ToolResult result;
        std::thread run([&] { result = RunTool(arguments, feed, "> " + Quote(out)); });
        // Three blocks of 63488 samples, 61440 apart: the first block's
        // 62464 due samples (the last 1024 wait for the next block's
        // overlap) and two blocks' advance, decimated.
        const int64_t firstBurst = (62464 / c.decimation + 2 * 61440 / c.decimation) * 4;
        // Not a speed limit: only how long a hung run may take to fail.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (test::FileSize(out) < firstBurst && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t beforeTheRest = test::FileSize(out);
        test::WriteBytes(goOn, "");
        run.join();
        EXPECT_EQ(beforeTheRest, firstBurst);
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(test::ReadBytes(out) == Expected(c.file));
    }
}

// Killed while the stream waits: each output holds whole samples of what
// came, its metadata beside it from the start.
TEST_F(Live, AKilledLiveRunLeavesWholeSamplesAndTheirMetadata) {
    const std::string out = dir.File("live");
    const ToolResult result = RunTool({"-q", "-r", "10M", "--block-order", "16", "--live", "-o", out, "-", "1M:64", "0:8"},
                                      "{ head -c 500000 " + Quote(capture) + "; sleep 5; } | timeout -s KILL 2 ", "");
    EXPECT_EQ(result.status, 137) << result.output;
    for (const char* name : {"1000000_64", "0_8"}) {
        const std::string data = test::ReadBytes(out + "/" + name + ".dat");
        EXPECT_GT(data.size(), 0u) << name;
        EXPECT_EQ(data.size() % 4, 0u) << name;
        EXPECT_EQ(data, Expected(std::string(name) + ".dat").substr(0, data.size())) << name;
        EXPECT_NE(test::ReadBytes(out + "/" + name + ".sigmf-meta").find(std::string("\"core:dataset\": \"") + name + ".dat"),
                  std::string::npos) << name;
    }
}

// A stream that arrives faster than its blocks are done (cat of a file, at
// order 23 with a wide channel) is told on standard error, with the backlog.
TEST_F(Live, FallingBehindTheStreamIsSaid) {
    const std::string big = dir.File("big.iq");
    test::WriteCapture(big, 3 * 7864320, test::Tone(1000000, 10000000, 8000));
    const ToolResult result = RunTool({"-q", "-r", "10M", "-o", dir.File("behind"), "-", "0:1", "1M:8"}, "cat " + Quote(big) + " | ", "");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("warning: falling behind the stream: 8126464 samples (0.813 s)"), std::string::npos)
        << result.output;
}

// A FIFO at an output's name is written as a stream, to a reader that takes
// its time, and stays a FIFO.
TEST_F(Live, AFifoOutputIsWrittenToItsSlowReader) {
    const std::string out = dir.File("fifo");
    std::filesystem::create_directories(out);
    const std::string fifo = out + "/0_8.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ToolResult result;
    std::atomic<bool> reading{false};
    std::thread run([&] {
        result = RunTool({"-q", "-r", "10M", "--block-order", "16", "-o", out, capture, "1M:64", "0:8"});
        // A run that ended before it opened the FIFO would leave the reader's
        // open waiting for ever: it is let through, to an empty stream.
        while (!reading) {
            const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (release >= 0) ::close(release);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    reading = true;
    if (fd < 0) run.join();
    ASSERT_GE(fd, 0);
    std::string got;
    char buffer[16384];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
    run.join();
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(got == Expected("0_8.dat"));
    EXPECT_TRUE(test::ReadBytes(out + "/1000000_64.dat") == Expected("1000000_64.dat"));
    struct stat info {};
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
}  // namespace tessaleon
