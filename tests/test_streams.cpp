// A capture that arrives on standard input or through a FIFO gives the bytes
// of the same capture in a file; the first Ctrl-C ends it with complete
// outputs of what had arrived; what needs a file is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "extract.h"
#include "test_support.h"
#include "tool_runner.h"

namespace tessaleon {
namespace {

constexpr int64_t kRate = 10000000;
const std::vector<std::string> kSignals = {"1000000:64", "-2500000:8", "0:1024"};

class Streams : public ::testing::Test {
protected:
    void SetUp() override {
        capture_ = dir_.File("capture.iq");
        // Two blocks and a part.
        test::WriteCapture(capture_, kDefaultGeometry.blockLength + 500000, [](int64_t n) {
            return test::Tone(1000000, kRate, 6000)(n) + test::Tone(-2500000, kRate, 2000)(n);
        });
    }

    // The tool's outputs from `source` into `folder`.
    test::ToolResult Extract(const std::string& source, const std::string& folder, const std::string& prefix = "",
                             const std::vector<std::string>& more = {}, const std::string& input = "") {
        std::vector<std::string> args = {"-q", "-r", std::to_string(kRate), "-o", dir_.File(folder)};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(source);
        args.insert(args.end(), kSignals.begin(), kSignals.end());
        return test::RunTool(args, prefix, input.empty() && prefix.empty() ? "</dev/null" : input);
    }

    void ExpectSameOutputs(const std::string& a, const std::string& b) {
        for (const char* name : {"1000000_64.dat", "-2500000_8.dat", "0_1024.dat"}) {
            const std::string expected = test::ReadBytes(dir_.File(a + "/" + name));
            EXPECT_FALSE(expected.empty()) << name;
            EXPECT_TRUE(test::ReadBytes(dir_.File(b + "/" + name)) == expected) << name;
            EXPECT_TRUE(test::FileExists(dir_.File(b + "/" + std::string(name).replace(std::string(name).size() - 4, 4, ".sigmf-meta"))));
        }
    }

    // The tool reading `source` into `out` in the background, its standard
    // input `input` (`other`, the pipe's other end, closed in it).
    static pid_t StartTool(const std::string& source, const std::string& out, int input, int other = -1) {
        std::vector<std::string> args = {TESSALEON_TOOL, "-q", "-r", std::to_string(kRate), "-o", out, source};
        args.insert(args.end(), kSignals.begin(), kSignals.end());
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(input, STDIN_FILENO);
            ::close(input);
            if (other >= 0) ::close(other);
            std::vector<char*> argv;
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(TESSALEON_TOOL, argv.data());
            ::_exit(127);
        }
        return child;
    }

    test::TempDir dir_;
    std::string capture_;
};

// A stream's progress counts the samples as they arrive (a mebibyte at a
// time), long before the engine has a block of them (8 million samples).
TEST_F(Streams, ProgressCountsTheSamplesThatHaveArrived) {
    const std::string fifo = dir_.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<int64_t> seen{0};
    std::atomic<bool> open{true};
    test::FifoWriter writer(fifo, [&](int fd) {
        test::FifoWriter::WriteAll(fd, std::string(4 << 20, '\1'));
        for (int k = 0; k < 100 && seen < (1 << 20); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open = false;
    });
    files::ExtractOptions options;
    options.capture = fifo;
    options.sampleRate = kRate;
    options.outputDir = dir_.File("out");
    options.signals = {"0:8"};
    options.quiet = true;
    int64_t whileOpen = 0;
    options.progress = [&](int64_t samples) {
        if (open) whileOpen = std::max(whileOpen, samples);
        seen = samples;
    };
    EXPECT_EQ(files::RunExtraction(options), 0);
    writer.Done();
    EXPECT_TRUE(writer.opened());
    EXPECT_EQ(whileOpen, 1 << 20);
    EXPECT_EQ(test::FileSize(dir_.File("out/0_8.dat")), (1 << 20) / 8 * 4);
}

TEST_F(Streams, StandardInputGivesTheBytesOfTheFile) {
    ASSERT_EQ(Extract(capture_, "file").status, 0);
    const test::ToolResult piped = Extract("-", "piped", "cat " + test::Quote(capture_) + " | ");
    ASSERT_EQ(piped.status, 0) << piped.output;
    ExpectSameOutputs("file", "piped");
    // Threads lent to a stream's blocks give the same bytes.
    const test::ToolResult threaded = Extract("-", "threaded", "cat " + test::Quote(capture_) + " | ", {"-j", "3"});
    ASSERT_EQ(threaded.status, 0) << threaded.output;
    EXPECT_NE(threaded.output.find("3 jobs"), std::string::npos) << threaded.output;
    ExpectSameOutputs("file", "threaded");
}

TEST_F(Streams, AFifoFedInBurstsGivesTheBytesOfTheFile) {
    ASSERT_EQ(Extract(capture_, "file").status, 0);
    const std::string fifo = dir_.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string bytes = test::ReadBytes(capture_);
    test::FifoWriter writer(fifo, [&](int fd) {
        // Bursts of odd sizes, so that reads end inside samples, with pauses between.
        size_t done = 0;
        for (size_t burst = 1; done < bytes.size(); ++burst) {
            const size_t size = std::min<size_t>(bytes.size() - done, burst % 3 == 0 ? 3 : 1000003 * burst % 4000037);
            if (::write(fd, bytes.data() + done, size) != static_cast<ssize_t>(size)) break;
            done += size;
            if (burst % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const test::ToolResult fed = Extract(fifo, "fifo-out");
    writer.Done();
    ASSERT_EQ(fed.status, 0) << fed.output;
    EXPECT_TRUE(writer.opened());
    ExpectSameOutputs("file", "fifo-out");
}

TEST_F(Streams, CtrlCEndsTheStreamWithCompleteOutputs) {
    // What arrives before the Ctrl-C: one block and a part; the writer then
    // keeps the pipe open without sending more.
    const int64_t sent = kDefaultGeometry.blockLength + 250000 + 12345;
    const std::string part = dir_.File("part.iq");
    test::WriteBytes(part, test::ReadBytes(capture_).substr(0, static_cast<size_t>(sent * 4)));
    ASSERT_EQ(Extract(part, "file").status, 0);

    int toTool[2];
    ASSERT_EQ(::pipe(toTool), 0);
    const std::string out = dir_.File("interrupted");
    const pid_t child = StartTool("-", out, toTool[0], toTool[1]);
    ::close(toTool[0]);
    const std::string bytes = test::ReadBytes(part);
    ASSERT_EQ(::write(toTool[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Everything sent has been read well before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(toTool[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ExpectSameOutputs("file", "interrupted");
    EXPECT_EQ(test::FileSize(out + "/0_1024.dat"), sent / 1024 * 4);
    for (const auto& entry : std::filesystem::directory_iterator(out))
        EXPECT_EQ(entry.path().filename().string().find(".tessaleon-"), std::string::npos) << entry.path();
}

// A FIFO that no writer ever opens: the first Ctrl-C still ends the
// capture, with every output complete (and empty).
TEST_F(Streams, CtrlCEndsAFifoThatNoWriterOpened) {
    const std::string fifo = dir_.File("fifo"), out = dir_.File("unopened");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int input = ::open("/dev/null", O_RDONLY);
    const pid_t child = StartTool(fifo, out, input);
    ::close(input);
    // Once its temporaries are there the run is about to open the FIFO.
    for (int tenths = 0; tenths < 100 && test::TemporaryOf(out, "0_1024.dat").empty(); ++tenths)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(child, SIGINT);
    int status = 0;
    pid_t ended = 0;
    for (int tenths = 0; tenths < 100 && ended == 0; ++tenths) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended = ::waitpid(child, &status, WNOHANG);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the Ctrl-C did not end the run";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char* name : {"1000000_64.dat", "-2500000_8.dat", "0_1024.dat"}) {
        EXPECT_EQ(test::FileSize(out + "/" + name), 0) << name;
        EXPECT_TRUE(test::FileExists(out + "/" + std::string(name).replace(std::string(name).size() - 4, 4, ".sigmf-meta")));
    }
}

TEST_F(Streams, WhatNeedsAFileIsRefused) {
    const std::string feed = "cat " + test::Quote(capture_) + " | ";
    for (const auto& [option, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--part", "1/2"}, "--part: the capture - is a stream, which cannot be split into parts"}}) {
        const test::ToolResult refused = Extract("-", "refused", feed, option);
        EXPECT_EQ(refused.status, 2) << refused.output;
        EXPECT_NE(refused.output.find(message), std::string::npos) << refused.output;
        EXPECT_FALSE(std::filesystem::exists(dir_.File("refused/1000000_64.dat")));
    }
    // The survey reads segments spread over the whole capture.
    const std::string picture = dir_.File("survey.svg");
    const test::ToolResult survey = test::RunTool({"survey", "-r", std::to_string(kRate), "-o", picture, "-"}, feed, "");
    EXPECT_EQ(survey.status, 2) << survey.output;
    EXPECT_NE(survey.output.find("survey: the capture - is a stream"), std::string::npos) << survey.output;
    EXPECT_FALSE(std::filesystem::exists(picture));
}

TEST_F(Streams, AReadErrorIsAFailureNotTheEnd) {
    // Reading a folder fails (EISDIR) as a broken device or pipe would.
    const test::ToolResult failed = Extract("-", "failed", "", {}, "<" + test::Quote(dir_.path()));
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_NE(failed.output.find("capture -: cannot be read"), std::string::npos) << failed.output;
    EXPECT_FALSE(test::FileExists(dir_.File("failed/1000000_64.dat")));
}

}  // namespace
}  // namespace tessaleon
