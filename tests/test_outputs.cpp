// Outputs as users share them: channel lists, output names, SigMF
// recordings with the capture's metadata, the run's summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "test_support.h"
#include "tool_runner.h"

namespace tessaleon::files {
namespace {

namespace fs = std::filesystem;
using test::Quote;
using test::ReadBytes;
using test::RunTool;
using test::TempDir;
using test::ToolResult;
using test::WriteBytes;

class Outputs : public ::testing::Test {
protected:
    TempDir dir;
    std::string capture = dir.File("capture.iq");
    std::string out = dir.File("out");
    void SetUp() override { test::WriteCapture(capture, 300000, test::Tone(1000000, 10000000, 8000)); }
};

// A list file, the list on standard input and the same channels as
// arguments write the same bytes; a list mixes with the command line.
TEST_F(Outputs, AChannelListIsTheSameAsItsArguments) {
    const ToolResult direct = RunTool({"-q", "-r", "10M", "-c", "433M", "-o", dir.File("direct"), capture, "1M:64",
                                       "-2.5M:32", "@434.05M:8"});
    ASSERT_EQ(direct.status, 0) << direct.output;
    const std::string list = dir.File("plan.txt");
    WriteBytes(list, "# the plan\n\n  -2.5M:32   weather  # a comment\n@434.05M:8\tpager\n");
    const ToolResult fromFile =
        RunTool({"-q", "-r", "10M", "-c", "433M", "-o", dir.File("file"), "--channels", list, capture, "1M:64"});
    ASSERT_EQ(fromFile.status, 0) << fromFile.output;
    const ToolResult fromInput = RunTool(
        {"-q", "-r", "10M", "-c", "433M", "-o", dir.File("input"), "--channels=-", capture, "1M:64"}, "", "<" + Quote(list));
    ASSERT_EQ(fromInput.status, 0) << fromInput.output;
    for (const char* name : {"1000000_64.dat", "-2500000_32.dat", "1050000_8.dat", "1050000_8.sigmf-meta"}) {
        const std::string expected = ReadBytes(dir.File("direct/") + name);
        EXPECT_EQ(ReadBytes(dir.File("file/") + name), expected) << name;
        EXPECT_EQ(ReadBytes(dir.File("input/") + name), expected) << name;
    }
}

// The CSV of a survey's detections, as edited by hand (columns it does not
// use left empty, CRLF, a blank line), is a list: each row's centre, with the
// largest decimation whose pass band holds its band with a quarter to spare.
TEST_F(Outputs, ASurveysDetectionsAreAChannelList) {
    const ToolResult direct = RunTool({"-q", "-r", "10M", "-o", dir.File("direct"), capture, "1M:64", "-2.5M:32"});
    ASSERT_EQ(direct.status, 0) << direct.output;
    const std::string list = dir.File("found.csv");
    WriteBytes(list,
               "center_hz,absolute_hz,bandwidth_hz,peak_dbfs,mean_dbfs,snr_db,start_s,end_s,duty\r\n"
               "1000000,,100000,-12.3,-12.4,60.1,0.000000,0.030000,1.000\r\n"
               "-2500000,,200000,,,,,,\n"
               "\n");
    const ToolResult fromCsv = RunTool({"-q", "-r", "10M", "-o", dir.File("csv"), "--channels", list, capture});
    ASSERT_EQ(fromCsv.status, 0) << fromCsv.output;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("csv")), fs::directory_iterator()), 4);  // .dat and .sigmf-meta
    for (const char* name : {"1000000_64.dat", "-2500000_32.dat"})
        EXPECT_EQ(ReadBytes(dir.File("csv/") + name), ReadBytes(dir.File("direct/") + name)) << name;
}

TEST_F(Outputs, BadListsAreRefusedNamingTheLine) {
    WriteBytes(dir.File("three.txt"), "1M:64\n\n2M:64 a b\n");
    WriteBytes(dir.File("slash.txt"), "1M:64 ../x\n");
    WriteBytes(dir.File("bad.txt"), "# ok\n1M\n");
    const std::string header = "center_hz,absolute_hz,bandwidth_hz,peak_dbfs,mean_dbfs,snr_db,start_s,end_s,duty\n";
    WriteBytes(dir.File("width.csv"), header + "1000000,,25000,,,,,,\n1000000,,wide,,,,,,\n");
    WriteBytes(dir.File("short.csv"), header + "1000000,,25000\n");
    WriteBytes(dir.File("nowidth.csv"), "center_hz,snr_db\n1000000,20\n");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--channels", dir.File("three.txt"), capture}, "three.txt line 3: expected FREQ:DECIM and at most a name"},
        {{"--channels", dir.File("slash.txt"), capture}, "slash.txt line 1: the name '../x' may hold only"},
        {{"--channels", dir.File("bad.txt"), capture}, "signal '1M': expected FREQ:DECIM"},
        {{"--channels", dir.File("width.csv"), capture}, "width.csv line 3: bandwidth_hz 'wide' is not a positive number"},
        {{"--channels", dir.File("short.csv"), capture}, "short.csv line 2: expected 9 columns as the header has, found 3"},
        {{"--channels", dir.File("nowidth.csv"), capture}, "nowidth.csv line 1: a survey's detections without a bandwidth_hz"},
        {{"--channels", dir.File("missing.txt"), capture}, "channel list " + dir.File("missing.txt") + ": cannot be read"},
        {{"--channels", "-", "-"}, "--channels -: standard input is the capture"},
    };
    for (const auto& [args, words] : cases) {
        std::vector<std::string> all = {"-q", "-r", "10M", "-o", out};
        all.insert(all.end(), args.begin(), args.end());
        const ToolResult result = RunTool(all);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find(words), std::string::npos) << "wanted '" << words << "' in: " << result.output;
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
}  // namespace tessaleon::files
