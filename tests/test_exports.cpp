#include <gtest/gtest.h>

#include <filesystem>

#include "interface/channelizer.h"
#include "tessaleon.h"
#include "test_support.h"

namespace tessaleon {
namespace {

using test::FileSize;
using test::Of;
using test::TempDir;

constexpr int64_t kRate = 10000000;

class Exports : public ::testing::Test {
protected:
    TempDir dir;
    std::string capture = dir.File("capture.iq");
    std::string output = dir.File("1000000_64.dat");
    TessaleonChannelizer* OpenWithSignal() {
        TessaleonChannelizer* handle = test::OpenWithSignal(kRate, capture, dir.path(), 1000000, 64);
        EXPECT_NE(handle, nullptr);
        return handle;
    }
};

TEST_F(Exports, NewHandleHasTheBlockGeometry) {
    TessaleonChannelizer* handle = InitKZW(kRate, "in", "out");
    const Channelizer& c = Of(handle);
    EXPECT_EQ(c.sampleRate, kRate);
    EXPECT_EQ(c.fftSize, 8388608);
    EXPECT_EQ(c.filterSpan, 262145);
    EXPECT_EQ(c.blockLength, 8126464);
    EXPECT_EQ(c.blockFill, 0);
    EXPECT_NE(c.blockPlan, nullptr);
    EXPECT_EQ(c.inputPath, "in");
    EXPECT_EQ(c.outputDir, "out");
    EXPECT_TRUE(c.usable);
    FreeKZW(handle);
}

TEST_F(Exports, NullStringsAndHandlesAreHarmless) {
    TessaleonChannelizer* handle = InitKZW(kRate, nullptr, nullptr);
    EXPECT_EQ(Of(handle).inputPath, "");
    EXPECT_EQ(Of(handle).outputDir, "");
    Start(handle);  // no capture of that name: returns at once
    EXPECT_NE(Of(handle).blockBuffer, nullptr);
    FreeKZW(handle);
    Start(nullptr);
    FreeKZW(nullptr);
}

TEST_F(Exports, MissingCaptureReturnsAtOnceAndALaterStartRuns) {
    TessaleonChannelizer* handle = OpenWithSignal();
    Start(handle);
    EXPECT_NE(Of(handle).blockBuffer, nullptr);
    EXPECT_EQ(Of(handle).groups.size(), 1u);
    EXPECT_EQ(FileSize(output), 0);
    test::WriteCapture(capture, 300000, test::Tone(1000000, kRate, 1000));
    Start(handle);
    EXPECT_EQ(Of(handle).blockBuffer, nullptr);
    FreeKZW(handle);
    EXPECT_EQ(FileSize(output), 300000 / 64 * 4);
}

TEST_F(Exports, DirectoryAsCaptureIsNotOpened) {
    TessaleonChannelizer* handle = InitKZW(kRate, dir.path().c_str(), dir.path().c_str());
    const int64_t f = 0;
    const int32_t d = 64;
    ASSERT_EQ(AddSignals(handle, &f, &d, 1), 1);
    Start(handle);
    EXPECT_NE(Of(handle).blockBuffer, nullptr);
    FreeKZW(handle);
}

TEST_F(Exports, EmptyCaptureLeavesTheFilesEmptyAndReleasesEverything) {
    test::WriteBytes(capture, "");
    TessaleonChannelizer* handle = OpenWithSignal();
    Start(handle);
    const Channelizer& c = Of(handle);
    EXPECT_EQ(c.blockFill, 0);
    EXPECT_EQ(c.blockPlan, nullptr);
    EXPECT_EQ(c.spectrum, nullptr);
    EXPECT_TRUE(c.groups.empty());
    EXPECT_EQ(FileSize(output), 0);
    Start(handle);  // a second Start changes nothing
    FreeKZW(handle);
    EXPECT_EQ(FileSize(output), 0);
}

TEST_F(Exports, TrailingBytesOfAPartialSampleAreIgnored) {
    test::WriteCapture(capture, 300000, test::Tone(1000000, kRate, 1000));
    TessaleonChannelizer* handle = OpenWithSignal();
    Start(handle);
    FreeKZW(handle);
    const std::string whole = test::ReadBytes(output);
    ASSERT_EQ(whole.size(), 300000u / 64 * 4);
    test::WriteBytes(capture, test::ReadBytes(capture) + "abc");
    handle = OpenWithSignal();
    Start(handle);
    FreeKZW(handle);
    EXPECT_TRUE(test::ReadBytes(output) == whole);
}

TEST_F(Exports, WithoutSignalsTheCaptureIsReadAndNothingWritten) {
    test::WriteCapture(capture, 9000000, test::Tone(1000000, kRate, 1000));
    TessaleonChannelizer* handle = InitKZW(kRate, capture.c_str(), dir.path().c_str());
    EXPECT_EQ(AddSignals(handle, nullptr, nullptr, 0), 1);
    Start(handle);
    EXPECT_EQ(Of(handle).blocksTransformed, 0);
    EXPECT_EQ(Of(handle).blockBuffer, nullptr);
    FreeKZW(handle);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace tessaleon
