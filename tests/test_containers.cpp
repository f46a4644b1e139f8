// Captures in containers (SigMF, WAV, RF64) and raw captures of other types
// against the raw ci16_le capture of the same signal: the tool finds the
// samples, their type, the rate and the centre, or refuses before any output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "test_support.h"
#include "tool_runner.h"

namespace tessaleon::files {
namespace {

using test::Quote;
using test::ReadBytes;
using test::RunTool;
using test::TempDir;
using test::ToolResult;
using test::WriteBytes;

constexpr int64_t kSamples = 300000;
// Each signal is an offset and a divisor of the rate. The names in kOutputs are made of the same
// two numbers, with the offset in hertz: "-250k:64" gives -250000_64.dat. An entry changed in one
// list must be changed in the other, or Extract reads a file that the tool did not write.
const std::vector<std::string> kSignals = {"100k:8", "-250k:64", "0:1"};
const std::vector<std::string> kOutputs = {"100000_8.dat", "-250000_64.dat", "0_1.dat"};

// Puts the lowest byte first whatever the host's own order: 40 becomes 28 00 00 00 in hex.
std::string Le32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<char>(value >> (8 * k));
    return bytes;
}
// The cast drops the upper half and the shift brings it down, so the low word comes first, as
// little-endian order wants.
std::string Le64(uint64_t value) { return Le32(static_cast<uint32_t>(value)) + Le32(static_cast<uint32_t>(value >> 32)); }

// The raw ci16_le capture converted by sox, as a recorder's WAV writer would
// (no dither: the same bytes every time).
std::string Sox(const TempDir& dir, const std::string& to, const std::string& options) {
    const std::string path = dir.File(to);
    // sox applies options to the file name that follows them: those before capture.iq describe the
    // headerless input, which has nothing else to say its rate and type, and `options` shapes the
    // output. SetUp must have written capture.iq already.
    const std::string command = "sox -D -t raw -r 1000000 -e signed -b 16 -c 2 " + Quote(dir.File("capture.iq")) + " " +
                                options + " " + Quote(path);
    // A failure is recorded without ending the test, and the path is returned even then, so later
    // errors about a missing or short file may only follow from this one.
    EXPECT_EQ(std::system(command.c_str()), 0) << command << ": sox (Debian package sox) writes the WAV files";
    return path;
}

// sox's 16-bit WAV: RIFF, WAVE, a 16-byte fmt chunk, then the data chunk.
struct SoxWav {
    std::string fmtBody, samples;
    // The fmt body starts after the 12 bytes of RIFF, size and WAVE and the chunk's own 8-byte
    // header, at 20. It ends at 36, and the 8-byte header of the data chunk brings the samples to
    // 44. A file shorter than 44 bytes makes substr throw.
    explicit SoxWav(const std::string& wav) : fmtBody(wav.substr(20, 16)), samples(wav.substr(44)) {}
};

// The same samples in RF64, sizes in the ds64 chunk.
std::string Rf64Of(const SoxWav& wav) {
    const uint64_t data = wav.samples.size();
    // The three 64-bit fields are the RIFF size, the data size and the sample count, then comes an
    // empty table length: 8 + 8 + 8 + 4 = 28 bytes. The RIFF size adds WAVE (4), the ds64 chunk (8
    // + 28), the fmt chunk (8 + 16), the data header (8) and the data: 1200072 for the whole
    // capture, with 1200000 / 4 = 300000 samples.
    const std::string ds64 = Le64(4 + 36 + 24 + 8 + data) + Le64(data) + Le64(data / 4) + Le32(0);
    // The 32-bit sizes of the file and of the data chunk are all ones, which in RF64 sends the
    // reader to ds64 for the real ones.
    return "RF64" + Le32(0xFFFFFFFF) + "WAVE" + "ds64" + Le32(28) + ds64 + "fmt " + Le32(16) + wav.fmtBody + "data" +
           Le32(0xFFFFFFFF) + wav.samples;
}

// The same samples under a WAVE_FORMAT_EXTENSIBLE fmt chunk, after an
// 'auxi' chunk that gives the centre and a chunk of odd size (a pad byte).
std::string ExtensibleOf(const SoxWav& wav, uint32_t centre) {
    // The length is given because the literal holds zero bytes, and the string would otherwise end
    // at the first of them.
    const std::string guid = std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
    // Only the 2-byte format tag of sox's fmt body is replaced; the other 14 bytes keep the
    // channels, rate and sample width. The parts come to 2 + 14 + 4 + 4 + 16 = 40 bytes, the size
    // written in the chunk header below.
    const std::string fmt = std::string("\xFE\xFF", 2) + wav.fmtBody.substr(2, 14) + std::string("\x16\x00\x10\x00", 4) +
                            Le32(3) + guid;
    // The centre sits at byte 32 of a body of 32 + 4 + 20 = 56 bytes.
    const std::string auxi = std::string(32, '\0') + Le32(centre) + std::string(20, '\0');
    // The size of 'note' says 5 although 6 bytes follow, since RIFF chunks start on even offsets
    // and the pad is not counted. A reader that forgets the pad looks for the next chunk one byte
    // early and misses 'data'.
    const std::string chunks = "fmt " + Le32(40) + fmt + "auxi" + Le32(56) + auxi + "note" + Le32(5) + "odd!!" +
                               std::string(1, '\0') + "data" + Le32(static_cast<uint32_t>(wav.samples.size())) +
                               wav.samples;
    // The RIFF size counts WAVE and the chunks, but not the 8 bytes of RIFF and the size itself.
    return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// The ci16_le capture whose values cu8 samples stand for: (u - 127.5) * 256.
void WriteCi16OfCu8(const std::string& cu8, const std::string& path) {
    std::string ci16;
    for (const char byte : cu8) {
        // The cast to uint8_t comes first because char may be signed, and byte 0xFF would then
        // count as -1. In whole numbers 127.5 * 256 is 32640, so 0 gives -32640, 128 gives 128 and
        // 255 gives 32640, all within 16 bits.
        const int value = 256 * static_cast<uint8_t>(byte) - 32640;
        // Low byte first, then the high byte. Masking leaves the two's complement pattern of
        // negative values: -32640 is 0x8080 and is written as 80 80.
        ci16 += static_cast<char>(value & 0xFF);
        ci16 += static_cast<char>((value >> 8) & 0xFF);
    }
    WriteBytes(path, ci16);
}

// `global` is pasted straight after the version, so it must be empty or begin with a comma.
// `captures` is the inside of the array, and empty text means no segments. Nothing is escaped,
// which lets the tests put in values such as 1E999 unchanged.
std::string Metadata(const std::string& datatype, const std::string& global, const std::string& captures) {
    return R"({"global": {"core:datatype": ")" + datatype + R"(", "core:sample_rate": 1000000, "core:version": "1.2.0")" +
           global + R"(}, "captures": [)" + captures + R"(], "annotations": []})";
}

class Containers : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay declared after `dir`: members are initialised in order of declaration, and this
    // one calls dir.File.
    std::string capture = dir.File("capture.iq");
    void SetUp() override {
        // Runs before each test, so every test has its own directory and a fresh capture. Two of
        // the tones lie at the offsets kSignals asks for; the third, at 12345, is at neither.
        test::WriteCapture(capture, kSamples, [](int64_t n) {
            return test::Tone(100000, 1e6, 8000)(n) + test::Tone(-250000, 1e6, 3000)(n) + test::Tone(12345, 1e6, 20000)(n);
        });
    }
    // The tool's outputs of the capture named by `args` (with `prefix` in
    // the shell), all of them, in kOutputs' order.
    std::string Extract(const std::string& out, const std::vector<std::string>& args, std::string* messages = nullptr,
                        const std::string& prefix = "") {
        std::vector<std::string> all = {"-q", "-o", out};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), kSignals.begin(), kSignals.end());
        // Without a prefix the tool gets an empty standard input. With one, the prefix pipes the
        // capture in, and a redirection here would take the place of that pipe.
        const ToolResult result = RunTool(all, prefix, prefix.empty() ? "</dev/null" : "");
        EXPECT_EQ(result.status, 0) << result.output;
        if (messages != nullptr) *messages = result.output;
        std::string bytes;
        // Joining the three outputs lets a caller compare them all with a single string
        // comparison.
        for (const std::string& name : kOutputs) bytes += ReadBytes(out + "/" + name);
        return bytes;
    }
};

// Each container holds the capture's samples (or, for 8 bits, their
// nearest cu8 values) and says the rate (and, where it can, the centre).
TEST_F(Containers, ReadTheSamplesOfTheRawCapture) {
    const std::string raw = Extract(dir.File("raw"), {"-r", "1M", capture});
    // Guards the reference itself, since empty outputs would equal other empty outputs. The
    // divisions are whole: 37500 + 4687 + 300000 = 342187 samples of 4 bytes, 1368748 bytes.
    ASSERT_EQ(raw.size(), static_cast<size_t>(kSamples / 8 + kSamples / 64 + kSamples) * 4);
    // Also leaves 16.wav in the directory, where two of the cases below pick it up again.
    const SoxWav wav(ReadBytes(Sox(dir, "16.wav", "")));
    const std::string floats = Sox(dir, "32.f32", "-t raw -e floating-point -b 32");
    struct Case {
        std::string name;
        // Called in the loop and not when the table is built, so each file is written just before
        // its use. The lambdas refer to this test's locals. The capture must be the last argument,
        // because the 8-bit case finds its file with args.back().
        std::function<std::vector<std::string>()> make;  // writes the capture; the tool's arguments for it
        // When unset, the output's metadata must have no core:frequency at all.
        std::optional<double> centre;
        std::string warning;  // words of a warning expected on standard error; empty: none
        std::string prefix;   // before the tool in the shell
        // Set when the samples were rounded to 8 bits: the outputs cannot equal those of the
        // 16-bit capture, so the reference is made from the file's own values.
        bool eightBit = false;
    };
    // What the summary says the capture is, by the case's name.
    const std::map<std::string, std::string> described = {
        {"16-bit WAV", "16.wav (WAV, ci16_le): 300000 samples"},
        {"64-bit float WAV", "f64.wav (WAV, cf64_le): 300000 samples"},
        {"8-bit WAV", "u8.wav (WAV, cu8): 300000 samples"},
        {"RF64, any name", "rf64.bin (RF64, ci16_le): 300000 samples"},
        {"SigMF of cf32_le", "f.sigmf-data (SigMF, cf32_le): 300000 samples"},
        {"raw cf32_le from standard input", "- (raw, cf32_le from --type): 300000 samples"}};
    const std::vector<Case> cases = {
        {"16-bit WAV", [&] { return std::vector<std::string>{dir.File("16.wav")}; }},
        {"32-bit float WAV", [&] { return std::vector<std::string>{Sox(dir, "f32.wav", "-e floating-point -b 32")}; }},
        {"64-bit float WAV", [&] { return std::vector<std::string>{Sox(dir, "f64.wav", "-e floating-point -b 64")}; }},
        {"8-bit WAV", [&] { return std::vector<std::string>{Sox(dir, "u8.wav", "-e unsigned -b 8")}; }, {}, "", "", true},
        {"RF64, any name",
         [&] {
             WriteBytes(dir.File("rf64.bin"), Rf64Of(wav));
             return std::vector<std::string>{dir.File("rf64.bin")};
         }},
        {"extensible WAV with its centre",
         [&] {
             WriteBytes(dir.File("ext.wav"), ExtensibleOf(wav, 433000000));
             return std::vector<std::string>{dir.File("ext.wav")};
         },
         433e6},
        {"WAV whose writer left the data size at 0",
         [&] {
             // The data size is at byte 40: 12 bytes of RIFF header, 24 of the fmt chunk and 4 of
             // the name 'data'. The samples all remain, so the outputs must still match, with a
             // warning.
             std::string bytes = ReadBytes(dir.File("16.wav"));
             bytes.replace(40, 4, Le32(0));
             WriteBytes(dir.File("unfinished.wav"), bytes);
             return std::vector<std::string>{dir.File("unfinished.wav")};
         },
         {}, "its samples are taken to be the 1200000 bytes to the end of the file"},
        {"WAV that sox wrote to a pipe",
         [&] {
             // Its length unknown, it leaves a size to fix that it cannot seek back to.
             const std::string command = "cat " + Quote(capture) + " | sox -D -t raw -r 1000000 -e signed -b 16 -c 2 - "
                                         "-t wav - 2>/dev/null | cat > " + Quote(dir.File("piped.wav"));
             EXPECT_EQ(std::system(command.c_str()), 0) << command;
             return std::vector<std::string>{dir.File("piped.wav")};
         },
         {}, "its samples are taken to be the 1200000 bytes to the end of the file"},
        {"SigMF with header and trailing bytes, a later segment elsewhere",
         [&] {
             // Read as samples, the 100 header bytes would shift everything by 25 samples. The 37
             // trailing bytes are not a multiple of 4, so they also end off a sample boundary.
             WriteBytes(dir.File("framed.sigmf-data"), std::string(100, 'H') + ReadBytes(capture) + std::string(37, 'T'));
             WriteBytes(dir.File("framed.sigmf-meta"),
                        Metadata("ci16_le", R"(, "core:trailing_bytes": 37)",
                                 R"({"core:sample_start": 0, "core:header_bytes": 100, "core:frequency": 433000000},
                                    {"core:sample_start": 150000, "core:frequency": 433500000})"));
             return std::vector<std::string>{dir.File("framed.sigmf-meta")};
         },
         433e6, "1 later capture segment is centred elsewhere than the first (segment 1 (from sample 150000) at 433500000 Hz)"},
        {"SigMF of cf32_le",
         [&] {
             // The 8 header bytes are exactly one cf32_le sample, so a reader that ignores them
             // stays aligned but comes out one sample late. This case names the data file, the one
             // before it the metadata file.
             WriteBytes(dir.File("f.sigmf-data"), std::string(8, 'H') + ReadBytes(floats));
             WriteBytes(dir.File("f.sigmf-meta"), Metadata("cf32_le", "", R"({"core:sample_start": 0, "core:header_bytes": 8})"));
             return std::vector<std::string>{dir.File("f.sigmf-data")};
         }},
        {"raw cf32_le", [&] { return std::vector<std::string>{"-r", "1M", "--type", "cf32_le", floats}; }},
        {"raw cf32_le from standard input", [&] { return std::vector<std::string>{"-r", "1M", "--type=cf32_le", "-"}; },
         {}, "", "cat " + Quote(floats) + " | "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.make();
        // Goes in at the front so that the capture stays last in `args`.
        args.insert(args.begin(), {"--output-type", "ci16_le"});  // floats would give cf32_le
        std::string reference = raw;
        if (c.eightBit) {
            // Skips the 44-byte WAV header and widens the 8-bit samples exactly. The file is left
            // in place for the comparison after the loop.
            WriteCi16OfCu8(ReadBytes(args.back()).substr(44), dir.File("cu8-values.iq"));
            reference = Extract(dir.File("cu8-values"), {"-r", "1M", dir.File("cu8-values.iq")});
            std::filesystem::remove_all(dir.File("cu8-values"));
        }
        const std::string out = dir.File("out");
        std::string messages;
        const std::string bytes = Extract(out, args, &messages, c.prefix);
        // A plain comparison under EXPECT_TRUE keeps a failure from printing more than a megabyte
        // of binary data.
        EXPECT_TRUE(bytes == reference) << "the outputs differ from those of the raw capture";
        if (described.count(c.name) != 0) EXPECT_NE(messages.find(described.at(c.name)), std::string::npos) << messages;
        if (c.warning.empty()) {
            EXPECT_EQ(messages.find("warning"), std::string::npos) << messages;
        } else {
            EXPECT_NE(messages.find(c.warning), std::string::npos) << messages;
        }
        const auto meta = nlohmann::json::parse(ReadBytes(out + "/100000_8.sigmf-meta"));
        // The input rate over the divisor: 1000000 / 8 = 125000.
        EXPECT_EQ(meta["global"]["core:sample_rate"], 125000.0);
        EXPECT_EQ(meta["global"]["core:datatype"], "ci16_le");
        EXPECT_EQ(meta["captures"][0].contains("core:frequency"), c.centre.has_value());
        // An output is centred on its own offset from the capture's centre: 433000000 + 100000 =
        // 433100000. With two segments, the centre of the first one counts.
        if (c.centre) EXPECT_EQ(meta["captures"][0]["core:frequency"], *c.centre + 100000);
        // The next case writes to the same directory, and must not pass on files left by this one.
        std::filesystem::remove_all(out);
    }
    // 8 bits keep the signal to within their steps (256 each).
    const auto eight = test::ReadIq(dir.File("cu8-values.iq"));
    const auto sixteen = test::ReadIq(capture);
    // Must stop the test on a mismatch, since the loop below indexes both by the length of the
    // first.
    ASSERT_EQ(eight.size(), sixteen.size());
    int largest = 0;
    for (size_t k = 0; k < eight.size(); ++k)
        largest = std::max({largest, std::abs(eight[k].real() - sixteen[k].real()), std::abs(eight[k].imag() - sixteen[k].imag())});
    // Rounding to 8 bits moves a value by up to half a step, 128, and reading codes around 127.5
    // where sox centres them on 128 adds another 128.
    EXPECT_LE(largest, 256);
}

// A raw capture named by its type is read as that type, as --type (long or
// short name) reads it; --type overrides the name; the summary says which.
TEST_F(Containers, RawCapturesAreOfTheTypeTheirNamesSay) {
    // The same bytes serve for every type. Read as floats or as 8-bit values they are not the
    // tones any more, but only the equality of the readings matters: 1200000 bytes are 600000
    // samples of cu8 and 75000 of cf64_le.
    const std::string bytes = ReadBytes(capture);
    WriteBytes(dir.File("plain.bin"), bytes);
    // The extension, also accepted as a short name by --type, then the SigMF type it stands for.
    // Several extensions share a type.
    const std::pair<const char*, const char*> named[] = {
        {"cu8", "cu8"},       {"uc8", "cu8"},       {"cs8", "ci8"},       {"sc8", "ci8"},       {"cs16", "ci16_le"},
        {"sc16", "ci16_le"},  {"cf32", "cf32_le"},  {"fc32", "cf32_le"},  {"cfile", "cf32_le"}, {"cf64", "cf64_le"},
        {"fc64", "cf64_le"},  {"cs32", "ci32_le"},  {"sc32", "ci32_le"}};
    for (const auto& [extension, type] : named) {
        SCOPED_TRACE(extension);
        const std::string file = dir.File(std::string("x.") + extension);
        WriteBytes(file, bytes);
        std::string messages;
        const std::string byName = Extract(dir.File("by-name"), {"-r", "1M", file}, &messages);
        EXPECT_NE(messages.find(file + " (raw, " + type + " from the name)"), std::string::npos) << messages;
        // The bytes are the same under a name that gives no type, so a difference can come only
        // from how the type was chosen.
        EXPECT_TRUE(byName == Extract(dir.File("by-type"), {"-r", "1M", "--type", type, dir.File("plain.bin")}));
        EXPECT_TRUE(byName == Extract(dir.File("by-short"), {"-r", "1M", "--type", extension, dir.File("plain.bin")}));
        for (const char* out : {"by-name", "by-type", "by-short"}) std::filesystem::remove_all(dir.File(out));
        std::filesystem::remove(file);
    }
    std::string messages;
    // The extension .iq says nothing of the type, so the default applies and the summary must say
    // so.
    const std::string raw = Extract(dir.File("raw"), {"-r", "1M", capture}, &messages);
    EXPECT_NE(messages.find(capture + " (raw, ci16_le: the default; give --type)"), std::string::npos) << messages;
    WriteBytes(dir.File("x.cu8"), bytes);
    // The name says cu8 while the bytes are ci16_le: output equal to `raw` shows that the option
    // won.
    EXPECT_TRUE(raw == Extract(dir.File("told"), {"-r", "1M", "--type", "ci16_le", dir.File("x.cu8")}, &messages));
    EXPECT_NE(messages.find("x.cu8 (raw, ci16_le from --type)"), std::string::npos) << messages;
}

// The survey reads its segments through the same description of the capture.
TEST_F(Containers, SurveyReadsAFloatWavAsTheRawCapture) {
    const std::string wav = Sox(dir, "f32.wav", "-e floating-point -b 32");
    ASSERT_EQ(RunTool({"survey", "-r", "1M", "-o", dir.File("raw.svg"), "--csv", dir.File("raw.csv"), capture}).status, 0);
    // No -r here, unlike the run above: the rate has to come from the WAV header, and a wrong one
    // would show in the CSV.
    const ToolResult result = RunTool({"survey", "-o", dir.File("wav.svg"), "--csv", dir.File("wav.csv"), wav});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(ReadBytes(dir.File("wav.csv")), ReadBytes(dir.File("raw.csv")));
}

// A data chunk of 0 bytes that other chunks follow, to the end of the file,
// is a finished recording of no samples, not a size left unfilled.
TEST_F(Containers, AnEmptyDataChunkBeforeOtherChunksHoldsNoSamples) {
    const SoxWav wav(ReadBytes(Sox(dir, "16.wav", "")));
    // First nothing follows the empty chunk, so there are no bytes that could be samples. Then a
    // LIST chunk of odd size, 4 + 5 = 9 bytes with its pad, and an empty 'id3 ' chunk follow, and
    // their bytes must not be taken for samples.
    for (const std::string& after : {std::string(), "LIST" + Le32(9) + "INFOabcde" + std::string(1, '\0') + "id3 " + Le32(0)}) {
        const std::string chunks = "fmt " + Le32(16) + wav.fmtBody + "data" + Le32(0) + after;
        WriteBytes(dir.File("empty.wav"), "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks);
        const ToolResult result = RunTool({"-o", dir.File("out"), dir.File("empty.wav"), "0:8"});
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("(WAV, ci16_le): 0 samples"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("warning"), std::string::npos) << result.output;
        // The output file is still written, with nothing in it.
        EXPECT_EQ(test::FileSize(dir.File("out/0_8.dat")), 0);
    }
}

TEST_F(Containers, BadContainersAreRefusedBeforeAnyOutput) {
    const std::string wav = ReadBytes(Sox(dir, "16.wav", ""));
    const std::string data = ReadBytes(capture);
    // Overwrites as many bytes as `with` has in a copy of the WAV, so the length and all other
    // offsets stay the same. Below, byte 0 is the file's name, 20 the format tag and 22 the
    // channel count.
    const auto patched = [&](size_t at, const std::string& with) { return std::string(wav).replace(at, with.size(), with); };
    // A SigMF archive: a tar of a recording's metadata and data.
    WriteBytes(dir.File("rec.sigmf-data"), data);
    WriteBytes(dir.File("rec.sigmf-meta"), Metadata("ci16_le", "", ""));
    // With -C the members are stored under their bare names, not under the path of the temporary
    // directory.
    const std::string tar = "tar -C " + Quote(dir.path()) + " -cf " + Quote(dir.File("rec.tar")) + " rec.sigmf-meta rec.sigmf-data";
    ASSERT_EQ(std::system(tar.c_str()), 0) << tar;
    const std::string archive = ReadBytes(dir.File("rec.tar"));
    // The archive is kept in memory and its parts are deleted, so the case that uses it has no
    // loose recording beside it.
    for (const char* name : {"rec.tar", "rec.sigmf-data", "rec.sigmf-meta"}) std::filesystem::remove(dir.File(name));
    struct Case {
        std::string file;      // written with `bytes`; the tool is given it
        std::string bytes;
        std::string metadata;  // when not empty, x.sigmf-meta beside x.sigmf-data
        std::vector<std::string> options;
        // Words the message must contain, so that a refusal for some other reason does not pass.
        std::string words;
    };
    // The numbers in the messages follow from the inputs. Cutting 1000 bytes off the 1200044 of
    // the WAV leaves 1199044 - 44 = 1199000 bytes of data. Cutting at byte 30 ends inside the fmt
    // body, which runs from 20 to 36. 1E999 is beyond the range of a double.
    const std::vector<Case> cases = {
        {"truncated.wav", wav.substr(0, 30), "", {}, "truncated header"},
        {"cut.wav", wav.substr(0, wav.size() - 1000), "", {},
         "its data chunk of 1200000 bytes runs past the end of the file (1199000 bytes from byte 44)"},
        {"adpcm.wav", patched(20, std::string("\x02\x00", 2)), "", {}, "format tag 0x0002 is neither PCM (1) nor IEEE float (3)"},
        {"mono.wav", patched(22, std::string("\x01\x00", 2)), "", {}, "one channel"},
        {"quad.wav", patched(22, std::string("\x04\x00", 2)), "", {}, "4 channels, while I/Q needs two"},
        {"24bit.wav", ReadBytes(Sox(dir, "24.wav", "-b 24")), "", {}, "24-bit PCM is not supported"},
        {"no-ds64.wav", patched(0, "RF64"), "", {}, "whose first chunk is 'fmt ', not ds64"},
        {"typed.wav", wav, "", {"--type", "cf32_le"},
         "--type cf32_le: the capture " + dir.File("typed.wav") + " is a WAV file of ci16_le samples"},
        {"real.sigmf-data", data, Metadata("ri16_le", "", ""), {}, "\"ri16_le\" holds real samples"},
        {"wide.sigmf-data", data, Metadata("cu32_le", "", ""), {}, "\"cu32_le\" is a type the engine does not read"},
        {"odd.sigmf-data", data, Metadata("ci12_le", "", ""), {}, "\"ci12_le\" is not a SigMF data type"},
        {"trailer.sigmf-data", data, Metadata("ci16_le", R"(, "core:trailing_bytes": 2000000)", R"({"core:header_bytes": 1})"), {},
         "core:header_bytes 1 and core:trailing_bytes 2000000 come to more than the 1200000 bytes of"},
        {"segments.sigmf-data", data, Metadata("ci16_le", "", R"({"core:sample_start": 0}, {"core:sample_start": 9, "core:header_bytes": 4})"),
         {}, "captures[1] has core:header_bytes: headers between capture segments are not supported"},
        {"channels.sigmf-data", data, Metadata("ci16_le", R"(, "core:num_channels": 2)", ""), {},
         "core:num_channels 2: the channels' samples are interleaved, and only a recording of one is read"},
        {"centre.sigmf-data", data, Metadata("ci16_le", "", R"({"core:frequency": "433M"})"), {},
         "captures[0] has a core:frequency that is not a number"},
        {"huge.sigmf-data", data, Metadata("ci16_le", R"(, "x:gain": 1E999)", ""), {}, "is not valid JSON"},
        {"capture.iq", data, "", {"--type", "ci16"}, "--type \"ci16\" is not a SigMF data type"},
        // Containers the tool does not read, whose headers would come out as samples.
        {"rec.sigmf", archive, "", {}, "is a SigMF archive (a tar file): unpack it (tar -xf) and give its .sigmf-meta"},
        {"x.aiff", ReadBytes(Sox(dir, "x.aiff", "")), "", {}, "is an AIFF file: convert it to WAV"},
        {"x.w64", ReadBytes(Sox(dir, "x.w64", "")), "", {}, "is a Wave64 file: convert it to WAV or RF64"},
    };
    const std::string out = dir.File("out");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.File(c.file);
        WriteBytes(path, c.bytes);
        std::string named = path;  // the file the message must name
        if (!c.metadata.empty()) {
            // The fault lies in the metadata, so the message must name that file although the tool
            // was given the data file. A case with metadata needs a name ending in .sigmf-data,
            // because that many characters are cut off without a check.
            named = path.substr(0, path.size() - std::string(".sigmf-data").size()) + ".sigmf-meta";
            WriteBytes(named, c.metadata);
        }
        std::vector<std::string> args = {"-q", "-r", "1M", "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {path, "0:8"});
        const ToolResult result = RunTool(args);
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find(c.words), std::string::npos) << "wanted '" << c.words << "' in: " << result.output;
        // In this case the --type value is at fault and not the file, so the file's name is not
        // asked for.
        if (c.file != "capture.iq")
            EXPECT_NE(result.output.find(named), std::string::npos) << "wanted the name " << named << " in: " << result.output;
        // The tool must refuse before it creates even the directory. Nothing here removes it, so
        // one case that creates it makes the later ones fail as well; look at the first failure.
        EXPECT_FALSE(std::filesystem::exists(out)) << result.output;
    }
}

}  // namespace
}  // namespace tessaleon::files
