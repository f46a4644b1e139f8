/*
 * Drives the exported calls InitKZW, AddSignals, Start and FreeKZW against small captures in a
 * temporary folder, then checks the handle's state and the bytes of the output files. A test
 * writes a capture, opens a handle, runs Start and frees the handle, mostly reading the output
 * only after that. The state taken through StateOf tells two outcomes apart: a Start that could
 * not open its capture keeps its buffers and factors, while one that ran to the end has released
 * them. Expected sizes come from the sample count, the decimation and 4 bytes per output sample.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tessaleon.h"
#include "test_support.h"

namespace tessaleon {
namespace {

using test::FileSize;
using test::TempDir;

constexpr int64_t kRate = 10000000;

class Exports : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are initialised through it, and members are
    // initialised in order of declaration.
    TempDir dir;
    std::string capture = dir.File("capture.iq");
    std::string output = dir.File("1000000_64.dat");
    TessaleonChannelizer* OpenWithSignal() {
        TessaleonChannelizer* handle = test::OpenWithSignal(kRate, capture, dir.path(), 1000000, 64);
        // EXPECT, since gtest's ASSERT macros return void and cannot be used in a function that
        // returns a value; a null handle is therefore still passed on to the caller.
        EXPECT_NE(handle, nullptr);
        return handle;
    }
    // A whole run of the signal's handle: its output's bytes.
    std::string RunToEnd() {
        TessaleonChannelizer* handle = OpenWithSignal();
        Start(handle);
        FreeKZW(handle);
        return test::ReadBytes(output);
    }
};

TEST_F(Exports, NewHandleHasTheBlockGeometry) {
    TessaleonChannelizer* handle = InitKZW(kRate, "in", "out");
    const test::EngineState c = test::StateOf(handle);
    EXPECT_EQ(c.sampleRate, kRate);
    EXPECT_EQ(kFftSize, 8388608);
    EXPECT_EQ(kFilterSpan, 262145);
    // The sizes hang together: 8388608 - (262145 - 1) = 8126464 samples fit a block beside the
    // filter's span, and taking off another 262144 of overlap gives the advance of 7864320.
    EXPECT_EQ(kBlockLength, 8126464);
    EXPECT_EQ(kBlockAdvance, 7864320);
    EXPECT_EQ(c.blockFill, 0);
    EXPECT_TRUE(c.holdsBuffers);
    EXPECT_EQ(c.inputPath, "in");
    EXPECT_EQ(c.outputDir, "out");
    EXPECT_TRUE(c.usable);
    FreeKZW(handle);
}

TEST_F(Exports, NullStringsAndHandlesAreHarmless) {
    TessaleonChannelizer* handle = InitKZW(kRate, nullptr, nullptr);
    EXPECT_EQ(test::StateOf(handle).inputPath, "");
    EXPECT_EQ(test::StateOf(handle).outputDir, "");
    Start(handle);  // no capture of that name: returns at once
    EXPECT_TRUE(test::StateOf(handle).holdsBuffers);
    FreeKZW(handle);
    Start(nullptr);
    FreeKZW(nullptr);
}

// No output folder (null or empty) is the current folder.
TEST_F(Exports, WithoutAnOutputFolderTheFilesGoToTheCurrentOne) {
    test::WriteCapture(capture, 300000, test::Tone(1000000, kRate, 1000));
    const auto previous = std::filesystem::current_path();
    // The cast gives the braced list one element type; a bare nullptr beside "" would not deduce.
    for (const char* folder : {static_cast<const char*>(nullptr), ""}) {
        const std::string here = dir.File(folder == nullptr ? "null" : "empty");
        std::filesystem::create_directory(here);
        std::filesystem::current_path(here);
        TessaleonChannelizer* handle = InitKZW(kRate, capture.c_str(), folder);
        const int64_t f = 1000000;
        const int32_t d = 64;
        ASSERT_EQ(AddSignals(handle, &f, &d, 1), 1);
        Start(handle);
        FreeKZW(handle);
        std::filesystem::current_path(previous);
        // The division comes first and drops the incomplete last output sample: 300000 / 64 =
        // 4687, times 4 is 18748 bytes.
        EXPECT_EQ(FileSize(here + "/1000000_64.dat"), 300000 / 64 * 4);
    }
}

// A signal whose file would be the capture itself gets no file: the capture
// is never cut to nothing.
TEST_F(Exports, AnOutputThatIsTheCaptureIsNotOpened) {
    const std::string self = dir.File("1000000_64.dat");
    test::WriteCapture(self, 300000, test::Tone(1000000, kRate, 1000));
    const std::string bytes = test::ReadBytes(self);
    // The first channel's file name equals the capture's; the second shows that refusing one
    // output does not stop the others.
    ASSERT_TRUE(test::RunChannelizer(kRate, self, dir.path(), {1000000, -1000000}, {64, 64}));
    EXPECT_TRUE(test::ReadBytes(self) == bytes);
    EXPECT_EQ(FileSize(dir.File("-1000000_64.dat")), 300000 / 64 * 4);
}

TEST_F(Exports, MissingCaptureReturnsAtOnceAndALaterStartRuns) {
    // The handle is opened before the capture exists, so the first Start fails to open it and must
    // leave buffers and factors fit for the second.
    TessaleonChannelizer* handle = OpenWithSignal();
    Start(handle);
    EXPECT_TRUE(test::StateOf(handle).holdsBuffers);
    EXPECT_EQ(test::StateOf(handle).factors.size(), 1u);
    EXPECT_EQ(FileSize(output), 0);
    test::WriteCapture(capture, 300000, test::Tone(1000000, kRate, 1000));
    Start(handle);
    EXPECT_FALSE(test::StateOf(handle).holdsBuffers);
    FreeKZW(handle);
    EXPECT_EQ(FileSize(output), 300000 / 64 * 4);
}

TEST_F(Exports, DirectoryAsCaptureIsNotOpened) {
    TessaleonChannelizer* handle = InitKZW(kRate, dir.path().c_str(), dir.path().c_str());
    const int64_t f = 0;
    const int32_t d = 64;
    ASSERT_EQ(AddSignals(handle, &f, &d, 1), 1);
    Start(handle);
    EXPECT_TRUE(test::StateOf(handle).holdsBuffers);
    FreeKZW(handle);
}

TEST_F(Exports, EmptyCaptureLeavesTheFilesEmptyAndReleasesEverything) {
    test::WriteBytes(capture, "");
    TessaleonChannelizer* handle = OpenWithSignal();
    Start(handle);
    const test::EngineState c = test::StateOf(handle);
    EXPECT_EQ(c.blockFill, 0);
    EXPECT_FALSE(c.holdsBuffers);
    EXPECT_TRUE(c.factors.empty());
    EXPECT_EQ(FileSize(output), 0);
    Start(handle);  // a second Start changes nothing
    FreeKZW(handle);
    EXPECT_EQ(FileSize(output), 0);
}

TEST_F(Exports, TrailingBytesOfAPartialSampleAreIgnored) {
    test::WriteCapture(capture, 300000, test::Tone(1000000, kRate, 1000));
    const std::string whole = RunToEnd();
    ASSERT_EQ(whole.size(), 300000u / 64 * 4);
    // Three bytes are one short of a 4-byte input sample. The old contents are read in full before
    // WriteBytes replaces the file.
    test::WriteBytes(capture, test::ReadBytes(capture) + "abc");
    EXPECT_TRUE(RunToEnd() == whole);
}

TEST_F(Exports, AnEarlierLongerOutputIsReplacedWhole) {
    test::WriteCapture(capture, 300000, test::Tone(1000000, kRate, 1000));
    const std::string fresh = RunToEnd();
    ASSERT_EQ(fresh.size(), 300000u / 64 * 4);
    // 1048576 bytes against the 18748 of a run, so any old tail left behind would show.
    test::WriteBytes(output, std::string(1 << 20, 'x'));
    EXPECT_TRUE(RunToEnd() == fresh);
}

TEST_F(Exports, WithoutSignalsTheCaptureIsReadAndNothingWritten) {
    // More than the 8126464 samples of a block, so a block does fill and the zero count below is
    // not merely due to a short capture.
    test::WriteCapture(capture, 9000000, test::Tone(1000000, kRate, 1000));
    TessaleonChannelizer* handle = InitKZW(kRate, capture.c_str(), dir.path().c_str());
    EXPECT_EQ(AddSignals(handle, nullptr, nullptr, 0), 1);
    Start(handle);
    EXPECT_EQ(test::StateOf(handle).blocksTransformed, 0);
    EXPECT_FALSE(test::StateOf(handle).holdsBuffers);
    FreeKZW(handle);
    // The one entry left in the folder is the capture itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace tessaleon
