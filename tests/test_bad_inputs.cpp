// What the library does with inputs outside its happy path: nothing crashes,
// nothing that was there before is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tessaleon.h"
#include "test_support.h"

namespace tessaleon {
namespace {

using test::FileSize;
using test::TempDir;

constexpr int64_t kRate = 10000000;

// Each test gets its own folder with a capture of 300000 samples in it. The path of the capture is
// built from the folder, so `dir` must stay declared before `capture`.
class BadInput : public ::testing::Test {
protected:
    TempDir dir;
    std::string capture = dir.File("capture.iq");
    void SetUp() override { test::WriteCapture(capture, 300000, test::Tone(1000000, kRate, 1000)); }
    // One signal at 1 MHz, decimation 64, into `outputDir`; runs Start.
    void RunInto(const std::string& outputDir) {
        TessaleonChannelizer* handle = test::OpenWithSignal(kRate, capture, outputDir, 1000000, 64);
        ASSERT_NE(handle, nullptr);
        // The tests call this with folders that cannot take a file, so the signal itself is
        // accepted and only the channel's file is not open. Start must still run through on such a
        // handle.
        EXPECT_FALSE(test::ChannelsOf(test::StateOf(handle), 64).at(0).fileOpen);
        Start(handle);
        FreeKZW(handle);
    }
};

TEST_F(BadInput, OutputFolderMissingOrAFileGivesNoOutputAndNoHarm) {
    RunInto(dir.File("missing"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
    test::WriteBytes(dir.File("plain"), "keep");
    RunInto(dir.File("plain"));
    EXPECT_EQ(test::ReadBytes(dir.File("plain")), "keep");
}

TEST_F(BadInput, ReadOnlyOutputFolder) {
    // Permission bits do not stop root, so the folder would take the file and the test would fail
    // for no fault of the library.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const std::string folder = dir.File("readonly");
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0555);
    RunInto(folder);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// A failed run says what kind of failure it is and what it concerns, so
// that callers tell failures apart without reading the message.
TEST_F(BadInput, ErrorsCarryTheirCodeAndSubject) {
    struct Case {
        std::string capture;
        int64_t frequency;
        engine::ErrorCode code;
        std::string subject;
    };
    const std::string missing = dir.File("missing.iq");
    // The three rows are a capture that does not exist, a frequency beyond the limit and a run
    // that works. At 10 MHz with D = 64 the limit is 10000000 * 63 / 128 = 4921875 Hz, so 6 MHz is
    // refused and named as "6000000:64".
    for (const Case& c : {Case{missing, 1000000, engine::ErrorCode::FileUnusable, missing},
                          Case{capture, 6000000, engine::ErrorCode::ChannelRefused, "6000000:64"},
                          Case{capture, 1000000, engine::ErrorCode::None, ""}}) {
        engine::RunRequest request;
        request.source.path = c.capture;
        request.sampleRate = kRate;
        request.outputDir = dir.path();
        request.channels.push_back({c.frequency, 64, {}});
        const engine::Error error = engine::RunOnce(request);
        EXPECT_EQ(error.code, c.code) << c.capture << " " << c.frequency << ": " << error.message;
        EXPECT_EQ(error.subject, c.subject);
    }
    engine::Error counted;
    // The count is -1 on failure, so that a capture of 0 samples stays distinct from one that
    // cannot be read.
    EXPECT_EQ(engine::CountCaptureSamples({missing}, counted), -1);
    EXPECT_EQ(counted.code, engine::ErrorCode::FileUnusable);
    EXPECT_EQ(counted.subject, missing);
    EXPECT_EQ(counted.message, "No such file or directory");
}

TEST_F(BadInput, AddSignalsAfterStartIsRefusedAndKeepsTheOutput) {
    TessaleonChannelizer* handle = test::OpenWithSignal(kRate, capture, dir.path(), 1000000, 64);
    ASSERT_NE(handle, nullptr);
    Start(handle);
    const std::string written = test::ReadBytes(dir.File("1000000_64.dat"));
    // The division comes first and drops the incomplete output: 300000 / 64 = 4687 samples of 4
    // bytes, 18748 bytes.
    ASSERT_EQ(written.size(), 300000u / 64 * 4);
    const int64_t f = 1000000;
    const int32_t d = 64;
    EXPECT_EQ(AddSignals(handle, &f, &d, 1), 0);  // the handle is released
    EXPECT_TRUE(test::ReadBytes(dir.File("1000000_64.dat")) == written);
}

TEST_F(BadInput, SecondStartAfterACompletedOneChangesNothing) {
    TessaleonChannelizer* handle = test::OpenWithSignal(kRate, capture, dir.path(), 1000000, 64);
    ASSERT_NE(handle, nullptr);
    Start(handle);
    const std::string written = test::ReadBytes(dir.File("1000000_64.dat"));
    // The handle stays valid after a completed run and is still owned here, so FreeKZW follows the
    // second Start.
    Start(handle);
    FreeKZW(handle);
    EXPECT_TRUE(test::ReadBytes(dir.File("1000000_64.dat")) == written);
}

TEST_F(BadInput, AFifoThatEndsEarlyIsReadToItsEnd) {
    const std::string fifo = dir.File("stream.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // 100000 whole samples of 4 bytes and half of another, 400002 bytes. The stray 2 bytes must
    // add nothing to the output.
    const std::string bytes = test::ReadBytes(capture).substr(0, 100000 * 4 + 2);
    // The writer is made before the handle, because opening a FIFO for reading blocks until
    // something opens it for writing.
    test::FifoWriter writer(fifo, [&](int fd) { test::FifoWriter::WriteAll(fd, bytes); });
    TessaleonChannelizer* handle = test::OpenWithSignal(kRate, fifo, dir.path(), 1000000, 64);
    // The result is kept and asserted only after writer.Done(), since an ASSERT at this point
    // would leave the test before the writer is finished with.
    const bool made = handle != nullptr;
    if (made) {
        Start(handle);
        FreeKZW(handle);
    }
    writer.Done();
    ASSERT_TRUE(made);
    EXPECT_TRUE(writer.opened());
    // 100000 / 64 = 1562 whole outputs of 4 bytes, 6248 bytes.
    EXPECT_EQ(FileSize(dir.File("1000000_64.dat")), 100000 / 64 * 4);
}

TEST_F(BadInput, RatesAndFrequenciesAtTheLimitsAreRefusedCleanly) {
    const int64_t extremes[] = {INT64_MIN, INT64_MIN + 1, -1, INT64_MAX};
    for (int64_t rate : extremes) {
        for (int64_t f : extremes) {
            for (int32_t d : {1, 2, 131072, 131073, 262144, 0, -1, INT32_MIN}) {
                TessaleonChannelizer* handle = InitKZW(rate, capture.c_str(), dir.path().c_str());
                // A refused AddSignals releases the handle itself, so only an accepted one is
                // freed here; freeing both would release the refused ones twice.
                if (AddSignals(handle, &f, &d, 1) != 0) FreeKZW(handle);
            }
        }
    }
    // Only -1 Hz at the largest rate fits, with D = 2 and D = 131072.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
    // D = 1 allows an offset of 0 Hz alone, which is why -1 Hz has no file for it. The accepted
    // channels are never started, yet their files exist already.
    EXPECT_EQ(names, (std::set<std::string>{"capture.iq", "-1_2.dat", "-1_131072.dat"}));
}

}  // namespace
}  // namespace tessaleon
