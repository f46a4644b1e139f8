/*
 * Checks the command-line tool largely from outside: a test writes a synthetic capture of tones or
 * noise into a temporary folder, runs the program through RunTool, and judges the exit status, the
 * messages and the files left behind. The parsers and the XML escaping are called directly. Runs
 * that must agree, such as one job against several or joined parts against a whole run, are
 * compared byte for byte. Pictures are read back twice, as XML for their geometry and as rendered
 * pixels for what is visible, with Svg::X turning frequencies into columns for both.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <tuple>
#include <nlohmann/json.hpp>

#include <png.h>
#include <tinyxml2.h>

#include <algorithm>
#include <numbers>
#include <random>
#include <sstream>

#include "engine/engine.h"
#include "frequency.h"
#include "spectrum_accumulator.h"
#include "spectrum_svg.h"
#include "survey.h"
#include "test_support.h"
#include "tool_runner.h"

namespace tessaleon::files {
namespace {

using test::FileSize;
using test::TempDir;

// Decimal and scientific notation alike, fractions of a hertz exactly.
TEST(ParseHertz, AcceptsDecimalAndScientificFrequencies) {
    // Each row is the text, then the numerator and denominator in lowest terms. "-2.5E-1" is -0.25
    // and so -1/4; "1.0000005M" is 1000000.5 and so 2000001/2.
    const std::tuple<const char*, int64_t, int64_t> cases[] = {
        {"1.5M", 1500000, 1},      {"-2.5M", -2500000, 1},  {"12.5k", 12500, 1},       {"434.05M", 434050000, 1},
        {"0", 0, 1},               {"+7", 7, 1},            {"10M", 10000000, 1},      {"2.4G", 2400000000, 1},
        {"1e6", 1000000, 1},       {"433.92e6", 433920000, 1}, {"-2.5E-1", -1, 4},     {"1000000.5", 2000001, 2},
        {"1.5", 3, 2},             {"1.0000005M", 2000001, 2}, {"0.000001", 1, 1000000},
        {"-9223372036854775807", -INT64_MAX, 1}, {"9223372036854775807", INT64_MAX, 1}};
    for (const auto& [text, numerator, denominator] : cases) {
        std::string error;
        // Starts as the opposite of what is expected, so that a parser which leaves the flag alone
        // fails the test.
        bool rounded = true;
        const auto parsed = ParseHertz(text, error, &rounded);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << error;
        EXPECT_FALSE(rounded) << text;
        EXPECT_EQ(parsed->numerator, numerator) << text;
        EXPECT_EQ(parsed->denominator, denominator) << text;
        engine::Hertz back;
        // The text written for a value must read back as the same value, which is what lets
        // channel names and metadata carry frequencies as digits.
        ASSERT_TRUE(engine::HertzFromDecimal(engine::HertzText(*parsed), back, error)) << text;
        EXPECT_EQ(back, *parsed) << text;
    }
    // A decimal whose own fraction does not fit is the nearest that does, and says so.
    const std::tuple<const char*, int64_t, int64_t, bool> bounded[] = {
        {"0.00000095367431640625", 1, 1 << 20, false}, {"0.0000001", 0, 1, true},
        {"2083333.3333333333", 6250000, 3, true},       {"-1e-50", 0, 1, true},
        {"1.000000000000000000000000000000000000001", 1, 1, true}};
    // The largest denominator held is 2^20 = 1048576. 0.00000095367431640625 is exactly 1/2^20 and
    // is kept. 0.0000001 lies nearer to 0 than to 1/2^20 and becomes 0, flagged as rounded.
    for (const auto& [text, numerator, denominator, roundedToo] : bounded) {
        std::string error;
        bool rounded = !roundedToo;
        const auto parsed = ParseHertz(text, error, &rounded);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << error;
        EXPECT_EQ(*parsed, engine::Hertz(numerator, denominator)) << text;
        EXPECT_EQ(rounded, roundedToo) << text;
    }
    EXPECT_EQ(engine::HertzText({2000001, 2}), "1000000.5");
    EXPECT_EQ(engine::HertzText({-1, 8}), "-0.125");
    EXPECT_EQ(engine::HertzText(-2500000), "-2500000");
    // A fraction no decimal holds reads back from the digits it is written with.
    engine::Hertz third{1000000001, 3}, back;
    std::string error;
    // 1000000001/3 has endless decimals, so its text is cut off somewhere. Reading must find the
    // fraction with the small denominator 3 again, not one made of the digits.
    ASSERT_TRUE(engine::HertzFromDecimal(engine::HertzText(third), back, error));
    EXPECT_EQ(back, third) << engine::HertzText(third);
}

TEST(ParseHertz, RefusesWithAReason) {
    // The last two rows show a symmetric range: -9223372036854775808 would fit a signed 64-bit
    // integer but is refused like its positive twin. "1e6M" is refused because an exponent and a
    // unit prefix do not combine.
    const std::pair<const char*, const char*> cases[] = {
        {"abc", "not a number"}, {"1.2.3", "not a number"}, {"M", "not a number"}, {"", "not a number"},
        {"1e6M", "not a number"}, {"1e", "not a number"}, {"nan", "not a finite number"},
        {"99999999999G", "too large"}, {"9223372036854775808", "too large"}, {"-9223372036854775808", "too large"}};
    for (const auto& [text, reason] : cases) {
        std::string error;
        EXPECT_FALSE(ParseHertz(text, error).has_value()) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << ": " << error;
    }
}

TEST(ParseSignal, FrequencyAndDecimation) {
    std::string error;
    auto signal = ParseSignal("-2.5M:64", error);
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->frequency, -2500000);
    EXPECT_EQ(signal->decimation, 64);
    EXPECT_FALSE(signal->absolute);
    signal = ParseSignal("@434.05M:8", error);
    ASSERT_TRUE(signal);
    EXPECT_TRUE(signal->absolute);
    EXPECT_EQ(signal->frequency, 434050000);
    // Both halves must be there and valid: no factor, an empty one, a negative factor or rate, a
    // unit without digits and a number with two points each give no signal.
    for (const char* bad : {"1M", "1M:", "1M:x", "1M:-4", "x:64", ":64", "1M:Hz", "1M:-48k", "1M:4.8.1k"})
        EXPECT_FALSE(ParseSignal(bad, error)) << bad;
    // A rate carries its unit; a bare number stays a factor.
    const std::pair<const char*, engine::SampleRate> rates[] = {
        {"300k:48k", 48000}, {"-500k:25kHz", 25000}, {"700k:44100Hz", 44100}, {"0:2.4M", 2400000},
        {"0:44100.5Hz", engine::SampleRate(88201, 2)}};
    for (const auto& [text, rate] : rates) {
        signal = ParseSignal(text, error);
        ASSERT_TRUE(signal) << text << ": " << error;
        EXPECT_EQ(signal->rate, rate) << text;
        // A rate and a factor exclude each other in the result: a request by rate leaves the
        // decimation at 0.
        EXPECT_EQ(signal->decimation, 0) << text;
    }
    // The same digits without a unit are a factor, here 48000, and leave the rate's numerator at
    // 0. That it is no power of two is not the parser's concern.
    EXPECT_EQ(ParseSignal("0:48000", error)->rate.numerator, 0);
}

using test::Quote;
using test::RunTool;
using test::ToolResult;

// Gives each test a capture of 300000 samples, 0.03 s at 10 MHz, with a tone of amplitude 8000 at
// +1 MHz. The folder `out` is only named, not made, so that a test can tell whether the tool
// created it. `dir` must stay first, as the other two members are built from it.
class Tool : public ::testing::Test {
protected:
    TempDir dir;
    std::string capture = dir.File("capture.iq");
    std::string out = dir.File("out");
    void SetUp() override { test::WriteCapture(capture, 300000, test::Tone(1000000, 10000000, 8000)); }
};

// Decimal and scientific notation in every place a frequency goes, the same
// bytes as the whole numbers; a fractional channel is named by its digits.
TEST_F(Tool, FrequenciesInAnyNotationGiveTheSameChannels) {
    // Runs the tool on one spelling of the arguments and returns both channels' bytes in one
    // string. The first two arguments must be the centre option and its value, which go before the
    // capture; the rest are signals and go after it.
    const auto run = [&](const std::string& folder, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-q", "-r", "10e6", "-o", dir.File(folder), capture};
        all.insert(all.begin() + 1, args.begin(), args.begin() + 2);
        all.insert(all.end(), args.begin() + 2, args.end());
        const ToolResult result = RunTool(all);
        EXPECT_EQ(result.status, 0) << result.output;
        return test::ReadBytes(dir.File(folder + "/1000000_64.dat")) + test::ReadBytes(dir.File(folder + "/-500000_8.dat"));
    };
    // The second signal is absolute: 433420000 - 433920000 = -500000 Hz, hence the file
    // -500000_8.dat that the lambda reads.
    const std::string plain = run("plain", {"-c", "433920000", "1000000:64", "@433420000:8"});
    // 4687 samples for D = 64 and 37500 for D = 8, of 4 bytes each: 168748 bytes. The check keeps
    // the comparisons that follow from passing on empty strings.
    EXPECT_EQ(plain.size(), (300000 / 64 + 300000 / 8) * 4u);
    EXPECT_TRUE(run("scientific", {"-c", "433.92e6", "1e6:64", "@4.3342E8:8"}) == plain);
    EXPECT_TRUE(run("decimal", {"--center", "0.43392G", "1000000.000:64", "@433420.0k:8"}) == plain);
    ASSERT_EQ(RunTool({"-q", "-r", "10M", "-o", out, capture, "1000000.5:64", "-2.5e-1:8"}).status, 0);
    EXPECT_EQ(test::FileSize(out + "/1000000.5_64.dat"), 300000 / 64 * 4);
    // The name comes from the parsed value and not from the text given: -2.5e-1 is written as
    // -0.25.
    EXPECT_EQ(test::FileSize(out + "/-0.25_8.dat"), 300000 / 8 * 4);
    // A frequency finer than the fractions held is rounded, with a word.
    const ToolResult rounded = RunTool({"-q", "-r", "10M", "-o", dir.File("fine"), capture, "0.0000001:64"});
    // Rounding a frequency is a warning and not a refusal, so the run succeeds.
    ASSERT_EQ(rounded.status, 0) << rounded.output;
    EXPECT_NE(rounded.output.find("warning: signal '0.0000001:64': 0.0000001 Hz is no fraction of hertz with a "
                                  "denominator of at most 1048576; taken as the nearest that is, 0 Hz"),
              std::string::npos)
        << rounded.output;
    ASSERT_EQ(RunTool({"-q", "-r", "10M", "-o", dir.File("zero"), capture, "0:64"}).status, 0);
    EXPECT_EQ(test::FileSize(dir.File("fine/0_64.dat")), 300000 / 64 * 4);
    // The rounded channel must be the channel at 0 Hz in its bytes too, not just in its name.
    EXPECT_TRUE(test::ReadBytes(dir.File("fine/0_64.dat")) == test::ReadBytes(dir.File("zero/0_64.dat")));
}

// Each row must end with status 2, say the words expected and leave the output folder unmade.
TEST_F(Tool, BadInvocationsSayWhatIsWrongAndTouchNothing) {
    const std::string metaCapture = dir.File("wide.sigmf-data");
    test::WriteBytes(metaCapture, std::string(4000, '\0'));
    test::WriteBytes(dir.File("wide.sigmf-meta"),
                     R"({"global": {"core:datatype": "cu32_le", "core:sample_rate": 1000000, "core:version": "1.2.0"}})");
    test::WriteBytes(dir.File("plainfile"), "x");
    // A recording's data without its metadata, and a capture that a part's join would replace.
    const std::string lone = dir.File("lone.sigmf-data");
    // Copied without a .sigmf-meta beside it, so that the name promises metadata which does not
    // exist.
    std::filesystem::copy_file(capture, lone);
    const std::string joinedCapture = dir.File("x.dat");
    // Named as the join of `--name x` would name its result. Extracting a part from this file must
    // be refused, or the later join would replace its own input.
    std::filesystem::copy_file(capture, joinedCapture);
    // The arguments, words that the message must contain, and the shell redirection of the tool's
    // standard streams. The redirection closes a stream in some rows; in the others the input is
    // empty.
    struct Case {
        std::vector<std::string> args;
        std::string words;
        std::string input = "</dev/null";  // the tool's standard input
    };
    // Limits in the messages follow from the arguments. 4M:4 at 10 MHz gives 10000000 * 3 / 8 =
    // 3750000 Hz. A rate of 1.5 Hz with D = 64 gives 1.5 * 63 / 128 = 0.74, rounded down to 0 Hz.
    // The capture's 0.03 s is 300000 samples at 10 MHz.
    const std::vector<Case> cases = {
        {{}, "no capture given"},
        // Else the descriptor goes to the first file opened, read as samples.
        {{"-r", "10M", "-", "1M:64"}, "capture -: standard input is closed", "<&-"},
        // Else what was asked for goes nowhere, and the run says it went well.
        {{"-r", "10M", "-o", "-", capture, "1M:64"}, "-o -: standard output is closed", "</dev/null >&-"},
        {{"-r", "10M", "--summary-json", "-", capture, "1M:64"}, "--summary-json -: standard output is closed",
         "</dev/null >&-"},
        {{"survey", "-r", "10M", "-o", dir.File("s.svg"), "--csv", "-", capture}, "--csv -: standard output is closed",
         "</dev/null >&-"},
        {{"-r", "10M", dir.File("missing.iq"), "1M:64"}, "missing.iq: No such file"},
        {{"-r", "10M", dir.path(), "1M:64"}, "not a regular file"},
        {{capture, "1M:64"}, "no sample rate"},
        {{"-r", "fast", capture, "1M:64"}, "sample rate 'fast'"},
        {{"-r", "0", capture, "1M:64"}, "not a positive number"},
        {{"-r", "1.5", capture, "1M:64"}, "at 3/2 Hz the offset must satisfy |f| <= floor(fs*(D-1)/(2D)) = 0 Hz"},
        {{"-r", "0.5", capture, "1M:64"}, "sample rate '0.5': below 1 Hz"},
        {{"-r", "10M", capture}, "no signal given"},
        {{"-r", "10M", capture, "1M"}, "signal '1M': expected FREQ:DECIM"},
        {{"-r", "10M", capture, "1M:3"},
         "decimation 3 is not a power of two from 1 to 131072; for an output rate give its unit (3Hz)"},
        {{"-r", "10M", capture, "1M:20M"}, "signal '1M:20M': the rate 20000000 Hz is above the capture's, 10000000 Hz"},
        {{"-r", "10M", capture, "1M:262144"}, "decimation 262144 is not a power of two"},
        {{"-r", "10M", "--block-order", "16", capture, "0:2048"},
         "decimation 2048 needs --block-order 17 or more (block order 16 gives factors up to 1024)"},
        {{"-r", "10M", "--block-order", "15", capture, "0:64"}, "--block-order '15': expected a number from 16 to 23"},
        {{"-r", "10M", capture, "4M:4"}, "|f| <= floor(fs*(D-1)/(2D)) = 3750000 Hz"},
        {{"-r", "100G", capture, "0:1Hz"}, "the rate 1 Hz is below the lowest a capture at 100000000000 Hz gives, 745.058"},
        {{"-r", "10M", capture, "1M:64", "1000k:64"}, "signal '1000k:64': the same frequency and decimation"},
        {{"-r", "10M", capture, "@434M:64"}, "needs the capture's centre"},
        {{"-r", "10M", "-o", dir.File("plainfile"), capture, "1M:64"}, "output folder"},
        {{"-r", "10M", "--bogus", capture, "1M:64"}, "unknown option '--bogus'"},
        {{"-r", "10M", "--csv", dir.File("x.csv"), capture, "1M:64"}, "--csv is for a survey"},
        {{"-r", "10M", "--rows", "0", capture, "1M:64"}, "--rows '0': expected a number of rows"},
        {{"-r", "10M", "--detect", "-", capture, "1M:64"}, "--detect is for a survey"},
        {{"survey", "-o", dir.File("s.svg"), "-r", "10M", "--threshold", "0.5", capture},
         "--threshold '0.5': expected a level in dB from 1 to 60"},
        {{"-r", "10M", "--rows", "20xs", capture, "1M:64"}, "--rows '20xs'"},
        {{"-r", "10M", "--output-type", "cu8", capture, "1M:64"}, "--output-type 'cu8': expected ci16_le or cf32_le"},
        {{"-r", "10M", "--time", "5:6", "--spectrum", dir.File("s.svg"), capture, "1M:64"},
         "--time: from 5 s, after the capture's 0.03 s"},
        {{"-r", "10M", "--db-range", "-20:-40", capture, "1M:64"}, "--db-range '-20:-40': expected MIN:MAX in dBFS, the first below"},
        {{"-r", "10M", "--points", "3", capture, "1M:64"}, "--points '3': expected a number of points from 16"},
        {{"-r", "10M", "--span", "20M:30M", "--spectrum", dir.File("s.svg"), capture, "1M:64"},
         "--span: 20 MHz to 30 MHz holds none of the capture's band, -5 MHz to 5 MHz"},
        {{metaCapture, "0:64"}, "\"cu32_le\" is a type the engine does not read"},
        // Types that the command would not use are refused, not ignored.
        {{"survey", "-o", dir.File("s.svg"), "-r", "10M", "--output-type", "cf32_le", capture},
         "--output-type is for an extraction: a survey writes no samples"},
        {{"survey", "-o", dir.File("s.svg"), "-r", "10M", "--check", capture}, "--check is for an extraction, not a survey"},
        {{"survey", "-o", dir.File("s.svg"), "-r", "10M", "--part", "1/2", capture}, "--part is for an extraction"},
        {{"survey", "-o", dir.File("s.svg"), "-r", "10M", "--detect", "-", "--summary-json", "-", capture},
         "--detect - and --summary-json - would both write to standard output"},
        {{"survey", "-o", dir.File("s.svg"), "-r", "10M", "--spectrum", dir.File("t.svg"), capture},
         "--spectrum is for an extraction"},
        {{"--join", out, "--output-type", "cf32_le"}, "--output-type is for an extraction: a join keeps the parts' type"},
        {{"--join", out, "--type", "cu8"}, "--type is for an extraction: a join keeps the parts' type"},
        // Nor would they write nothing, under --check, or where -o says.
        {{"--join", out, "--check", "-o", out}, "--check is for an extraction: a join writes the files its parts name"},
        {{"--join", out, "--part", "1/2"}, "-o is for an extraction: a join writes the files its parts name"},
        {{"--recover", out, "--check", "-o", out}, "--check is for an extraction: --recover settles the files"},
        {{"-r", "10M", "--sigmf", "--no-metadata", capture, "1M:64"}, "--sigmf and --no-metadata contradict"},
        {{"-r", "10M", lone, "1M:64"},
         "lone.sigmf-data: its SigMF metadata " + dir.File("lone.sigmf-meta") +
             " is missing; to read it as raw samples, give --rate HZ and --type TYPE"},
        {{"--spectrum", "-", "-r", "10M", capture, "1M:64"}, "--spectrum -: an extraction writes it to a file"},
        {{"survey", "-o", "-", "--csv", "-", "-r", "10M", capture}, "-o - and --csv - would both write to standard output"},
        {{"--check", "--summary-json", dir.File("none/s.json"), "-r", "10M", capture, "1M:64"},
         "s.json: its folder " + dir.File("none") + " does not exist"},
        {{"--summary-json", dir.File("none/s.json"), "-r", "10M", capture, "1M:64"}, "does not exist"},
        // Permissions say root may write anywhere; /proc says otherwise.
        {{"--check", "-o", "/proc/tessaleon-out", "-r", "10M", capture, "1M:64"}, "output folder /proc/tessaleon-out: "},
        {{"--part", "1/2", "-o", dir.path(), "--name", "x", "-r", "10M", joinedCapture, "1M:64"},
         "--part: the join of the parts would fail: output file " + dir.File("x.dat") + " is the input"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Rows without -o get the folder `out` in front, and the row with no arguments stays
        // empty. The survey rows bring their own -o, so "survey" remains the first word. The added
        // -o is also what the row joining with --part is refused for, while the joins with a type
        // or --check must name that option first.
        if (!args.empty() && std::find(args.begin(), args.end(), "-o") == args.end()) {
            args.insert(args.begin(), {"-o", out});
        }
        const ToolResult result = RunTool(args, "", c.input);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find(c.words), std::string::npos) << "wanted '" << c.words << "' in: " << result.output;
        // Tested after each row, so that the row which made the folder is the one reported. It
        // requires the arguments to be checked before anything is created.
        EXPECT_FALSE(std::filesystem::exists(out)) << result.output;
    }
    EXPECT_EQ(test::ReadBytes(dir.File("plainfile")), "x");
    EXPECT_FALSE(std::filesystem::exists(dir.File("s.svg")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.dat.part-1-of-2")));
    // The capture that a join would have replaced must still hold its original samples.
    EXPECT_TRUE(test::ReadBytes(joinedCapture) == test::ReadBytes(capture));
}

// The options' lines come from the table the parser reads: a value after
// its option, descriptions in one column and over several lines.
TEST(Usage, ListsEachOptionWithItsValueAndDescription) {
    const ToolResult result = RunTool({"--help"});
    EXPECT_EQ(result.status, 0);
    // The expected texts begin and end with a line break, which pins the indentation and the
    // column of the description. An option too long for the column, such as --spectrum-csv FILE,
    // has its description two spaces after it.
    for (const char* line : {"\n  -r, --rate HZ        capture sample rate (from a SigMF or WAV header)\n",
                             "\n      --type TYPE      samples of a raw capture: ci16_le, ci16_be, ci8, cu8,\n"
                             "                       cu16_le, ci32_le, cf32_le, cf32_be, cf64_le or a short\n",
                             "\n  -q, --quiet          no progress display\n",
                             "\n      --spectrum-csv FILE  and write its numbers (frequency_hz,mean_dbfs,max_dbfs)\n",
                             "\n  -h, --help, --version\n\nExample: "})
        EXPECT_NE(result.output.find(line), std::string::npos) << "wanted '" << line << "' in: " << result.output;
}

TEST_F(Tool, AnOutputHeldByAnotherProcessIsRefusedAndKept) {
    std::filesystem::create_directory(out);
    const std::string held = out + "/1000000_64.dat";
    // Known content in the file shows whether the tool truncates it before finding out that it is
    // held.
    test::WriteBytes(held, "precious");
    const int fd = ::open(held.c_str(), O_WRONLY);
    // The lock belongs to this open descriptor and lasts until it is closed, so the descriptor
    // must stay open while the tool runs.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const ToolResult result = RunTool({"-q", "-r", "10M", "-o", out, capture, "-1M:64", "1M:64"});
    ::close(fd);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.output.find("1000000_64.dat: held by another process"), std::string::npos) << result.output;
    EXPECT_EQ(test::ReadBytes(held), "precious");
    // The other channel comes first in the arguments and nobody holds its file, yet it must not be
    // left behind: one refused output refuses the whole run.
    EXPECT_FALSE(std::filesystem::exists(out + "/-1000000_64.dat"));
}

TEST_F(Tool, ExtractsAndDescribesEachChannel) {
    // With the centre at 433 MHz, @430.5M is an offset of -2.5 MHz, so the second file is named
    // -2500000_8.dat.
    const ToolResult result = RunTool({"-q", "-r", "10M", "-c", "433M", "-o", out, capture, "1M:64", "@430.5M:8"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("1000000_64.dat"), std::string::npos);
    const std::string first = out + "/1000000_64.dat";
    EXPECT_EQ(FileSize(first), 300000 / 64 * 4);
    EXPECT_EQ(FileSize(out + "/-2500000_8.dat"), 300000 / 8 * 4);
    const auto samples = test::ReadIq(first);
    const auto z = samples[samples.size() / 2];
    // The tone sits at the channel's centre and becomes a constant there. The middle sample is
    // clear of the filter's start and end, so its magnitude must be the tone's amplitude, 8000,
    // within 1 %.
    EXPECT_NEAR(std::hypot(z.real(), z.imag()), 8000, 80);

    const auto meta = nlohmann::json::parse(test::ReadBytes(out + "/1000000_64.sigmf-meta"));
    EXPECT_EQ(meta["global"]["core:datatype"], "ci16_le");
    // The output's rate is 10000000 / 64 = 156250 Hz.
    EXPECT_EQ(meta["global"]["core:sample_rate"], 156250.0);
    EXPECT_EQ(meta["global"]["core:dataset"], "1000000_64.dat");
    EXPECT_EQ(meta["global"]["core:version"], "1.2.0");
    // Searching backwards from position 0 can match only there, so this tests the prefix and
    // leaves the version that follows open.
    EXPECT_EQ(meta["global"]["core:recorder"].get<std::string>().rfind("tessaleon ", 0), 0u);
    // The channel's absolute frequency: the centre of 433 MHz plus the offset of 1 MHz.
    EXPECT_EQ(meta["captures"][0]["core:frequency"], 434000000.0);
    EXPECT_EQ(meta["captures"][0]["core:sample_start"], 0);
}

TEST_F(Tool, AChannelAtARateIsNamedAndDescribedByIt) {
    const ToolResult result =
        RunTool({"-q", "-r", "10M", "-c", "433M", "-o", out, "--output-type", "cf32_le", capture, "1M:48k"});
    ASSERT_EQ(result.status, 0) << result.output;
    // 300000 * 48000 / 10000000 = 1440 outputs, 8 bytes each as pairs of floats: 11520 bytes. The
    // product is 14.4 thousand million, beyond 32 bits, hence the 64-bit first factor.
    EXPECT_EQ(FileSize(out + "/1000000_48000Hz.dat"), int64_t{300000} * 48000 / 10000000 * 8);
    const auto meta = nlohmann::json::parse(test::ReadBytes(out + "/1000000_48000Hz.sigmf-meta"));
    EXPECT_EQ(meta["global"]["core:sample_rate"], 48000.0);
    EXPECT_EQ(meta["global"]["core:datatype"], "cf32_le");
    EXPECT_EQ(meta["global"]["core:dataset"], "1000000_48000Hz.dat");
}

TEST_F(Tool, ReadsSigmfCaptures) {
    const std::string data = dir.File("rec.sigmf-data");
    std::filesystem::rename(capture, data);
    test::WriteBytes(dir.File("rec.sigmf-meta"), R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 10000000,
        "core:version": "1.2.0"}, "captures": [{"core:sample_start": 0, "core:frequency": 433000000}], "annotations": []})");
    // A recording may be named by its metadata or by its data. Either way the rate and the centre
    // come from the metadata, so no -r is given and @434M resolves to +1 MHz.
    for (const std::string& name : {dir.File("rec.sigmf-meta"), data}) {
        const ToolResult result = RunTool({"-q", "-o", out, name, "@434M:64"});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(FileSize(out + "/1000000_64.dat"), 300000 / 64 * 4);
        const auto meta = nlohmann::json::parse(test::ReadBytes(out + "/1000000_64.sigmf-meta"));
        EXPECT_EQ(meta["captures"][0]["core:frequency"], 434000000.0);
    }
    const ToolResult bare = RunTool({"-q", "--no-metadata", "-o", dir.File("bare"), data, "0:64"});
    ASSERT_EQ(bare.status, 0) << bare.output;
    EXPECT_FALSE(std::filesystem::exists(dir.File("bare/0_64.sigmf-meta")));
    // Its data alone is raw samples only when told their rate and type (refused otherwise, with bad invocations).
    std::filesystem::remove(dir.File("rec.sigmf-meta"));
    // With the metadata gone, rate and type have to come from the options. The tool then reads the
    // file but warns, since the name still says SigMF.
    const ToolResult raw = RunTool({"-q", "-r", "10M", "--type", "ci16_le", "-o", dir.File("raw"), data, "0:64"});
    ASSERT_EQ(raw.status, 0) << raw.output;
    EXPECT_NE(raw.output.find("warning: capture " + data + ": no SigMF metadata beside it; read as raw samples"),
              std::string::npos) << raw.output;
    // Read as raw samples or through its metadata, the same data must give the same output.
    EXPECT_TRUE(test::ReadBytes(dir.File("raw/0_64.dat")) == test::ReadBytes(dir.File("bare/0_64.dat")));
}

// A capture cut short mid-sample is read to its last whole sample, and the
// tool says how many bytes it left out; a whole capture draws no warning.
TEST_F(Tool, SaysWhenACaptureEndsInsideASample) {
    const ToolResult whole = RunTool({"-q", "-r", "10M", "-o", dir.File("whole"), capture, "0:64"});
    ASSERT_EQ(whole.status, 0) << whole.output;
    // Without this, a tool that warned on every capture would pass the checks below.
    EXPECT_EQ(whole.output.find("warning"), std::string::npos) << whole.output;
    // The capture's 1200000 bytes are a whole number of samples in both types, 4 bytes for ci16_le
    // and 8 for cf32_le. The bytes appended are therefore exactly what is left over. The two
    // counts also cover the plural and the singular of the message.
    for (const auto& [type, extra, said] : std::vector<std::tuple<std::string, int, std::string>>{
             {"ci16_le", 3, "its last 3 bytes are less than one ci16_le sample and left out"},
             {"cf32_le", 1, "its last 1 byte is less than one cf32_le sample and left out"}}) {
        const std::string cut = dir.File("cut-" + type + ".iq");
        test::WriteBytes(cut, test::ReadBytes(capture) + std::string(extra, '\x7f'));
        const ToolResult result = RunTool({"-q", "-r", "10M", "--type", type, "-o", dir.File("out-" + type), cut, "0:64"});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("warning: capture " + cut + ": " + said), std::string::npos) << result.output;
    }
    // The 3 extra bytes must change nothing in the output, neither its length nor its last sample.
    EXPECT_TRUE(test::ReadBytes(dir.File("out-ci16_le/0_64.dat")) == test::ReadBytes(dir.File("whole/0_64.dat")));
}

// The tool's outputs are SigMF recordings whose dataset is the .dat beside
// the metadata: it reads them back by either name.
TEST_F(Tool, ReadsItsOwnOutputs) {
    ASSERT_EQ(RunTool({"-q", "-r", "10M", "-c", "433M", "-o", out, capture, "1M:64"}).status, 0);
    const int64_t samples = 300000 / 64;
    for (const std::string& name : {out + "/1000000_64.sigmf-meta", out + "/1000000_64.dat"}) {
        const std::string again = dir.File("again");
        // The first run's output is centred on 434 MHz at 156250 Hz, so these two signals lie 0 Hz
        // and 10 kHz from its centre. That gives the names 0_8 and 10000_8.
        const ToolResult result = RunTool({"-q", "-o", again, name, "@434M:8", "@434.01M:8"});
        ASSERT_EQ(result.status, 0) << name << ": " << result.output;
        // Integer division twice: 300000 / 64 = 4687, then 4687 / 8 = 585 samples, 2340 bytes.
        EXPECT_EQ(FileSize(again + "/0_8.dat"), samples / 8 * 4) << name;
        const auto meta = nlohmann::json::parse(test::ReadBytes(again + "/10000_8.sigmf-meta"));
        EXPECT_EQ(meta["global"]["core:sample_rate"], 156250.0 / 8);
        EXPECT_EQ(meta["captures"][0]["core:frequency"], 434010000.0);
        // Emptied so that the second name cannot pass on the files of the first.
        std::filesystem::remove_all(again);
    }
    auto meta = nlohmann::json::parse(test::ReadBytes(out + "/1000000_64.sigmf-meta"));
    // This path leads to a file that exists, so the refusal is for leaving the metadata's folder
    // and not for a missing dataset.
    meta["global"]["core:dataset"] = "../capture.iq";
    test::WriteBytes(out + "/1000000_64.sigmf-meta", meta.dump());
    const ToolResult refused = RunTool({"-q", "-o", dir.File("never"), out + "/1000000_64.sigmf-meta", "0:8"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("core:dataset is not the name of a file beside the metadata"), std::string::npos)
        << refused.output;
}

// --make-wisdom keeps measured plans in the cache folder; a run loads them
// and writes what it writes without them (the plans differ, the output by at
// most one step), and a damaged file is reported without failing the run.
// At 25 MHz / 12, named by SigMF metadata or by --rate, the rate is
// 6250000/3 Hz exactly: a tone 1234.5 Hz above a channel 900 kHz from the
// centre comes out at 1234.5 Hz within 0.01 Hz (the whole hertz below the
// rate would put it 0.14 Hz off), its phase without a step where the second
// block begins. Parts join only with parts of the same rate.
TEST(FractionalRate, AToneLandsWhereItShouldAndPartsKeepTheRate) {
    TempDir dir;
    const double rate = 25e6 / 12;
    // One block and a million samples more, so that the output crosses from the first block into a
    // second.
    const int64_t samples = kDefaultGeometry.blockLength + 1000000;
    const std::string data = dir.File("rec.sigmf-data");
    test::WriteCapture(data, samples, test::Tone(901234.5, rate, 8000));
    test::WriteBytes(dir.File("rec.sigmf-meta"), R"({"global": {"core:datatype": "ci16_le",
        "core:sample_rate": 2083333.3333333333, "core:version": "1.2.0"}})");
    const std::string name = "/900000_8.dat";
    const ToolResult fromMetadata = RunTool({"-q", "-o", dir.File("meta"), dir.File("rec.sigmf-meta"), "900k:8"});
    ASSERT_EQ(fromMetadata.status, 0) << fromMetadata.output;
    const ToolResult fromOption = RunTool({"-q", "-r", "2083333.3333333333", "-o", dir.File("option"), data, "900k:8"});
    ASSERT_EQ(fromOption.status, 0) << fromOption.output;
    const std::string bytes = test::ReadBytes(dir.File("meta") + name);
    // The long decimal in the metadata and the one given to -r must both be taken as 6250000/3 Hz;
    // any difference in the rate would move the tone and change the bytes.
    EXPECT_TRUE(bytes == test::ReadBytes(dir.File("option") + name));
    const auto meta = nlohmann::json::parse(test::ReadBytes(dir.File("meta/900000_8.sigmf-meta")));
    // 6250000/3 Hz divided by 8 is 6250000/24, about 260416.67 Hz. The comparison is exact, since
    // the metadata should hold the double nearest to it.
    EXPECT_EQ(meta["global"]["core:sample_rate"].get<double>(), 6250000.0 / 24);

    const auto out = test::ReadIq(dir.File("meta") + name);
    ASSERT_EQ(static_cast<int64_t>(out.size()), samples / 8);
    // Clear of the filter's reach (4096 output samples) at either end.
    const size_t first = 10000, last = out.size() - 10000;
    // Phase summed from sample to sample, starting at 0. The expected step is 2 pi * 1234.5 /
    // 260416.67, about 0.03 radians, far from the half turn at which std::arg would wrap.
    std::vector<double> phase = {0.0};
    for (size_t k = first + 1; k <= last; ++k) {
        const std::complex<double> a(out[k - 1].real(), out[k - 1].imag()), b(out[k].real(), out[k].imag());
        phase.push_back(phase.back() + std::arg(b * std::conj(a)));
    }
    const double slope = phase.back() / static_cast<double>(phase.size() - 1);  // radians per output sample
    // Radians per sample over 2 pi, times the output rate, is the frequency in hertz.
    EXPECT_NEAR(slope / (2 * std::numbers::pi) * (rate / 8), 1234.5, 0.01);
    double worst = 0;
    // The largest distance of the phase from the straight line between its ends. A jump where the
    // blocks meet would stand out here, even if the average slope were right.
    for (size_t k = 0; k < phase.size(); ++k) worst = std::max(worst, std::fabs(phase[k] - slope * static_cast<double>(k)));
    EXPECT_LT(worst, 0.01);

    const std::string parts = dir.File("refused");
    for (const char* part : {"1/2", "2/2"})
        ASSERT_EQ(RunTool({"-q", "--part", part, "-r", "2083333.3333333333", "-o", parts, data, "900k:8"}).status, 0);
    ASSERT_EQ(RunTool({"-q", "--join", parts}).status, 0);
    // Parts made at the fractional rate and joined must equal the undivided run; its bytes were
    // read before the parts were made.
    EXPECT_TRUE(test::ReadBytes(parts + name) == bytes);
    // 2083333.3333 Hz is another rate, 20833333333/10000.
    for (const char* part : {"1/2", "2/2"}) {
        // Part 1 gets the rate in full and part 2 a shortened one, so the two manifests disagree
        // on the rate alone.
        const char* given = part[0] == '1' ? "2083333.3333333333" : "2083333.3333";
        ASSERT_EQ(RunTool({"-q", "--part", part, "-r", given, "-o", parts, data, "900k:8"}).status, 0);
    }
    const ToolResult mixed = RunTool({"-q", "--join", parts});
    EXPECT_EQ(mixed.status, 2);
    EXPECT_NE(mixed.output.find("belongs to another run"), std::string::npos) << mixed.output;
}

// Three runs on the same capture: without stored plans, with freshly measured ones, and with a
// damaged file in their place. Different plans may round differently, so the first two are
// compared by value and not by bytes.
TEST_F(Tool, MeasuredPlansAreKeptLoadedAndCheckedForDamage) {
    if (std::string(engine::TransformBackendName()) != "fftw") GTEST_SKIP() << "this FFT backend keeps no wisdom";
    const std::string cache = dir.File("cache");
    // A shell assignment put before the command, so the cache folder applies to that one run. The
    // space at the end separates it from the program's name.
    const std::string env = "XDG_CACHE_HOME=" + Quote(cache) + " ";
    const ToolResult made = RunTool({"--make-wisdom"}, env);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string wisdom = cache + "/tessaleon/fftw-wisdom";
    ASSERT_GT(std::filesystem::file_size(wisdom), 100u) << made.output;

    // A cache folder that does not exist keeps plans stored by the user of this machine out of the
    // plain run.
    ASSERT_EQ(RunTool({"-q", "-r", "10M", "-o", dir.File("plain"), capture, "1M:8"}, "XDG_CACHE_HOME=/nonexistent ").status, 0);
    const ToolResult wise = RunTool({"-q", "-r", "10M", "-o", dir.File("wise"), capture, "1M:8"}, env);
    ASSERT_EQ(wise.status, 0) << wise.output;
    EXPECT_EQ(wise.output.find("warning"), std::string::npos) << wise.output;
    const auto plain = test::ReadIq(dir.File("plain") + "/1000000_8.dat");
    const auto measured = test::ReadIq(dir.File("wise") + "/1000000_8.dat");
    // The sizes are asserted before the samples are compared, since two empty files would agree
    // perfectly.
    ASSERT_EQ(test::FileSize(dir.File("plain") + "/1000000_8.dat"), 300000 / 8 * 4);
    ASSERT_EQ(test::FileSize(dir.File("wise") + "/1000000_8.dat"), 300000 / 8 * 4);
    ASSERT_EQ(plain.size(), measured.size());
    int largest = 0;
    for (size_t k = 0; k < plain.size(); ++k) {
        largest = std::max({largest, std::abs(plain[k].real() - measured[k].real()),
                            std::abs(plain[k].imag() - measured[k].imag())});
    }
    // Real and imaginary parts are compared separately, and each may differ by one step of the
    // 16-bit output.
    EXPECT_LE(largest, 1);

    // Stored plans only affect speed, so a file that cannot be read costs a warning and the run
    // still ends with status 0.
    test::WriteBytes(wisdom, "(not fftw wisdom");
    const ToolResult damaged = RunTool({"-q", "-r", "10M", "-o", dir.File("damaged"), capture, "1M:8"}, env);
    EXPECT_EQ(damaged.status, 0) << damaged.output;
    EXPECT_NE(damaged.output.find("is unusable"), std::string::npos) << damaged.output;
}

}  // namespace
}  // namespace tessaleon::files

namespace tessaleon::files {
namespace {

// Jobs and parts: the same bytes as one job, whatever the capture's length.
class Split : public ::testing::TestWithParam<int64_t> {
protected:
    TempDir dir;
    std::string capture = dir.File("capture.iq");
    // `names` lists the output of each signal in the same order, and Contents joins the files in
    // that order; the two lists must change together.
    const std::vector<std::string> signals = {"0:1", "1M:64", "-2M:8"};
    const std::vector<std::string> names = {"0_1.dat", "1000000_64.dat", "-2000000_8.dat"};
    void SetUp() override {
        // Tones at 1 MHz and -2 MHz sit at the centre of two channels. The third, at 12345 Hz,
        // gives the factor-1 channel something off its centre as well.
        test::WriteCapture(capture, GetParam(), [](int64_t n) {
            return test::Tone(1000000, 10000000, 5000)(n) + test::Tone(-2000000, 10000000, 3000)(n) +
                   test::Tone(12345, 10000000, 2000)(n);
        });
    }
    // Extracts the three signals into `out` with the extra options first, and returns the outputs
    // as one string for comparison.
    std::string Run(const std::string& out, std::vector<std::string> options) {
        options.insert(options.end(), {"-q", "-r", "10M", "-o", out, capture});
        options.insert(options.end(), signals.begin(), signals.end());
        const ToolResult result = RunTool(options);
        EXPECT_EQ(result.status, 0) << result.output;
        return Contents(out);
    }
    std::string Contents(const std::string& out) {
        std::string all;
        for (const std::string& name : names) {
            const std::string bytes = test::ReadBytes(out + "/" + name);
            // The factor is read from the name after the underscore: std::stoi takes "64.dat" as
            // 64 and stops at the point. A capture of 200000 samples then gives 200000 / 64 * 4 =
            // 12500 bytes.
            EXPECT_EQ(static_cast<int64_t>(bytes.size()), GetParam() / std::stoi(name.substr(name.find('_') + 1)) * 4)
                << name;
            all += bytes;
        }
        return all;
    }
};

// One engine whose blocks are spread over N threads: narrow factors in lanes,
// wide ones and the block transform in parts; more threads than a block has
// tasks for as well.
TEST_P(Split, JobsWriteTheSameBytesAsOne) {
    // One thread is the reference. Threads may change who does the work but not one bit of the
    // result, so bytes are compared and no tolerance is given.
    const std::string one = Run(dir.File("one"), {"-j", "1"});
    for (const char* jobs : {"2", "3", "16"})
        EXPECT_TRUE(Run(dir.File(std::string("jobs-") + jobs), {"-j", jobs}) == one) << jobs << " jobs";
}

TEST_P(Split, PartsJoinedAreTheSameBytesAsOneRun) {
    const std::string one = Run(dir.File("one"), {"-j", "1"});
    const std::string parts = dir.File("parts");
    // Each part's summary names its own range; the three cover the capture.
    std::vector<std::tuple<int64_t, int64_t, int64_t>> ranges;  // first sample, end, the part's samples
    // The parts are made out of order, since each has to stand alone: none may rely on the files
    // of the one before it.
    for (const char* part : {"3/3", "1/3", "2/3"}) {
        const ToolResult result = RunTool({"-q", "-j", "2", "--part", part, "-r", "10M", "-o", parts, capture, signals[0],
                                           signals[1], signals[2]});
        ASSERT_EQ(result.status, 0) << result.output;
        std::smatch found;
        // The groups are the part's sample count, its first sample and its end. They are stored as
        // first, end, count so that sorting puts the parts in the capture's order.
        const std::regex summary(": (\\d+) samples \\(part " + std::string(1, part[0]) +
                                 " of 3: samples (\\d+) to (\\d+) of " + std::to_string(GetParam()) + "\\)");
        ASSERT_TRUE(std::regex_search(result.output, found, summary)) << result.output;
        ranges.emplace_back(std::stoll(found[2]), std::stoll(found[3]), std::stoll(found[1]));
    }
    std::sort(ranges.begin(), ranges.end());
    int64_t covered = 0;
    for (const auto& [first, end, samples] : ranges) {
        // The ranges are half-open: each starts where the one before ended, and the last must end
        // at the capture's length. Gaps and overlaps both fail here.
        EXPECT_EQ(first, covered);
        EXPECT_EQ(end - first, samples);
        covered = end;
    }
    EXPECT_EQ(covered, GetParam());
    // Until the join, only part files may exist under the output's name, so that nobody takes an
    // incomplete output for a finished one.
    EXPECT_FALSE(std::filesystem::exists(parts + "/0_1.dat"));
    const ToolResult joined = RunTool({"--join", parts});
    ASSERT_EQ(joined.status, 0) << joined.output;
    EXPECT_TRUE(Contents(parts) == one);
    // The join leaves what a whole run leaves, the metadata included, and the loop below finds no
    // part file or manifest remaining.
    EXPECT_TRUE(std::filesystem::exists(parts + "/1000000_64.sigmf-meta"));
    for (const auto& entry : std::filesystem::directory_iterator(parts))
        EXPECT_EQ(entry.path().string().find("part-"), std::string::npos) << entry.path();
}

// Ending inside a block, exactly on a block (the final block is the overlap
// alone), and shorter than one block.
INSTANTIATE_TEST_SUITE_P(CaptureLengths, Split, ::testing::Values(2 * 7864320 + 300000, 8126464 + 7864320, 200000));

// Channels at an output rate in parts: each part owns the outputs whose place
// falls in its blocks and reads the blocks beside them that their taps
// reach, so that the parts joined are the whole run's bytes, beside a
// power-of-two channel's. The capture ends inside a block, or is shorter
// than one (a part that owns nothing); the blocks are the default's or the
// smallest, whose channels' wider transitions choose smaller feeding factors.
TEST(Parts, RateChannelsJoinToTheWholeRunsBytes) {
    TempDir dir;
    // Two channels given by rate and one by factor, all from a capture at 2.4 MHz. `names` follows
    // the same order.
    const std::vector<std::string> signals = {"300k:48k", "-200k:44.1k", "100k:32"};
    const std::vector<std::string> names = {"300000_48000Hz.dat", "-200000_44100Hz.dat", "100000_32.dat"};
    struct Case {
        int64_t samples;
        int parts;
        const char* jobs;
        const char* order;
    };
    for (const Case& c : {Case{2 * 7864320 + 300000, 2, "1", "23"}, Case{2 * 7864320 + 300000, 3, "3", "23"},
                          Case{200000, 2, "2", "23"}, Case{300000, 3, "2", "16"}}) {
        const std::string label = std::to_string(c.samples) + " samples in " + std::to_string(c.parts) +
                                  " parts, block order " + c.order;
        const std::string capture = dir.File("capture-" + std::to_string(c.samples) + ".iq");
        // The capture is named by its length and kept, so cases of equal length share it and the
        // refusals at the end can use the one of 200000 samples. Its tone lies 10 kHz from the
        // first channel's centre.
        if (!std::filesystem::exists(capture)) test::WriteCapture(capture, c.samples, test::Tone(310000, 2400000, 9000));
        const std::string whole = dir.File("whole"), parts = dir.File("parts");
        // Both folders are used again by each case; removing them keeps one case from passing on
        // the files of another.
        std::filesystem::remove_all(whole);
        std::filesystem::remove_all(parts);
        // The loop below replaces the folder at index 6 of this list, so an option added in front
        // of it must move that index too.
        std::vector<std::string> args = {"-q", "--block-order", c.order, "-r", "2.4M", "-o", whole, capture};
        args.insert(args.end(), signals.begin(), signals.end());
        ASSERT_EQ(RunTool(args).status, 0) << label;
        for (int part = 1; part <= c.parts; ++part) {
            args[6] = parts;
            // The four words go in front for one part and are erased after its run, so that index
            // 6 is the output folder again in the next round.
            args.insert(args.begin(), {"-j", c.jobs, "--part", std::to_string(part) + "/" + std::to_string(c.parts)});
            const ToolResult result = RunTool(args);
            ASSERT_EQ(result.status, 0) << label << ": " << result.output;
            args.erase(args.begin(), args.begin() + 4);
        }
        const ToolResult joined = RunTool({"--join", parts});
        ASSERT_EQ(joined.status, 0) << label << ": " << joined.output;
        for (const std::string& name : names) {
            const std::string bytes = test::ReadBytes(whole + "/" + name);
            EXPECT_TRUE(test::ReadBytes(parts + "/" + name) == bytes) << label << ": " << name;
            const std::string meta = name.substr(0, name.size() - 4) + ".sigmf-meta";
            // The metadata must match as well; the four characters cut from the name are ".dat".
            EXPECT_EQ(test::ReadBytes(parts + "/" + meta), test::ReadBytes(whole + "/" + meta)) << label << ": " << meta;
        }
        // 2400000 / 48000 = 50 input samples for each output. The capture of 200000 samples gives
        // 4000 outputs, 16000 bytes.
        EXPECT_EQ(FileSize(whole + "/300000_48000Hz.dat"), c.samples / 50 * 4) << label;
    }
    // A manifest whose rate its channel's factor does not feed is no manifest of this tool.
    const std::string parts = dir.File("refused");
    for (const char* part : {"1/2", "2/2"})
        ASSERT_EQ(RunTool({"-q", "--part", part, "-r", "2.4M", "-o", parts, dir.File("capture-200000.iq"), "300k:48k"}).status, 0);
    const std::string path = parts + "/tessaleon-part-2-of-2.json";
    // The tool's own manifest is parsed and changed in one field, so that the refusal can only
    // come from that field.
    auto manifest = nlohmann::json::parse(test::ReadBytes(path));
    manifest["signals"][0]["rate"] = 1200000;
    test::WriteBytes(path, manifest.dump());
    const ToolResult refused = RunTool({"--join", parts});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("a channel's rate is not one its decimation feeds"), std::string::npos) << refused.output;
    EXPECT_FALSE(std::filesystem::exists(parts + "/300000_48000Hz.dat"));
    // Nor does a part that would not follow the one before it, which the
    // message says.
    manifest["signals"][0]["rate"] = 48000;
    // The start moves up by one and the count goes down by one, which leaves the part's end where
    // it was. Only the gap before it is new. The first part owns no outputs of this short capture,
    // hence "end at 0" in the message.
    manifest["signals"][0]["first_sample"] = manifest["signals"][0]["first_sample"].get<int64_t>() + 1;
    manifest["signals"][0]["samples"] = manifest["signals"][0]["samples"].get<int64_t>() - 1;
    test::WriteBytes(path, manifest.dump());
    const ToolResult gap = RunTool({"--join", parts});
    EXPECT_EQ(gap.status, 2);
    EXPECT_NE(gap.output.find("300000_48000Hz.dat.part-2-of-2: starts at sample 1 of its channel, but the parts before it end at 0"),
              std::string::npos) << gap.output;
    // The failed join must not leave an output begun but not completed.
    EXPECT_FALSE(std::filesystem::exists(parts + "/300000_48000Hz.dat"));
}

TEST(Parts, BadPartsAndJoinsAreRefusedAndOverwriteNothing) {
    TempDir dir;
    const std::string capture = dir.File("capture.iq");
    test::WriteCapture(capture, 9000000, test::Tone(1000000, 10000000, 5000));
    // An index outside 1 to N has its own message, apart from text that is not of the form I/N at
    // all. "2" and "1/" each lack a half.
    for (const auto& [part, words] : {std::pair{"0/3", "I must be from 1 to N"}, std::pair{"4/3", "I must be from 1 to N"},
                                      std::pair{"x", "expected I/N"}, std::pair{"2", "expected I/N"},
                                      std::pair{"1/", "expected I/N"}}) {
        const ToolResult result = RunTool({"--part", part, "-r", "10M", "-o", dir.File("p"), capture, "1M:64"});
        EXPECT_EQ(result.status, 2) << part;
        EXPECT_NE(result.output.find(words), std::string::npos) << part << ": " << result.output;
    }
    const std::string parts = dir.File("refused");
    for (const char* part : {"1/2", "2/2"})
        ASSERT_EQ(RunTool({"-q", "--part", part, "-r", "10M", "-o", parts, capture, "1M:64"}).status, 0);
    // Stands where the join would write its output. Each refusal below must leave it as it is, so
    // the join has to check its parts before it touches the file.
    test::WriteBytes(parts + "/1000000_64.dat", "an earlier file");

    const std::string part2 = parts + "/1000000_64.dat.part-2-of-2";
    const std::string bytes2 = test::ReadBytes(part2);
    // Four bytes fewer is exactly one sample: the file is still well formed, and only the count in
    // the manifest shows that it is short.
    test::WriteBytes(part2, bytes2.substr(0, bytes2.size() - 4));
    ToolResult result = RunTool({"--join", parts});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.output.find("1000000_64.dat.part-2-of-2: holds"), std::string::npos) << result.output;
    EXPECT_EQ(test::ReadBytes(parts + "/1000000_64.dat"), "an earlier file");

    // The full part is put back, so that the next refusal has the missing manifest as its only
    // cause.
    test::WriteBytes(part2, bytes2);
    std::filesystem::remove(parts + "/tessaleon-part-1-of-2.json");
    result = RunTool({"--join", parts});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.output.find("part 1 of 2 is missing"), std::string::npos) << result.output;
    EXPECT_EQ(test::ReadBytes(parts + "/1000000_64.dat"), "an earlier file");

    result = RunTool({"--join", dir.File("nowhere")});
    EXPECT_EQ(result.status, 2);
}

}  // namespace
}  // namespace tessaleon::files

namespace tessaleon::files {
namespace {

// The picture as an XML tree, with the left edge and the width of its plot. LoadSvg fills both in;
// before that, X gives no useful position.
struct Svg {
    tinyxml2::XMLDocument document;
    double plotLeft = 0, plotWidth = 0;
    // Returns the points of the top-level polylines of one class, in the order drawn. Each
    // polyline there is expected to carry a class attribute.
    std::vector<std::pair<double, double>> Trace(const char* name) {
        std::vector<std::pair<double, double>> points;
        for (auto* line = document.RootElement()->FirstChildElement("polyline"); line != nullptr;
             line = line->NextSiblingElement("polyline")) {
            if (std::string(line->Attribute("class")) != name) continue;
            // The points are written as "x,y x,y": the comma is read as a character of its own,
            // and the spaces between pairs are skipped by the stream.
            std::istringstream in(line->Attribute("points"));
            double x, y;
            char comma;
            while (in >> x >> comma >> y) points.emplace_back(x, y);
        }
        return points;
    }
    // The pixel of a frequency, from the plot's frame and the band of +-fs/2.
    double X(double hertz, double rate, double origin = 0) const {
        // The left edge stands for origin - rate/2. At 10 MHz around 0, 1 MHz lies (1 + 5) / 10 =
        // 0.6 of the way across. With a centre, both `hertz` and `origin` are absolute.
        return plotLeft + (hertz - (origin - rate / 2)) / rate * plotWidth;
    }
};

// Reads the picture and finds the plot's frame, the top-level rectangle of class "plot". Fails if
// the text is not well-formed XML or no such rectangle has a width, so that X is never used on an
// empty frame.
bool LoadSvg(const std::string& path, Svg& svg) {
    if (svg.document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return false;
    for (auto* rect = svg.document.RootElement()->FirstChildElement("rect"); rect != nullptr;
         rect = rect->NextSiblingElement("rect")) {
        const char* name = rect->Attribute("class");
        if (name != nullptr && std::string(name) == "plot") {
            svg.plotLeft = rect->DoubleAttribute("x");
            svg.plotWidth = rect->DoubleAttribute("width");
        }
    }
    return svg.plotWidth > 0;
}

// Gives each test a capture of 9000000 samples, 0.9 s at 10 MHz, with a strong tone at 1234567 Hz
// and one a sixteenth as strong at -3 MHz. CheckPicture holds the checks that the survey's and the
// extraction's picture share.
class Spectrum : public ::testing::Test {
protected:
    TempDir dir;
    // A name that must be escaped in the picture's title.
    std::string capture = dir.File("a&b<c>'\".iq");
    void SetUp() override {
        test::WriteCapture(capture, 9000000, [](int64_t n) {
            return test::Tone(1234567, 10000000, 8000)(n) + test::Tone(-3000000, 10000000, 500)(n);
        });
    }
    // Compares the picture with the frequencies it should show. With `centre`, the axis and the
    // labels are absolute, and expected positions move by the same amount.
    void CheckPicture(const std::string& path, std::optional<double> centre = std::nullopt) {
        Svg svg;
        ASSERT_TRUE(LoadSvg(path, svg)) << test::ReadBytes(path).substr(0, 400);
        const double origin = centre.value_or(0.0);
        for (const char* trace : {"maxhold", "mean"}) {
            const auto points = svg.Trace(trace);
            ASSERT_EQ(points.size(), 2048u) << trace;
            // SVG counts y downwards, so the smallest y is the highest peak. It must lie within a
            // pixel of the stronger tone, in both traces.
            const auto highest = std::min_element(points.begin(), points.end(),
                                                  [](auto a, auto b) { return a.second < b.second; });
            EXPECT_NEAR(highest->first, svg.X(origin + 1234567, 10000000, origin), 1.0) << trace;
        }
        // The band of 1M:64 is fs/64 wide around +1 MHz, its pass band 0.8 of that.
        int bands = 0;
        for (auto* group = svg.document.RootElement()->FirstChildElement("g"); group != nullptr;
             group = group->NextSiblingElement("g")) {
            if (std::string(group->Attribute("class")) != "channel") continue;
            const auto* band = group->FirstChildElement("rect");
            // The channel's group holds two rectangles in a fixed order: the full band first, then
            // the pass band within it.
            const auto* pass = band->NextSiblingElement("rect");
            // The output's name is the tooltip; the label says where the channel is.
            const std::string name = group->FirstChildElement("title")->GetText();
            if (name != "1000000_64.dat") continue;
            const std::string label = group->FirstChildElement("text")->GetText();
            EXPECT_EQ(label, centre ? "101 MHz /64" : "+1 MHz /64");
            ++bands;
            // The band is 10000000 / 64 = 156250 Hz wide, so it starts half of that, 78125 Hz,
            // below the channel's frequency.
            EXPECT_NEAR(band->DoubleAttribute("x"), svg.X(origin + 1000000 - 78125, 10000000, origin), 0.02);
            EXPECT_NEAR(band->DoubleAttribute("width"), svg.plotWidth / 64, 0.02);
            EXPECT_NEAR(pass->DoubleAttribute("width"), svg.plotWidth / 64 * 0.8, 0.02);
        }
        // Exactly one group may carry this name. It also catches a picture with no channel groups,
        // for which the loop would check nothing.
        EXPECT_EQ(bands, 1);
        const std::string title = svg.document.RootElement()->FirstChildElement("text")->GetText();
        // The parser turns the entities back into characters, so the title must begin with the
        // file's name as it is on disk, markup characters included.
        EXPECT_EQ(title.rfind("a&b<c>'\".iq: 10 MHz", 0), 0u) << title;
    }
};

TEST_F(Spectrum, SurveyDrawsTheCaptureAndTheChannels) {
    const std::string picture = dir.File("survey.svg");
    const ToolResult result = RunTool({"survey", "-r", "10M", "-o", picture, capture, "1M:64", "-3M:8"});
    ASSERT_EQ(result.status, 0) << result.output;
    CheckPicture(picture);
    EXPECT_FALSE(std::filesystem::exists(dir.File("1000000_64.dat")));  // it extracts nothing
}

// "-" is standard output, for the picture or its numbers, with the same bytes
// as the file; the report goes to standard error, and no file "-" appears.
TEST_F(Spectrum, SurveyWritesThePictureOrItsNumbersToStandardOutput) {
    const std::vector<std::string> files = {"-o", dir.File("s.svg"), "--csv", dir.File("s.csv")};
    // One run writes both files for reference; the runs below must send the same bytes to standard
    // output.
    ASSERT_EQ(RunTool({"survey", "-r", "10M", files[0], files[1], files[2], files[3], capture, "1M:64"}).status, 0);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-o", "-"}, "s.svg"}, {{"-o", dir.File("t.svg"), "--csv", "-"}, "s.csv"}};
    for (const auto& [args, same] : cases) {
        std::vector<std::string> all = {"survey", "-r", "10M"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {capture, "1M:64"});
        const std::string into = dir.File("stdout");
        // The tool runs inside the folder, so that a file wrongly named "-" would appear where the
        // last check looks. Standard output goes to a file, which leaves what the tool writes to
        // standard error in result.output.
        const ToolResult result = RunTool(all, "cd " + test::Quote(dir.path()) + " && ", "</dev/null >" + test::Quote(into));
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(test::ReadBytes(into) == test::ReadBytes(dir.File(same))) << same;
        // The report names where the picture went. In the second case only the numbers go to
        // standard output, so it must name t.svg.
        EXPECT_NE(result.output.find("written to " + (same == "s.svg" ? std::string("standard output") : dir.File("t.svg"))),
                  std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(dir.File("-")));
    }
}

TEST_F(Spectrum, SurveyRowsByNumberOrByTime) {
    // 9000000 samples at 10 MHz: 0.9 s.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "in 256 rows"}, {{"--rows", "4"}, "in 4 rows"}, {{"--rows", "300ms"}, "in 3 rows"}};
    for (const auto& [rows, words] : cases) {
        std::vector<std::string> args = {"survey", "-r", "10M", "-o", dir.File("rows.svg"), capture};
        // Inserted after the word "survey", which has to stay first. Rows of 300 ms in a capture
        // of 0.9 s make 3.
        args.insert(args.begin() + 1, rows.begin(), rows.end());
        const ToolResult result = RunTool(args);
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(words), std::string::npos) << words << ": " << result.output;
    }
}

TEST_F(Spectrum, ExtractionDrawsTheSpectraItComputes) {
    const std::string picture = dir.File("run.svg");
    const ToolResult result = RunTool({"-q", "-j", "2", "-r", "10M", "-c", "100M", "-o", dir.File("out"),
                                       "--spectrum", picture, capture, "1M:64", "-3M:8"});
    ASSERT_EQ(result.status, 0) << result.output;
    // The same checks as for the survey, but at a centre of 100 MHz: the tone is then expected at
    // 101.234567 MHz.
    CheckPicture(picture, 100e6);
    EXPECT_EQ(FileSize(dir.File("out/1000000_64.dat")), 9000000 / 64 * 4);
}

// The rows of a spectrum CSV: frequency, mean and max-hold dBFS.
struct CsvPoint {
    double frequency, mean, max;
};
// Reads the numbers back after checking the header line. `expected` is the number of points
// required, and 0 accepts any number, for runs with a span. A wrong count fails the test but still
// returns the rows.
std::vector<CsvPoint> ReadSpectrumCsv(const std::string& path, size_t expected = SpectrumAccumulator::kPoints) {
    std::istringstream in(test::ReadBytes(path));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "frequency_hz,mean_dbfs,max_dbfs");
    std::vector<CsvPoint> points;
    CsvPoint point{};
    char comma1, comma2;
    while (in >> point.frequency >> comma1 >> point.mean >> comma2 >> point.max) points.push_back(point);
    if (expected > 0) EXPECT_EQ(points.size(), expected) << path;
    return points;
}

// The point whose span holds `hertz`.
size_t PointOf(const std::vector<CsvPoint>& points, double hertz) {
    // The points are evenly spaced, so the one with the nearest centre is the one whose span holds
    // the frequency. An empty list gives 0, so callers must know that there are points before they
    // use the index.
    size_t best = 0;
    for (size_t p = 0; p < points.size(); ++p)
        if (std::fabs(points[p].frequency - hertz) < std::fabs(points[best].frequency - hertz)) best = p;
    return best;
}

// The survey and the extraction, each writing the CSV of one capture at 10 MHz.
std::vector<std::pair<std::string, std::vector<std::string>>> CsvRuns(const TempDir& dir, const std::string& capture) {
    // The survey writes s.csv and the extraction e.csv; the tests pick the file by the run's name.
    // The extraction needs some signal to run at all, and its output is not looked at.
    return {{"survey", {"survey", "-r", "10M", "-o", dir.File("s.svg"), "--csv", dir.File("s.csv"), capture}},
            {"extraction", {"-q", "-j", "2", "-r", "10M", "-o", dir.File("out"), "--spectrum-csv", dir.File("e.csv"),
                            capture, "0:1024"}}};
}

TEST(SpectrumCsv, WindowedLevelsAreTrueAndAWeakToneBesideACarrierStandsClear) {
    TempDir dir;
    // Point centres at 10 MHz are -5 MHz + (p + 1/2) 4882.8125 Hz; the tones sit
    // near them, off the bins of any transform so that they leak.
    const double width = 10e6 / SpectrumAccumulator::kPoints, off = 0.37 * width / 16;
    // The weak tone is 16 points, 78125 Hz, above the carrier, where poor windowing would bury it
    // in leakage. The other weak tone is about 4 MHz away and shows the level without a carrier
    // near.
    const double carrier = -5e6 + 1229.5 * width + off, nearby = carrier + 16 * width, far = -5e6 + 409.5 * width + off;
    const double carrierDb = -12, weakDb = -84;
    // Turns dBFS into an amplitude on the 16-bit scale: -12 dB is about 8231 and -84 dB about 2,
    // so the weak tones span only a few steps of the format.
    const auto amplitude = [](double db) { return 32768 * std::pow(10.0, db / 20); };
    // Two blocks, the second short.
    const std::string capture = dir.File("tones.iq");
    test::WriteCapture(capture, 10000000, [&](int64_t n) {
        return test::Tone(carrier, 10e6, amplitude(carrierDb))(n) + test::Tone(nearby, 10e6, amplitude(weakDb))(n) +
               test::Tone(far, 10e6, amplitude(weakDb))(n);
    });
    for (const auto& [name, args] : CsvRuns(dir, capture)) {
        const ToolResult result = RunTool(args);
        ASSERT_EQ(result.status, 0) << name << ": " << result.output;
        const auto points = ReadSpectrumCsv(dir.File(name == "survey" ? "s.csv" : "e.csv"));
        ASSERT_FALSE(points.empty());
        EXPECT_NEAR(points[PointOf(points, carrier)].mean, carrierDb, 0.5) << name;
        EXPECT_NEAR(points[PointOf(points, carrier)].max, carrierDb, 0.5) << name;  // a steady tone: max = mean
        EXPECT_NEAR(points[PointOf(points, far)].mean, weakDb, 0.5) << name;
        const size_t weak = PointOf(points, nearby);
        EXPECT_NEAR(points[weak].mean, weakDb, 0.5) << name;
        double surroundings = -300;
        // Looks at 8 points on either side but skips the tone's own and the two next to it, which
        // leaves 12. The carrier, 16 points away, stays outside. Adding 2 to `p` rather than
        // taking it from `weak` keeps the unsigned index from wrapping.
        for (size_t p = weak - 8; p <= weak + 8; ++p)
            if (p + 2 < weak || p > weak + 2) surroundings = std::max(surroundings, points[p].mean);
        EXPECT_GE(points[weak].mean - surroundings, 20.0) << name;
    }
}

TEST(SpectrumCsv, ShortAndLongCapturesOfTheSameNoiseReadItsDensity) {
    TempDir dir;
    // Noise of 300 in each component has a power of 2 * 300 * 300 = 180000. Against full scale,
    // 32768 squared, that is -37.8 dB; spread over 2048 points it is -70.9 dBFS in each, the truth
    // the test compares with.
    const double sigma = 300;  // per component
    // A fixed seed, so that each run of the test sees the same noise and the tolerance does not
    // fail at random.
    std::mt19937 random(20);
    std::normal_distribution<double> gauss(0, sigma);
    const std::string longest = dir.File("noise.iq");
    test::WriteCapture(longest, 10000000, [&](int64_t) { return test::Sample(gauss(random), gauss(random)); });
    // Shorter than a block, one block, a block and a short one.
    const double truth = 10 * std::log10(2 * sigma * sigma / (32768.0 * 32768.0) / SpectrumAccumulator::kPoints);
    for (const int64_t samples : {3000000LL, 8126464LL, 10000000LL}) {
        const std::string capture = dir.File("noise" + std::to_string(samples) + ".iq");
        std::filesystem::copy_file(longest, capture);
        // The shorter captures are the beginning of the longest, at 4 bytes a sample, so the
        // length is the only thing that differs between them.
        std::filesystem::resize_file(capture, static_cast<uintmax_t>(samples) * 4);
        for (const auto& [name, args] : CsvRuns(dir, capture)) {
            const ToolResult result = RunTool(args);
            ASSERT_EQ(result.status, 0) << name << ": " << result.output;
            const auto points = ReadSpectrumCsv(dir.File(name == "survey" ? "s.csv" : "e.csv"));
            double sum = 0;
            for (const CsvPoint& point : points) sum += point.mean;
            // The average over the points of their levels in dB. The logarithm pulls poorly
            // averaged noise below its true density, so 0.25 dB also requires enough averaging in
            // the shortest capture.
            EXPECT_NEAR(sum / static_cast<double>(points.size()), truth, 0.25) << name << ", " << samples << " samples";
        }
        std::filesystem::remove(capture);
    }
}

// An RGBA image read back with libpng.
struct Image {
    png_image header{};
    std::vector<uint8_t> rgba;
    // The four bytes of one pixel, rows from the top and both coordinates cut to whole numbers.
    // Nothing is checked against the picture's size, so callers pass positions inside it.
    const uint8_t* At(double x, double y) const {
        return &rgba[(static_cast<size_t>(y) * header.width + static_cast<size_t>(x)) * 4];
    }
};
bool ReadPng(const std::string& path, Image& image) {
    image.header.version = PNG_IMAGE_VERSION;
    // Reads the header only. The output format may be set once this has succeeded, and the
    // buffer's size depends on both, so the order of these steps is fixed. A row stride of 0 below
    // means rows without padding.
    if (!png_image_begin_read_from_file(&image.header, path.c_str())) return false;
    image.header.format = PNG_FORMAT_RGBA;
    image.rgba.resize(PNG_IMAGE_SIZE(image.header));
    return png_image_finish_read(&image.header, nullptr, image.rgba.data(), 0, nullptr) != 0;
}

// A picture rendered by rsvg-convert, with where its waterfall lies.
struct Rendered {
    // The same picture as a tree and as pixels. Positions taken from the tree are used directly as
    // pixel coordinates, which relies on rendering at one pixel for each unit.
    Svg svg;
    Image image;
    double waterfallTop = 0, waterfallHeight = 0;
};
// Its ASSERTs return from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
// otherwise a test would go on with an empty image.
void Render(const std::string& picture, Rendered& rendered) {
    const std::string png = picture + ".png";
    ASSERT_EQ(std::system(("rsvg-convert -o " + Quote(png) + " " + Quote(picture)).c_str()), 0)
        << "rsvg-convert (Debian librsvg2-bin) renders the picture";
    ASSERT_TRUE(LoadSvg(picture, rendered.svg));
    ASSERT_TRUE(ReadPng(png, rendered.image));
    // The first embedded image at the top level is taken as the waterfall; its top and height
    // place the rows in the rendered pixels.
    const auto* waterfall = rendered.svg.document.RootElement()->FirstChildElement("image");
    ASSERT_NE(waterfall, nullptr);
    rendered.waterfallTop = waterfall->DoubleAttribute("y");
    rendered.waterfallHeight = waterfall->DoubleAttribute("height");
}

TEST_F(Spectrum, TheRenderedPictureShowsTraceWaterfallAndChannels) {
    const std::string picture = dir.File("survey.svg");
    const ToolResult result = RunTool({"survey", "-r", "10M", "-o", picture, capture, "1M:64", "-3M:8"});
    ASSERT_EQ(result.status, 0) << result.output;
    Rendered rendered;
    ASSERT_NO_FATAL_FAILURE(Render(picture, rendered));
    const Svg& svg = rendered.svg;
    const Image& image = rendered.image;
    const double plotTop = 0, wTop = rendered.waterfallTop, wHeight = rendered.waterfallHeight;
    double plotBottom = plotTop;
    for (auto* rect = svg.document.RootElement()->FirstChildElement("rect"); rect != nullptr;
         rect = rect->NextSiblingElement("rect")) {
        if (rect->Attribute("class") != nullptr && std::string(rect->Attribute("class")) == "plot")
            plotBottom = rect->DoubleAttribute("y") + rect->DoubleAttribute("height");
    }
    const double plotY = plotBottom - 360;
    // The mean trace (dark blue) and max hold (red): the highest drawn pixel near a column.
    const auto traceTop = [&](double x) {
        // Starts at the plot's bottom and moves up as higher coloured pixels are found over five
        // columns. Setting `top` also ends the inner loop. A column without a trace returns the
        // bottom.
        double top = plotBottom;
        for (double column = std::floor(x) - 2; column <= std::floor(x) + 2; ++column) {
            for (double y = plotY + 1; y < top; ++y) {
                const uint8_t* p = image.At(column, y);
                // The first half matches dark blue, little red with clearly more blue; the second
                // matches strong red with much less green.
                if ((p[0] < 90 && p[2] - p[0] > 40) || (p[0] > 180 && p[0] - p[1] > 100)) top = y;
            }
        }
        return top;
    };
    // One column at the strong tone and one at 2.5 MHz, where the capture holds nothing.
    const double tone = svg.X(1234567, 10e6), quiet = svg.X(2500000, 10e6);
    // 8000 of 32768 is -12.2 dBFS; the floor lies below -100 dBFS, 120 px further down at least.
    EXPECT_LT(traceTop(tone), traceTop(quiet) - 120) << "the tone's peak stands over the floor";
    // The waterfall: light at the tone, dark on the floor.
    const auto green = [&](double x) { return image.At(x, wTop + wHeight / 2)[1]; };
    // The neighbouring columns count too, because rounding may put the tone's column one pixel to
    // either side.
    EXPECT_GT(std::max({green(tone - 1), green(tone), green(tone + 1)}), 150);
    EXPECT_LT(green(quiet), 80);
    // The 1M:64 band tints the plot above the traces; no band at -1 MHz. Its
    // pass band is marked in the strip above the waterfall, nothing over the raster.
    const uint8_t* band = image.At(svg.X(1000000, 10e6), plotY + 20);
    const uint8_t* none = image.At(svg.X(-1000000, 10e6), plotY + 20);
    // The channel's tint shows as more green than red. Outside any channel the two are nearly
    // equal, which the next line requires at -1 MHz.
    EXPECT_GT(band[1] - band[0], 20);
    EXPECT_LT(std::abs(none[1] - none[0]), 5);
    // The lower edge of the pass band: 0.8 of 156250 Hz, half of it below 1 MHz, is 937500 Hz.
    // Half a pixel is taken off because a pixel's centre lies half a unit past its index.
    const double edge = std::round(svg.X(1000000 - 0.4 * 10e6 / 64, 10e6) - 0.5);
    int white = 0;
    for (double y = wTop; y < wTop + wHeight; ++y) {
        const uint8_t* p = image.At(edge, y);
        white += p[0] > 150 && p[1] > 150 && p[2] > 150;
    }
    EXPECT_EQ(white, 0) << "nothing drawn over the raster at the pass band's edge";
    // Six pixels above the waterfall's top, in the strip where pass bands are marked.
    const uint8_t* mark = image.At(svg.X(1000000, 10e6), wTop - 6);
    const uint8_t* unmarked = image.At(svg.X(-1000000, 10e6), wTop - 6);
    EXPECT_GT(mark[1] - mark[0], 60) << "the pass band marked beside the raster";
    EXPECT_LT(std::abs(unmarked[1] - unmarked[0]), 5);
}

// The texts of the elements of `name`'s class anywhere in the picture.
std::vector<std::string> TextsOfClass(const std::string& path, const std::string& name) {
    // Works on the raw text, so it finds elements at any depth, in the order written. It returns
    // what stands between the tag's end and the next '<', with entities left as they are.
    const std::string svg = test::ReadBytes(path);
    std::vector<std::string> texts;
    const std::string mark = "class=\"" + name + "\"";
    for (size_t at = svg.find(mark); at != std::string::npos; at = svg.find(mark, at + 1)) {
        const size_t open = svg.find('>', at) + 1;
        texts.push_back(svg.substr(open, svg.find('<', open) - open));
    }
    return texts;
}

// --span, --points, --time and --db-range: the rendered waterfall shows the
// span across its width, a tone where the span puts it, and the colours of
// the range asked for; the numbers hold the points of the span alone.
TEST(PictureOptions, EachChangesWhatItShould) {
    TempDir dir;
    const std::string capture = dir.File("tone.iq");
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0, 30);
    // The noise gives the waterfall a floor to colour; without it the two ranges could not be told
    // apart away from the tone.
    test::WriteCapture(capture, 2000000, [&](int64_t n) {
        return test::Tone(1234567, 10e6, 8000)(n) + test::Sample(gauss(random), gauss(random));
    });
    struct Run {
        std::string range;
        Rendered rendered;
    };
    // The two runs differ in the colour range alone, and their rendered pictures are kept for the
    // comparison after the loop.
    std::vector<Run> runs(2);
    runs[0].range = "-120:-20";
    runs[1].range = "-40:-20";
    const double from = 1e6, to = 1.5e6;
    for (Run& run : runs) {
        const std::string picture = dir.File("p" + run.range + ".svg"), csv = dir.File("p.csv");
        // The start of the time is given in milliseconds and its end in plain seconds, so both
        // notations are covered. The capture lasts 0.2 s, so the window cuts it at both ends.
        const ToolResult result = RunTool({"survey", "-r", "10M", "--span", "1M:1.5M", "--points", "4096", "--time",
                                           "50ms:0.15", "--db-range", run.range, "-o", picture, "--csv", csv, capture});
        ASSERT_EQ(result.status, 0) << result.output;
        // Passes 0 because a span holds its own number of points; the next line asks for at least
        // the 4096 requested.
        const auto points = ReadSpectrumCsv(csv, 0);
        ASSERT_GE(points.size(), 4096u);
        const double width = points[1].frequency - points[0].frequency;
        // The first and last points may miss the span's ends by one point's width, as their
        // centres need not fall on the ends.
        EXPECT_NEAR(points.front().frequency, from, width);
        EXPECT_NEAR(points.back().frequency, to, width);
        const auto peak = std::max_element(points.begin(), points.end(),
                                           [](const CsvPoint& a, const CsvPoint& b) { return a.mean < b.mean; });
        EXPECT_NEAR(peak->frequency, 1234567, width);
        // The colour bar's ends are the range; the time axis starts at 50 ms.
        const auto scale = TextsOfClass(picture, "scale-tick");
        ASSERT_GE(scale.size(), 2u);
        // The first tick is the low end of the range and the last the high end, so joined by a
        // colon they must spell the option's value.
        EXPECT_EQ(scale.front() + ":" + scale.back(), run.range);
        // The first tick is the first round time inside the window, which starts at 0.05 s.
        EXPECT_EQ(TextsOfClass(picture, "ttick").front(), "0.06");
        ASSERT_NO_FATAL_FAILURE(Render(picture, run.rendered));
        const Rendered& r = run.rendered;
        // The span's frequencies across the plot: the tone lies 46.9 % of the way along.
        const double toneX = r.svg.plotLeft + (1234567 - from) / (to - from) * r.svg.plotWidth;
        const auto green = [&](double x) { return r.image.At(x, r.waterfallTop + r.waterfallHeight / 2)[1]; };
        EXPECT_GT(std::max({green(toneX - 1), green(toneX), green(toneX + 1)}), 150) << run.range;
        // A fifth of the way along the span is 1.1 MHz, far enough from the tone to show the
        // floor.
        EXPECT_LT(green(r.svg.plotLeft + 0.2 * r.svg.plotWidth), 100) << run.range;
    }
    // The floor, about -100 dBFS, is above the bottom of -120:-20 and below
    // that of -40:-20, which gives it the scale's darkest colour.
    const auto floorPixel = [](const Run& run) {
        // A fixed column in the waterfall's middle row, the same in both pictures, so that only
        // the colour range can make the difference.
        return run.rendered.image.At(300, run.rendered.waterfallTop + run.rendered.waterfallHeight / 2);
    };
    const uint8_t* darkest = floorPixel(runs[1]);
    const uint8_t* lighter = floorPixel(runs[0]);
    // The sums of red, green and blue are compared. The margin of 20 keeps a rounding difference
    // in the renderer from passing as a lighter colour.
    EXPECT_GT(lighter[0] + lighter[1] + lighter[2], darkest[0] + darkest[1] + darkest[2] + 20);
}

// The extraction's waterfall holds the short last block as its own row, as
// tall as its time: a tone that starts in it shows at the bottom only.
TEST(PictureOptions, TheExtractionsWaterfallHoldsTheShortLastBlock) {
    TempDir dir;
    const std::string capture = dir.File("late.iq");
    // Silence up to sample 8200000, past the 8126464 that the first block's estimate uses, so the
    // tone belongs to the last block alone.
    test::WriteCapture(capture, 9000000, [](int64_t n) {
        return n >= 8200000 ? test::Tone(1234567, 10e6, 8000)(n) : test::Sample(0, 0);
    });
    const std::string picture = dir.File("run.svg");
    const ToolResult result =
        RunTool({"-q", "-r", "10M", "-o", dir.File("out"), "--spectrum", picture, capture, "1M:64"});
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string note = TextsOfClass(picture, "note").front();
    EXPECT_NE(note.find("A waterfall row is one block"), std::string::npos) << note;
    EXPECT_NE(note.find("The short last block (1135680 samples) is its own waterfall row"), std::string::npos) << note;
    // Only the first block counts as a full estimate; the short one has a row but is not among the
    // estimates named here.
    EXPECT_NE(TextsOfClass(picture, "estimate").front().find("1 estimate of 8126464 samples"), std::string::npos);
    Rendered r;
    ASSERT_NO_FATAL_FAILURE(Render(picture, r));
    const double top = r.waterfallTop, height = r.waterfallHeight;
    const double x = r.svg.X(1234567, 10e6);
    // Takes a height and looks at the tone's column and its two neighbours, as the column may be
    // off by one after rounding.
    const auto green = [&](double y) {
        return std::max({r.image.At(x - 1, y)[1], r.image.At(x, y)[1], r.image.At(x + 1, y)[1]});
    };
    // The last row stands for 1135680 of 9000000 samples: the bottom 12.6 %.
    EXPECT_GT(green(top + height * 0.95), 150);
    // Half-way down is still the first block's row, which holds no tone. If the short block were
    // given half of the height, or mixed into the first row, this would fail.
    EXPECT_LT(green(top + height * 0.5), 100);
    // --time keeps the blocks that hold it: the second alone, from 0.786 s.
    ASSERT_EQ(RunTool({"-q", "-r", "10M", "-o", dir.File("out"), "--time", "0.85:0.9", "--spectrum", picture, capture,
                       "1M:64"})
                  .status,
              0);
    // Blocks are counted from 0, so "1 to 1" is the second block alone.
    EXPECT_NE(TextsOfClass(picture, "note").front().find("Blocks 1 to 1, those that hold the time"), std::string::npos);
    EXPECT_EQ(TextsOfClass(picture, "ttick").front(), "0.8");
}

TEST(EscapeXml, EveryMarkupCharacter) {
    // The five characters that XML reserves become entities. The last one, a control character
    // that XML 1.0 cannot hold in any form, becomes a question mark, or no parser would accept the
    // picture.
    EXPECT_EQ(EscapeXml("a&b<c>\"d'e\x01"), "a&amp;b&lt;c&gt;&quot;d&apos;e?");
}

}  // namespace
}  // namespace tessaleon::files
