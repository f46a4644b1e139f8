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
    // The directory is declared first because the paths after it are made from it. The path out is
    // only named, not created, so tests can check that a refused run never made it.
    TempDir dir;
    std::string capture = dir.File("capture.iq");
    std::string out = dir.File("out");
    // 300000 samples at 10 MHz last 30 ms, which gives the sample counts and times used below.
    void SetUp() override { test::WriteCapture(capture, 300000, test::Tone(1000000, 10000000, 8000)); }
};

// A list file, the list on standard input and the same channels as
// arguments write the same bytes; a list mixes with the command line.
TEST_F(Outputs, AChannelListIsTheSameAsItsArguments) {
    // With the centre at 433 MHz, the absolute 434.05 MHz is an offset of 1.05 MHz, hence the
    // outputs named 1050000_8.
    const ToolResult direct = RunTool({"-q", "-r", "10M", "-c", "433M", "-o", dir.File("direct"), capture, "1M:64",
                                       "-2.5M:32", "@434.05M:8"});
    ASSERT_EQ(direct.status, 0) << direct.output;
    const std::string list = dir.File("plan.txt");
    // The list mixes a comment line, a blank line, leading spaces, a trailing comment and a tab.
    // The names after the channels do not alter the output names, since no --name asks for them.
    WriteBytes(list, "# the plan\n\n  -2.5M:32   weather  # a comment\n@434.05M:8\tpager\n");
    const ToolResult fromFile =
        RunTool({"-q", "-r", "10M", "-c", "433M", "-o", dir.File("file"), "--channels", list, capture, "1M:64"});
    ASSERT_EQ(fromFile.status, 0) << fromFile.output;
    // The last argument feeds the list to the tool's standard input, where --channels=- reads it.
    const ToolResult fromInput = RunTool(
        {"-q", "-r", "10M", "-c", "433M", "-o", dir.File("input"), "--channels=-", capture, "1M:64"}, "", "<" + Quote(list));
    ASSERT_EQ(fromInput.status, 0) << fromInput.output;
    // As some editors save it: a UTF-8 byte-order mark first.
    WriteBytes(dir.File("marked.txt"), "\xEF\xBB\xBF" + ReadBytes(list));
    const ToolResult marked = RunTool({"-q", "-r", "10M", "-c", "433M", "-o", dir.File("marked"), "--channels",
                                       dir.File("marked.txt"), capture, "1M:64"});
    ASSERT_EQ(marked.status, 0) << marked.output;
    // Comparing metadata as well shows that neither the list's origin nor a name in it leaves a
    // trace there.
    for (const char* name : {"1000000_64.dat", "-2500000_32.dat", "1050000_8.dat", "1050000_8.sigmf-meta"}) {
        const std::string expected = ReadBytes(dir.File("direct/") + name);
        EXPECT_EQ(ReadBytes(dir.File("file/") + name), expected) << name;
        EXPECT_EQ(ReadBytes(dir.File("input/") + name), expected) << name;
        EXPECT_EQ(ReadBytes(dir.File("marked/") + name), expected) << name;
    }
}

// The CSV of a survey's detections, as edited by hand (columns it does not
// use left empty, CRLF, a blank line), is a list: each row's centre, with the
// largest decimation whose pass band holds its band with a quarter to spare.
TEST_F(Outputs, ASurveysDetectionsAreAChannelList) {
    // The decimations the survey's rows should lead to are written out here. A width of 100000 Hz
    // with a quarter to spare needs 125000 Hz: 64 gives a rate of 156250 Hz, while 128 gives only
    // 78125 Hz. Twice the width halves the decimation to 32.
    const ToolResult direct = RunTool({"-q", "-r", "10M", "-o", dir.File("direct"), capture, "1M:64", "-2.5M:32"});
    ASSERT_EQ(direct.status, 0) << direct.output;
    const std::string list = dir.File("found.csv");
    // Also with a byte-order mark first, as a spreadsheet may save it.
    for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
        // The second row ends without a carriage return, so both line endings are met in one file.
        WriteBytes(list, mark +
                             "center_hz,absolute_hz,bandwidth_hz,peak_dbfs,mean_dbfs,snr_db,start_s,end_s,duty\r\n"
                             "1000000,,100000,-12.3,-12.4,60.1,0.000000,0.030000,1.000\r\n"
                             "-2500000,,200000,,,,,,\n"
                             "\n");
        // Each variant writes to its own directory, or the count of files below could include
        // those of the other.
        const std::string csv = dir.File(mark.empty() ? "csv" : "marked");
        const ToolResult fromCsv = RunTool({"-q", "-r", "10M", "-o", csv, "--channels", list, capture});
        ASSERT_EQ(fromCsv.status, 0) << fromCsv.output;
        // Four files mean two channels: the header and the blank line add none.
        EXPECT_EQ(std::distance(fs::directory_iterator(csv), fs::directory_iterator()), 4);  // .dat and .sigmf-meta
        for (const char* name : {"1000000_64.dat", "-2500000_32.dat"})
            EXPECT_EQ(ReadBytes(csv + "/" + name), ReadBytes(dir.File("direct/") + name)) << name;
    }
}

TEST_F(Outputs, BadListsAreRefusedNamingTheLine) {
    WriteBytes(dir.File("three.txt"), "1M:64\n\n2M:64 a b\n");
    WriteBytes(dir.File("slash.txt"), "1M:64 ../x\n");
    WriteBytes(dir.File("bad.txt"), "# ok\n1M\n");
    // The header has nine columns, and rows are measured against it: the row of short.csv has
    // three.
    const std::string header = "center_hz,absolute_hz,bandwidth_hz,peak_dbfs,mean_dbfs,snr_db,start_s,end_s,duty\n";
    WriteBytes(dir.File("width.csv"), header + "1000000,,25000,,,,,,\n1000000,,wide,,,,,,\n");
    WriteBytes(dir.File("short.csv"), header + "1000000,,25000\n");
    WriteBytes(dir.File("nowidth.csv"), "center_hz,snr_db\n1000000,20\n");
    // At 10 MHz the band reaches 5 MHz either side of the centre, so 9 MHz is a well-formed entry
    // that only the capture's rate rules out.
    WriteBytes(dir.File("far.csv"), header + "1000000,,25000,,,,,,\n9000000,,25000,,,,,,\n");
    WriteBytes(dir.File("garbled.csv"), header + "1x,,25000,,,,,,\n");
    WriteBytes(dir.File("far.txt"), "1M:64\n9M:64 far\n");
    // Each case pairs the arguments with a fragment of the message, which leaves the wording
    // around it free to change.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--channels", dir.File("three.txt"), capture}, "three.txt line 3: expected FREQ:DECIM and at most a name"},
        {{"--channels", dir.File("slash.txt"), capture}, "slash.txt line 1: the name '../x' may hold only"},
        {{"--channels", dir.File("bad.txt"), capture}, "signal '1M': expected FREQ:DECIM"},
        {{"--channels", dir.File("width.csv"), capture}, "width.csv line 3: bandwidth_hz 'wide' is not a positive number"},
        {{"--channels", dir.File("short.csv"), capture}, "short.csv line 2: expected 9 columns as the header has, found 3"},
        {{"--channels", dir.File("nowidth.csv"), capture}, "nowidth.csv line 1: a survey's detections without a bandwidth_hz"},
        {{"--channels", dir.File("missing.txt"), capture}, "channel list " + dir.File("missing.txt") + ": cannot be read"},
        // A channel a line gives, refused with the capture in hand, is named by its line too.
        {{"--channels", dir.File("far.csv"), capture},
         "far.csv line 3 (center_hz 9000000 at decimation 256, which its bandwidth_hz 25000 gives): offset 9000000 Hz "
         "lies outside the capture's band"},
        {{"--channels", dir.File("garbled.csv"), capture}, "garbled.csv line 2 (center_hz 1x at decimation 256"},
        {{"--channels", dir.File("far.txt"), capture}, "far.txt line 2, signal '9M:64': offset 9000000 Hz lies outside"},
        {{"--channels", "-", "-"}, "--channels -: standard input is the capture"},
    };
    // The cases share one output path. Were a run to create it, the later cases would report it as
    // well, so the first failure is the one to look at.
    for (const auto& [args, words] : cases) {
        std::vector<std::string> all = {"-q", "-r", "10M", "-o", out};
        all.insert(all.end(), args.begin(), args.end());
        const ToolResult result = RunTool(all);
        // Status 2 marks a refused request, here and in the other tests of refusals.
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find(words), std::string::npos) << "wanted '" << words << "' in: " << result.output;
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(Outputs, NamesFromATemplateAndCollisionsRefusedBeforeAnything) {
    WriteBytes(dir.File("plan.txt"), "1M:64 pager\n-2.5M:32 weather\n");
    // The template uses the capture's stem, the name from the list, the output rate, the offset
    // and the decimation.
    const ToolResult named = RunTool({"-q", "-r", "10M", "-o", out, "--name", "{stem}-{name}-{rate}-{freq}_{decim}",
                                      "--channels", dir.File("plan.txt"), capture});
    ASSERT_EQ(named.status, 0) << named.output;
    // The rate is 10 MHz / 64 = 156250. The size is 4687 whole samples of four bytes, 18748 bytes,
    // as the half sample left over is dropped.
    EXPECT_EQ(test::FileSize(out + "/capture-pager-156250-1000000_64.dat"), 300000 / 64 * 4);
    // Of the two hyphens, the first belongs to the template and the second is the sign of the
    // offset.
    EXPECT_TRUE(fs::exists(out + "/capture-weather-312500--2500000_32.sigmf-meta"));
    // The run above has already created out, so the refusals need a path that does not exist yet.
    const std::string fresh = dir.File("fresh");
    // The first case collides because {stem} is the same for each channel of a capture; the others
    // fail on the template or on a channel without a name.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--name", "{stem}", capture, "1M:64", "2M:32"},
         "signals '1M:64' and '2M:32' would both be written to " + fresh + "/capture.dat"},
        {{"--name", "{name}", capture, "1M:64"}, "signal '1M:64': has no name for {name}"},
        {{"--name", "{freq}/{decim}", capture, "1M:64"}, "holds a '/'"},
        {{"--name", "{frequency}", capture, "1M:64"}, "has the field {frequency}"},
        {{"--name", "a}b", capture, "1M:64"}, "a brace that opens or closes no field"},
    };
    for (const auto& [args, words] : refused) {
        std::vector<std::string> all = {"-q", "-r", "10M", "-o", fresh};
        all.insert(all.end(), args.begin(), args.end());
        const ToolResult result = RunTool(all);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find(words), std::string::npos) << "wanted '" << words << "' in: " << result.output;
        EXPECT_FALSE(fs::exists(fresh));
    }
}

// A capture's time, author, hardware and the annotations in a channel's band
// go into that channel's metadata, as a .dat beside its metadata, as a SigMF
// Recording and through parts joined, counted at the channel's rate.
TEST_F(Outputs, TheCapturesMetadataIsCarriedIntoEachOutput) {
    // The samples take the name that pairs them with the metadata written next, and the tool is
    // then given the metadata's path.
    fs::rename(capture, dir.File("rec.sigmf-data"));
    // With the centre at 433 MHz, the first annotation spans offsets 0.99 to 1.01 MHz, inside the
    // channels near 1 MHz. The second lies 1.9 to 2 MHz below the centre, in none of the channels.
    WriteBytes(dir.File("rec.sigmf-meta"), R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 10000000,
        "core:version": "1.2.0", "core:author": "Ann", "core:hw": "B210", "core:license": "CC0"},
      "captures": [{"core:sample_start": 0, "core:frequency": 433000000, "core:datetime": "2026-12-25T10:00:00Z"}],
      "annotations": [
        {"core:sample_start": 1000, "core:sample_count": 6500, "core:freq_lower_edge": 433990000,
         "core:freq_upper_edge": 434010000, "core:label": "pager"},
        {"core:sample_start": 5, "core:sample_count": 10, "core:freq_lower_edge": 431000000,
         "core:freq_upper_edge": 431100000, "core:label": "elsewhere"}]})");
    const std::string rec = dir.File("rec.sigmf-meta");
    // A form is the arguments for one way of writing outputs, with the data file its first channel
    // should end up in.
    struct Form {
        std::vector<std::string> args;
        std::string data;
    };
    const Form forms[] = {{{"-o", dir.File("dat")}, dir.File("dat/1000000_64.dat")},
                          {{"-o", dir.File("rec"), "--sigmf"}, dir.File("rec/1000000_64.sigmf-data")},
                          {{"-o", dir.File("parts"), "--sigmf", "--name", "{stem}_{freq}", "--part", "1/1"},
                           dir.File("parts/rec_1000000.sigmf-data")}};
    for (const Form& form : forms) {
        // No rate or centre is given, so both have to come from the metadata.
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), form.args.begin(), form.args.end());
        // The third channel asks for a rate and sits 1 kHz off the first. At the same frequency,
        // the template {stem}_{freq} would give the two one name and the run would be refused.
        args.insert(args.end(), {rec, "1M:64", "-1M:64", "1.001M:48k"});
        const ToolResult result = RunTool(args);
        ASSERT_EQ(result.status, 0) << result.output;
        // A part's outputs take their final form only when joined, so this form joins before its
        // files are read.
        if (form.data.find("parts/") != std::string::npos) {
            const ToolResult join = RunTool({"--join", dir.File("parts")});
            ASSERT_EQ(join.status, 0) << join.output;
        }
        ASSERT_EQ(test::FileSize(form.data), 300000 / 64 * 4) << form.data;
        // Metadata shares the data file's path up to the last dot, whichever extension the data
        // has.
        const std::string metaPath = form.data.substr(0, form.data.rfind('.')) + ".sigmf-meta";
        const auto meta = nlohmann::json::parse(ReadBytes(metaPath));
        const auto& global = meta["global"];
        EXPECT_EQ(global["core:author"], "Ann") << metaPath;
        EXPECT_EQ(global["core:hw"], "B210");
        EXPECT_EQ(global["core:license"], "CC0");
        // A .dat is not found by its name as .sigmf-data is, so its metadata has to name it,
        // without a directory.
        EXPECT_EQ(global.contains("core:dataset"), form.data.ends_with(".dat")) << metaPath;
        if (global.contains("core:dataset")) EXPECT_EQ(global["core:dataset"], "1000000_64.dat");
        EXPECT_EQ(meta["captures"][0]["core:datetime"], "2026-12-25T10:00:00Z");
        // The channel's frequency is the capture's centre plus its offset, 433 MHz + 1 MHz.
        EXPECT_EQ(meta["captures"][0]["core:frequency"], 434000000.0);
        // ⌊1000/64⌋ = 15, ⌈7500/64⌉ - 15 = 103; the edges as the capture has them.
        ASSERT_EQ(meta["annotations"].size(), 1u) << meta.dump();
        const auto& annotation = meta["annotations"][0];
        EXPECT_EQ(annotation["core:label"], "pager");
        // The start is rounded down and the end up, so the annotation still covers the whole of
        // what it marked.
        EXPECT_EQ(annotation["core:sample_start"], 15);
        EXPECT_EQ(annotation["core:sample_count"], 103);
        // The edges are absolute frequencies, so moving the channel to its own centre leaves them
        // as they were.
        EXPECT_EQ(annotation["core:freq_lower_edge"], 433990000);
        EXPECT_EQ(annotation["core:freq_upper_edge"], 434010000);
        // The channel below the centre holds neither annotation.
        const std::string other = metaPath.find("rec_") != std::string::npos
                                      ? dir.File("parts/rec_-1000000.sigmf-meta")
                                      : metaPath.substr(0, metaPath.rfind('/')) + "/-1000000_64.sigmf-meta";
        EXPECT_TRUE(nlohmann::json::parse(ReadBytes(other))["annotations"].empty()) << other;
        // At 48 kHz, 0.0048 output samples a capture sample: ⌊4.8⌋ = 4, ⌈36⌉ - 4 = 32.
        std::string ratePath = metaPath;
        const bool named = ratePath.find("rec_") != std::string::npos;
        // The lengths 11 and 10 are those of rec_1000000 and 1000000_64, and must change with
        // them. Searching from the end keeps a like name in a directory from being replaced.
        ratePath.replace(ratePath.rfind(named ? "rec_1000000" : "1000000_64"), named ? 11 : 10,
                         named ? "rec_1001000" : "1001000_48000Hz");
        const auto atRate = nlohmann::json::parse(ReadBytes(ratePath))["annotations"];
        ASSERT_EQ(atRate.size(), 1u) << ratePath << ": " << atRate.dump();
        EXPECT_EQ(atRate[0]["core:sample_start"], 4) << ratePath;
        EXPECT_EQ(atRate[0]["core:sample_count"], 32) << ratePath;
    }
}

// An annotation at the end of the 64-bit sample range keeps its count: its
// end, 2^64, is not wrapped to 0.
TEST_F(Outputs, AnAnnotationAtTheEndOfTheSampleRangeKeepsItsCount) {
    fs::rename(capture, dir.File("end.sigmf-data"));
    // The start is 2^64 - 1, the largest a 64-bit integer holds, so adding the count of 1
    // overflows. With no frequency edges, the annotation applies to any channel.
    WriteBytes(dir.File("end.sigmf-meta"), R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 10000000,
        "core:version": "1.2.0"}, "captures": [{"core:sample_start": 0}],
      "annotations": [{"core:sample_start": 18446744073709551615, "core:sample_count": 1}]})");
    // The annotation starts far beyond the capture's 300000 samples and is still expected in the
    // output.
    const ToolResult result = RunTool({"-q", "-o", out, "--sigmf", dir.File("end.sigmf-meta"), "0:64"});
    ASSERT_EQ(result.status, 0) << result.output;
    const auto annotations = nlohmann::json::parse(ReadBytes(out + "/0_64.sigmf-meta"))["annotations"];
    ASSERT_EQ(annotations.size(), 1u) << annotations.dump();
    // ⌊(2^64 - 1)/64⌋ = 2^58 - 1 and ⌈2^64/64⌉ - (2^58 - 1) = 1.
    EXPECT_EQ(annotations[0]["core:sample_start"], uint64_t{288230376151711743});
    EXPECT_EQ(annotations[0]["core:sample_count"], 1);
}

// Standard output alone, for a summary there.
nlohmann::json SummaryOnStandardOutput(const std::vector<std::string>& args, int status) {
    // Standard error is discarded, so the result holds standard output alone. Parsing throws on
    // any text around the JSON, which makes this also a check that nothing else was printed there.
    const ToolResult result = RunTool(args, "", "</dev/null 2>/dev/null");
    EXPECT_EQ(result.status, status) << result.output;
    return nlohmann::json::parse(result.output);
}

TEST_F(Outputs, TheSummaryListsWhatTheRunWrote) {
    const std::string summaryPath = dir.File("run.json");
    const ToolResult run = RunTool({"-q", "-r", "10M", "-c", "433M", "-o", out, "--summary-json", summaryPath,
                                    "--spectrum", dir.File("s.svg"), capture, "1M:64", "-2.5M:32"});
    ASSERT_EQ(run.status, 0) << run.output;
    // The summary is read only after the run has ended with success, as it reports the exit status
    // too.
    const auto summary = nlohmann::json::parse(ReadBytes(summaryPath));
    EXPECT_EQ(summary["command"], "extract");
    EXPECT_EQ(summary["exit_status"], 0);
    EXPECT_EQ(summary["capture"]["path"], capture);
    EXPECT_EQ(summary["capture"]["samples"], 300000);
    // The rate is given as a fraction, so its numerator is compared as a whole number.
    EXPECT_EQ(summary["capture"]["sample_rate"]["numerator"], 10000000);
    EXPECT_EQ(summary["capture"]["centre_frequency_hz"], 433e6);
    EXPECT_EQ(summary["files"]["spectrum_picture"], dir.File("s.svg"));
    EXPECT_TRUE(summary["timings"]["wall_seconds"].is_number());
    ASSERT_EQ(summary["outputs"].size(), 2u);
    // The checks start from the summary's own paths and hold its figures against the files, so a
    // summary that disagrees with the disk fails.
    for (const auto& output : summary["outputs"]) {
        const std::string path = output["path"];
        EXPECT_EQ(test::FileSize(path), output["samples"].get<int64_t>() * 4) << path;
        // Integer division, as in the outputs: 4687 samples at 64 and 9375 at 32.
        EXPECT_EQ(output["samples"], 300000 / output["decimation"].get<int64_t>());
        EXPECT_EQ(output["sample_rate"]["hz"], 10e6 / output["decimation"].get<double>());
        // The summary and the recording's metadata must agree on the absolute frequency: 434 MHz
        // for the first channel, 430.5 MHz for the second.
        EXPECT_EQ(nlohmann::json::parse(ReadBytes(output["metadata"]))["captures"][0]["core:frequency"],
                  output["absolute_frequency_hz"]);
    }
    // Outputs are listed in the order of the signals on the command line, so the second is the one
    // at -2.5 MHz.
    EXPECT_EQ(summary["outputs"][1]["frequency_hz"], -2500000);
    EXPECT_EQ(summary["outputs"][1]["type"], "ci16_le");

    // On standard output, which then holds the summary alone, of a failure too.
    const auto survey = SummaryOnStandardOutput(
        {"survey", "-r", "10M", "-o", dir.File("survey.svg"), "--summary-json", "-", capture}, 0);
    EXPECT_EQ(survey["command"], "survey");
    EXPECT_EQ(survey["files"]["spectrum_picture"], dir.File("survey.svg"));
    EXPECT_TRUE(fs::exists(dir.File("survey.svg")));
    // A refused run still has to print a complete summary, with the status and the reason inside
    // it.
    const auto refused = SummaryOnStandardOutput({"-r", "10M", "--summary-json", "-", capture, "9M:64"}, 2);
    EXPECT_EQ(refused["exit_status"], 2);
    EXPECT_NE(refused["error"].get<std::string>().find("outside the capture's band"), std::string::npos);

    const std::string parts = dir.File("parts");
    // A single part is enough for a join, and its second channel is given by rate instead of
    // decimation.
    ASSERT_EQ(RunTool({"-q", "-r", "10M", "--part", "1/1", "-o", parts, capture, "1M:64", "0:48k"}).status, 0);
    // The join has no capture at hand, so what its summary tells of the channels has to come from
    // the parts' directory.
    const auto join = SummaryOnStandardOutput({"--join", parts, "--summary-json", "-"}, 0);
    EXPECT_EQ(join["command"], "join");
    ASSERT_EQ(join["outputs"].size(), 2u);
    EXPECT_EQ(test::FileSize(join["outputs"][0]["path"]), join["outputs"][0]["samples"].get<int64_t>() * 4);
    // A channel at a rate is told at its rate, not its feeding factor's.
    EXPECT_EQ(join["outputs"][1]["sample_rate"]["hz"], 48000.0);
    // 300000 · 48000 / 10000000 = 1440, with nothing left over to round.
    EXPECT_EQ(join["outputs"][1]["samples"], 1440);  // 300000 samples at 10 MHz
}

}  // namespace
}  // namespace tessaleon::files
