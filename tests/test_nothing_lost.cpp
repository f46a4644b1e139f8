// A run publishes complete outputs or changes nothing: what a kill, a full
// disk, a link, a typo or a second run would otherwise destroy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "file_digest.h"
#include "publish_transaction.h"
#include "staged_file.h"
#include "test_support.h"
#include "tool_error.h"
#include "tool_runner.h"

namespace tessaleon::test {
namespace {

namespace fs = std::filesystem;

// Every entry of a folder (hidden ones too) with its contents, or its link
// target: equal snapshots mean that nothing there changed.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "/";
        } else if (!entry.is_regular_file()) {
            entries[name] = "(not a file)";  // a FIFO would block a read
        } else {
            entries[name] = ReadBytes(entry.path().string());
        }
    }
    return entries;
}

// The SHA-512 of a file, as its metadata's core:sha512 should say.
std::string Sha512Of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string digest, error;
    if (fd < 0 || !files::Sha512OfFile(fd, digest, error)) digest = "unreadable";
    if (fd >= 0) ::close(fd);
    return digest;
}

bool HasTemporaries(const std::string& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".tessaleon-partial") != std::string::npos) return true;
    }
    return false;
}

class NothingLost : public ::testing::Test {
protected:
    TempDir dir;
    std::string capture = dir.File("cap.iq");
    std::string out = dir.File("out");
    void SetUp() override {
        WriteCapture(capture, 300000, Tone(1000000, 10000000, 8000));
        fs::create_directory(out);
        // Earlier results that a failed run must leave exactly as they are.
        for (const char* name : {"1000000_64.dat", "1000000_64.sigmf-meta", "-1000000_8.dat", "notes.txt"})
            WriteBytes(out + "/" + name, std::string("earlier ") + name);
    }
};

// Each case: what to arrange, the command, its exit status and words, and
// the folders whose every byte must stay as it was.
TEST_F(NothingLost, RefusedRunsChangeNothing) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> args;
        std::string prefix;
        int status;
        std::string words;
    };
    const std::string self = dir.File("self");
    const std::string sigmf = dir.File("sigmf");
    const std::vector<Case> cases = {
        {"the capture among the outputs",
         [&] {
             fs::create_directory(self);
             fs::copy_file(capture, self + "/0_1.dat");
         },
         {"-r", "10M", "-o", self, self + "/0_1.dat", "0:1", "1M:64"}, "", 2, "is the input"},
        // A check refuses what the run would refuse.
        {"a check of the capture among the outputs", [] {}, {"--check", "-r", "10M", "-o", self, self + "/0_1.dat", "0:1"},
         "", 2, "is the input"},
        {"a check of one file named twice", [] {},
         {"--check", "-r", "10M", "-o", out, "--summary-json", out + "/1000000_64.dat", capture, "1M:64"}, "", 2,
         "named twice"},
        {"the picture over the capture, with a new output folder", [] {},
         {"-r", "10M", "-o", dir.File("new/deeper"), "--spectrum", capture, capture, "1M:64"}, "", 2, "is the input"},
        {"an output through a symbolic link to the capture",
         [&] { fs::create_symlink(capture, out + "/1000000_8.dat"); },
         {"-r", "10M", "-o", out, capture, "1M:8"}, "", 2, "is the input"},
        {"an output that is a hard link of the capture",
         [&] { fs::create_hard_link(capture, out + "/2000000_8.dat"); },
         {"-r", "10M", "-o", out, capture, "2M:8"}, "", 2, "is the input"},
        {"the metadata of a SigMF capture among the outputs",
         [&] {
             fs::create_directory(sigmf);
             fs::copy_file(capture, sigmf + "/1000000_64.sigmf-data");
             WriteBytes(sigmf + "/1000000_64.sigmf-meta",
                        R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 10000000}})");
         },
         {"-o", sigmf, sigmf + "/1000000_64.sigmf-data", "1M:64"}, "", 2, "is the input"},
        {"a later output that is a folder", [&] { fs::create_directory(out + "/3000000_8.dat"); },
         {"-r", "10M", "-o", out, capture, "1M:64", "-1M:8", "3M:8"}, "", 2, "3000000_8.dat: is a folder"},
        {"the same file named twice", [] {}, {"-r", "10M", "-o", out, "--spectrum", out + "/1000000_64.dat", capture, "1M:64"},
         "", 2, "named twice"},
        {"the same file named twice, its folder spelt apart", [] {},
         {"-r", "10M", "-o", out, "--spectrum", out + "/./1000000_64.dat", capture, "1M:64"}, "", 2, "named twice"},
        {"a refused run into a folder that does not exist yet", [] {},
         {"-r", "10M", "-o", dir.File("new"), "--summary-json", dir.File("new/1000000_64.dat"), capture, "1M:64"}, "", 2,
         "named twice"},
        {"more outputs than descriptors", [] {},
         [&] {
             std::vector<std::string> args = {"-q", "-r", "10M", "-o", out, capture, "1M:64", "-1M:8"};
             for (int k = 0; k < 60; ++k) args.push_back(std::to_string(10000 * (k + 1)) + ":4096");
             return args;
         }(),
         "ulimit -n 48; exec ", 2, "Too many open files"},
        {"a capture whose metadata is a folder", [&] {
             fs::copy_file(capture, dir.File("x.sigmf-data"));
             fs::create_directory(dir.File("x.sigmf-meta"));
         },
         {"-o", out, dir.File("x.sigmf-meta"), "1M:64"}, "", 2, "is not a regular file"},
        {"malformed metadata", [&] {
             fs::copy_file(capture, dir.File("y.sigmf-data"));
             WriteBytes(dir.File("y.sigmf-meta"), "{\"global\": {\"core:datatype\": \"ci16_le\",,}}");
         },
         {"-o", out, dir.File("y.sigmf-data"), "1M:64"}, "", 2, "at line 1, column"},
        {"a rate past 64 bits", [] {}, {"-r", "340282366920938463463374607432G", "-o", out, capture, "1M:64"}, "", 2,
         "too large"},
        {"an output a library host holds", [] {}, {"-r", "10M", "-o", out, capture, "1M:64"},
         "flock " + Quote(out + "/1000000_64.dat") + " ", 2, "held by another process"},
        {"a FIFO at the picture's name", [&] { ::mkfifo((out + "/fifo.svg").c_str(), 0644); },
         {"-r", "10M", "-o", out, "--spectrum", out + "/fifo.svg", capture, "1M:64"}, "", 2, "is not a regular file"},
        {"a link to a device at an output name", [&] { fs::create_symlink("/dev/null", out + "/4000000_8.dat"); },
         {"-r", "10M", "-o", out, capture, "1M:64", "4M:8"}, "", 2, "is not a regular file"},
        {"a capture with a temporary's name", [&] { fs::copy_file(capture, out + "/.x.tessaleon-partial"); },
         {"-r", "10M", "-o", out, out + "/.x.tessaleon-partial", "1M:64"}, "", 2, "the tool's own temporary files"},
        {"a capture with a backup's name", [&] { fs::copy_file(capture, out + "/.1000000_64.dat.tessaleon-previous"); },
         {"-r", "10M", "-o", out, out + "/.1000000_64.dat.tessaleon-previous", "1M:64"}, "", 2,
         "the tool's own temporary files"},
        {"a picture with a temporary's name", [] {},
         {"-r", "10M", "-o", out, "--spectrum", out + "/.s.svg.tessaleon-partial", capture, "1M:64"}, "", 2,
         "the tool's own temporary files"},
        {"a survey picture with a journal's name", [] {},
         {"survey", "-r", "10M", "-o", out + "/.0123456789abcdef.tessaleon-journal", capture}, "", 2,
         "the tool's own temporary files"},
        {"more waterfall rows than are drawn", [] {}, {"survey", "-r", "10M", "--rows", "100000", capture}, "", 2,
         "a number of rows from 1 to 1024"},
        {"a capture whose name starts with -", [&] { fs::copy_file(capture, dir.File("-weird.iq")); },
         {"-r", "10M", "-o", out, "-weird.iq", "1M:64"}, "cd " + Quote(dir.path()) + " && ", 2,
         "unknown option '-weird.iq' (use -- before names that start with -"},
        {"a FIFO at the wisdom's name", [&] {
             fs::create_directories(dir.File("home/.cache/tessaleon"));
             for (const char* backend : {"fftw", "builtin"})
                 ::mkfifo(dir.File("home/.cache/tessaleon/" + std::string(backend) + "-wisdom").c_str(), 0644);
         },
         {"--make-wisdom"}, "HOME=" + Quote(dir.File("home")) + " XDG_CACHE_HOME= ", 2, "is not a regular file"},
        {"an output another run is writing", [] {}, {"-r", "10M", "-o", out, capture, "-1M:8", "1M:64"},
         "flock " + Quote(out + "/.1000000_64.dat.0123456789abcdef.tessaleon-partial") + " ", 2,
         "being written by another run"},
    };
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's own runtime needs descriptors past such a limit.
        if (c.prefix.find("ulimit -n") != std::string::npos) continue;
#endif
        c.arrange();
        const auto before = Snapshot(dir.path());
        const ToolResult result = RunTool(c.args, c.prefix);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.output;
        EXPECT_NE(result.output.find(c.words), std::string::npos) << c.name << ": wanted '" << c.words << "' in "
                                                                 << result.output;
        auto after = Snapshot(dir.path());
        // flock(1) leaves the temporary it locked; nothing else may appear.
        after.erase("out/.1000000_64.dat.0123456789abcdef.tessaleon-partial");
        auto expected = before;
        expected.erase("out/.1000000_64.dat.0123456789abcdef.tessaleon-partial");
        EXPECT_TRUE(after == expected) << c.name << ": the folders changed";
    }
}

TEST_F(NothingLost, AFullDiskOrFileLimitKeepsEveryEarlierResult) {
    WriteCapture(capture, 1000000, Tone(1000000, 10000000, 8000));
    const auto before = Snapshot(out);
    // 200 KiB per file: the factor-8 file (500000 bytes) cannot fit, the factor-64 one (62500) can.
    const ToolResult result = RunTool({"-q", "-r", "10M", "-o", out, capture, "1M:64", "-1M:8"}, "ulimit -f 200; exec ");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("-1000000_8.dat: holds"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("File too large"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("nothing was replaced"), std::string::npos) << result.output;
    EXPECT_TRUE(Snapshot(out) == before);
}

TEST_F(NothingLost, LinksAtOutputNamesAreReplacedNotWrittenThrough) {
    WriteBytes(dir.File("victim"), "somebody's data");
    fs::create_symlink(dir.File("victim"), out + "/-2000000_8.dat");
    const ToolResult result = RunTool({"-q", "-r", "10M", "-o", out, capture, "-2M:8"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(ReadBytes(dir.File("victim")), "somebody's data");
    EXPECT_FALSE(fs::is_symlink(out + "/-2000000_8.dat"));
    EXPECT_EQ(FileSize(out + "/-2000000_8.dat"), 300000 / 8 * 4);
}

TEST_F(NothingLost, AKilledRunLeavesEarlierResultsAndTheNextRunCleansUp) {
    WriteCapture(capture, 40000000, Tone(1000000, 10000000, 8000));
    const std::vector<std::string> args = {"-q", "-j", "1", "-r", "10M", "-o", out, capture, "1M:64", "0:1"};
    const std::string reference = dir.File("reference");
    ASSERT_EQ(RunTool({"-q", "-r", "10M", "-o", reference, capture, "1M:64", "0:1"}).status, 0);
    // SIGKILL last: only it leaves a temporary behind, for the rerun to clear.
    // (SIGBUS is what a mapped capture that shrinks raises.)
    for (const int signal : {SIGINT, SIGTERM, SIGBUS, SIGKILL}) {
        const auto before = Snapshot(out);
        const pid_t child = fork();
        if (child == 0) {
            std::vector<char*> argv = {const_cast<char*>(TESSALEON_TOOL)};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execv(TESSALEON_TOOL, argv.data());
            ::_exit(127);
        }
        // Half way: the factor-1 output's temporary holds some of its samples.
        std::string partial;
        for (int wait = 0; wait < 3000 && FileSize(partial) < 40000000; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (partial.empty()) partial = TemporaryOf(out, "0_1.dat");
        }
        ASSERT_GT(FileSize(partial), 0);
        ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
            EXPECT_FALSE(HasTemporaries(out));
        }
        auto after = Snapshot(out);
        for (auto it = after.begin(); it != after.end();)
            it = it->first.find(".tessaleon-partial") != std::string::npos ? after.erase(it) : std::next(it);
        EXPECT_TRUE(after == before) << "signal " << signal;
    }
    const ToolResult rerun = RunTool(args);
    ASSERT_EQ(rerun.status, 0) << rerun.output;
    EXPECT_FALSE(HasTemporaries(out));
    for (const char* name : {"1000000_64.dat", "0_1.dat", "0_1.sigmf-meta"})
        EXPECT_TRUE(ReadBytes(out + "/" + name) == ReadBytes(reference + "/" + name)) << name;
}

TEST_F(NothingLost, OddFileNamesAreEscapedInTheMetadataAndThePicture) {
    const std::string odd = dir.File("cap\xff\xfe.iq");
    fs::copy_file(capture, odd);
    const ToolResult result =
        RunTool({"-q", "-r", "10M", "-o", dir.File("odd"), "--spectrum", dir.File("odd.svg"), odd, "1M:64"});
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string svg = ReadBytes(dir.File("odd.svg"));
    EXPECT_EQ(svg.find('\xff'), std::string::npos);
    EXPECT_NE(svg.find("cap\xef\xbf\xbd\xef\xbf\xbd.iq"), std::string::npos);
    const auto meta = nlohmann::json::parse(ReadBytes(dir.File("odd/1000000_64.sigmf-meta")));
    EXPECT_NE(meta["global"]["core:description"].get<std::string>().find("cap\xef\xbf\xbd\xef\xbf\xbd.iq"),
              std::string::npos);
}

TEST_F(NothingLost, UnderMemoryPressureTheToolAndAHostSayNoAndDoNotCrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a small ulimit -v";
#endif
    // Enough to start, far too little for a block's buffers.
    const ToolResult tool = RunTool({"-q", "-r", "10M", "-o", dir.File("tight"), capture, "1M:64"}, "ulimit -v 120000; exec ");
    EXPECT_EQ(tool.status, 1) << tool.output;
    EXPECT_NE(tool.output.find("out of memory"), std::string::npos) << tool.output;
    EXPECT_FALSE(fs::exists(dir.File("tight/1000000_64.dat")));
    // A host of the library: AddSignals refuses, nothing crashes.
    const std::string host = "ulimit -v 120000; " + Quote(TESSALEON_HOST) + " " + Quote(TESSALEON_LIBRARY) + " " +
                             Quote(capture) + " " + Quote(dir.path()) + " 2>&1";
    std::FILE* pipe = ::popen(host.c_str(), "r");
    char buffer[512];
    std::string said;
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) said.append(buffer, got);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_NE(said.find("refused"), std::string::npos) << said;
}

// The clean-up removes what dead runs left, and nothing else: not what a
// live run holds, not what the run reads, whatever its name.
TEST_F(NothingLost, TheCleanUpRemovesOnlyWhatDeadRunsLeft) {
    const std::string stale = out + "/.x.0123456789abcdef.tessaleon-partial";
    const std::string capturesLink = out + "/.y.0123456789abcdef.tessaleon-partial";
    const std::string unlike = out + "/.z.tessaleon-previous";
    WriteBytes(stale, "left by a killed run");
    fs::create_hard_link(capture, capturesLink);
    WriteBytes(unlike, "not of the form");
    // A name as long as a folder takes: its temporary's name is shortened.
    const std::string longest = out + "/" + std::string(251, 'n') + ".svg";
    const ToolResult result = RunTool({"-q", "-r", "10M", "-o", out, "--spectrum", longest, capture, "2M:64"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(fs::is_regular_file(longest));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(ReadBytes(capturesLink) == ReadBytes(capture));
    EXPECT_EQ(ReadBytes(unlike), "not of the form");
}

// A survey of a capture that grows while it is read fails as an extraction
// does, and writes no picture of what the capture no longer is.
TEST_F(NothingLost, ASurveyOfACaptureThatChangesSizeFails) {
    const std::string growing = dir.File("growing.iq"), appender = dir.File("appender");
    // 20000000 samples of silence, without writing them (the survey then
    // reads for a while), and a sample at a time appended, with no process
    // started for each, from before the survey begins until after it has ended.
    constexpr int64_t kBytes = 80000000;
    WriteBytes(growing, "");
    fs::resize_file(growing, kBytes);
    const std::string grow = "(while :; do printf '\\000\\000\\000\\000' >>" + Quote(growing) +
                             "; done) >/dev/null 2>&1 & echo $! >" + Quote(appender) + "; while [ $(stat -c %s " +
                             Quote(growing) + ") -eq " + std::to_string(kBytes) + " ]; do :; done; ";
    const ToolResult result = RunTool({"survey", "-r", "10M", "-o", dir.File("grown.svg"), growing}, grow);
    ::kill(std::stoi(ReadBytes(appender)), SIGKILL);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("changed during the run"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(dir.File("grown.svg")));
}

// A FIFO at the wisdom's name is passed over with a warning, not waited on.
TEST_F(NothingLost, AFifoAtTheWisdomsNameHoldsNoRunUp) {
    fs::create_directories(dir.File("home/.cache/tessaleon"));
    for (const char* backend : {"fftw", "builtin"})
        ::mkfifo(dir.File("home/.cache/tessaleon/" + std::string(backend) + "-wisdom").c_str(), 0644);
    const ToolResult result = RunTool({"-q", "-r", "10M", "-o", dir.File("wise"), capture, "1M:64"},
                                      "HOME=" + Quote(dir.File("home")) + " XDG_CACHE_HOME= timeout 60 ");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("is not a regular file; ignored"), std::string::npos) << result.output;
}

// A publish stopped in its window: the renames of 2000 files (1000 channels
// with their metadata) over an earlier run's. SIGTERM waits for the last
// rename and says so; after SIGKILL the next run in the folder completes the
// publish (or undoes it) before anything else. Either way every pair is of
// one run, and no backup or journal is left.
TEST_F(NothingLost, APublishStoppedInItsWindowLeavesWholePairs) {
    // Noise, so that every channel of the two captures differs.
    const auto noise = [](uint64_t seed) {
        return [seed](int64_t n) {
            uint64_t x = (static_cast<uint64_t>(n) + seed) * 0x9e3779b97f4a7c15ull;
            x ^= x >> 29;
            x *= 0xbf58476d1ce4e5b9ull;
            return Sample(static_cast<double>(x >> 52) - 2048.0, static_cast<double>((x >> 40) & 4095) - 2048.0);
        };
    };
    WriteCapture(capture, 300000, noise(1));
    const std::string second = dir.File("second.iq");
    WriteCapture(second, 300000, noise(2));
    const std::string many = dir.File("many");
    std::vector<std::string> args = {"-q", "-r", "10M", "-o", many, "", };
    for (int k = 0; k < 1000; ++k) args.push_back(std::to_string(k * 9000 - 4500000) + ":8192");
    const auto run = [&](const std::string& input, const std::string& prefix = "") {
        args[5] = input;
        return RunTool(args, prefix);
    };
    // Which run each output's metadata comes from; its data must be what it describes.
    const auto from = [&](const std::string& name) {
        const auto global = nlohmann::json::parse(ReadBytes(many + "/" + name + ".sigmf-meta"))["global"];
        EXPECT_EQ(global["core:sha512"], Sha512Of(many + "/" + name + ".dat")) << name;
        return global["core:description"].get<std::string>().find("second.iq") != std::string::npos ? 2 : 1;
    };
    ASSERT_EQ(run(second).status, 0);
    std::map<std::string, std::string> secondData;
    for (int k = 0; k < 1000; ++k) {
        const std::string name = std::to_string(k * 9000 - 4500000) + "_8192";
        secondData[name] = ReadBytes(many + "/" + name + ".dat");
    }
    const auto journalThere = [&] {
        for (const auto& entry : fs::directory_iterator(many)) {
            // A long journal grows page by page as it is written; once it
            // ends its list, the renames follow.
            if (entry.path().string().find(".tessaleon-journal") != std::string::npos &&
                ReadBytes(entry.path()).ends_with("end\n"))
                return true;
        }
        return false;
    };
    // SIGKILL settled by the next run, and by --recover on its own.
    for (const auto& [signal, recoverAlone] : std::vector<std::pair<int, bool>>{
             {SIGTERM, false}, {SIGKILL, false}, {SIGKILL, true}}) {
        ASSERT_EQ(run(capture).status, 0);
        args[5] = second;
        const std::string said = dir.File("said");
        std::string command = Quote(TESSALEON_TOOL);
        for (const std::string& arg : args) command += " " + Quote(arg);
        const pid_t child = fork();
        if (child == 0) {
            ::execl("/bin/sh", "sh", "-c", ("exec " + command + " 2>" + Quote(said)).c_str(), nullptr);
            ::_exit(127);
        }
        bool seen = false;
        for (int spins = 0; spins < 2000000 && !(seen = journalThere()); ++spins) {
            if (::waitpid(child, nullptr, WNOHANG) != 0) break;
        }
        ASSERT_TRUE(seen) << "the publish was not caught in its window";
        ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (signal == SIGTERM) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 143);
            EXPECT_NE(ReadBytes(said).find("terminated (SIGTERM) after publishing; every output is from this run"),
                      std::string::npos) << ReadBytes(said);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status));
            // The next run, on another channel, settles the folder first.
            const ToolResult next = recoverAlone ? RunTool({"--recover", many})
                                                 : RunTool({"-q", "-r", "10M", "-o", many, capture, "4M:64"});
            ASSERT_EQ(next.status, 0) << next.output;
            EXPECT_NE(next.output.find("has been completed"), std::string::npos) << next.output;
        }
        for (const auto& entry : fs::directory_iterator(many))
            EXPECT_EQ(entry.path().filename().string().find(".tessaleon-"), std::string::npos) << entry.path();
        int ofSecond = 0;
        for (const auto& [name, data] : secondData) {
            const int run = from(name);
            EXPECT_EQ(ReadBytes(many + "/" + name + ".dat") == data, run == 2) << name;
            ofSecond += run == 2;
        }
        // SIGTERM waits for the set; a completed publish holds it whole.
        EXPECT_EQ(ofSecond, 1000) << "signal " << signal;
    }
}

// Under any address-space limit, from one too small to start to one that is
// enough, the tool and a host of the library end with a status, never a
// signal (FFTW's planner and its transforms abort where their memory cannot
// be had).
TEST_F(NothingLost, NoAddressSpaceLimitEndsInASignal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a small ulimit -v";
#endif
    std::vector<int> limits;
    for (int kib = 9000; kib < 30000; kib += 300) limits.push_back(kib);
    for (int kib = 100000; kib < 200000; kib += 700) limits.push_back(kib);
    for (int kib = 200000; kib <= 420000; kib += 11000) limits.push_back(kib);
    const std::string host = Quote(TESSALEON_HOST) + " " + Quote(TESSALEON_LIBRARY) + " " + Quote(capture) + " ";
    const auto attempt = [&](int kib) {
        const std::string folder = dir.File("limit" + std::to_string(kib));
        fs::create_directory(folder);
        const std::string limit = "ulimit -v " + std::to_string(kib) + "; exec ";
        std::string said;
        for (const std::string& command :
             {limit + host + Quote(folder), limit + Quote(TESSALEON_TOOL) + " -q -r 10M -o " + Quote(folder) + " " +
                                                Quote(capture) + " 1M:64 -1M:8",
              // Short blocks on the cores the limit allows: the threads' stacks
              // and malloc arenas take most of it, and FFTW aborted in a transform.
              limit + Quote(TESSALEON_TOOL) + " -q --block-order 16 -r 10M -o " + Quote(folder) + " " +
                  Quote(capture) + " 1M:64 -1M:8 0:2 2M:512",
              limit + Quote(TESSALEON_TOOL) + " survey -r 10M -o " + Quote(folder + "/s.svg") + " " + Quote(capture)}) {
            const int status = std::system((command + " >/dev/null 2>&1").c_str());
            if (!WIFEXITED(status)) said += "limit " + std::to_string(kib) + ": signal " + std::to_string(WTERMSIG(status)) + " from " + command + "\n";
        }
        return said;
    };
    std::vector<std::string> failures(limits.size());
    std::vector<std::thread> threads;
    std::atomic<size_t> next{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (size_t k; (k = next++) < limits.size();) failures[k] = attempt(limits[k]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_TRUE(failure.empty()) << failure;

    // A limit that leaves room for one job: the default number of jobs fits
    // it, and too many jobs are refused with the figures and what to try.
    const std::vector<std::string> channels = {capture, "1M:64", "0:1"};
    std::vector<std::string> args = {"-q", "-r", "10M", "-o", dir.File("fits")};
    args.insert(args.end(), channels.begin(), channels.end());
    const ToolResult fits = RunTool(args, "ulimit -v 520000; exec ");
    EXPECT_EQ(fits.status, 0) << fits.output;
    args = {"-q", "-j", "15", "-r", "10M", "-o", dir.File("many")};
    args.insert(args.end(), channels.begin(), channels.end());
    const ToolResult many = RunTool(args, "ulimit -v 250000; exec ");
    EXPECT_EQ(many.status, 1) << many.output;
    for (const char* words : {"out of memory: 15 jobs need about", "ulimit -v leaves", "try fewer jobs (-j 1"})
        EXPECT_NE(many.output.find(words), std::string::npos) << many.output;

    // The figures are the run's own block order's: 2^16-point blocks need a
    // few MiB where the default order's need hundreds.
    args = {"-q", "-j", "15", "--block-order", "16", "-r", "10M", "-o", dir.File("small")};
    args.insert(args.end(), channels.begin(), channels.end());
    const ToolResult small = RunTool(args, "ulimit -v 60000; exec ");
    EXPECT_EQ(small.status, 1) << small.output;
    const std::string needs = "(-j 1 needs about ";
    const size_t at = small.output.find(needs);
    ASSERT_NE(at, std::string::npos) << small.output;
    EXPECT_LT(std::stoi(small.output.substr(at + needs.size())), 32) << small.output;
}

// A finite float sample far beyond full scale is clamped (and counted), so
// that it disturbs its channels only within the filter's span, not the
// whole block; NaN and infinities are 0 in every float type.
TEST_F(NothingLost, HugeFloatSamplesDisturbOnlyTheirSpan) {
    constexpr int64_t kSamples = 2000000, kSpike = 1000000;
    constexpr int32_t kSpan = 262145;
    // A tone at a quarter of full scale, in cf32_le or cf64_le, with `value` as the spike's I.
    const auto write = [&](const std::string& name, bool doubles, double value) {
        std::string bytes;
        for (int64_t n = 0; n < kSamples; ++n) {
            const double phase = 2 * M_PI * 1000000.0 * static_cast<double>(n) / 10000000.0;
            for (double v : {n == kSpike ? value : 0.25 * std::cos(phase), 0.25 * std::sin(phase)}) {
                if (doubles) {
                    bytes.append(reinterpret_cast<const char*>(&v), 8);
                } else {
                    const auto f = static_cast<float>(v);
                    bytes.append(reinterpret_cast<const char*>(&f), 4);
                }
            }
        }
        WriteBytes(dir.File(name), bytes);
    };
    const auto run = [&](const std::string& name, const char* type) {
        return RunTool({"-q", "-r", "10M", "--type", type, "--output-type", "ci16_le", "-o", dir.File("out-" + name),
                        dir.File(name), "1M:64", "-2M:8"});
    };
    const auto channel = [&](const std::string& name, const char* file) { return ReadIq(dir.File("out-" + name + "/" + file)); };
    const double tone = 0.25 * std::cos(2 * M_PI * 0.1 * kSpike);
    write("plain.cf32", false, tone);
    write("huge.cf32", false, 1e33);
    write("huge.cf64", true, 1e300);
    write("large.cf64", true, 1e34);
    write("zero.cf32", false, 0.0);
    write("nan.cf32", false, std::nan(""));
    write("inf.cf64", true, INFINITY);
    write("zero.cf64", true, 0.0);
    ASSERT_EQ(run("plain.cf32", "cf32_le").status, 0);
    for (const auto& [name, type] : std::vector<std::pair<std::string, const char*>>{
             {"huge.cf32", "cf32_le"}, {"huge.cf64", "cf64_le"}, {"large.cf64", "cf64_le"}}) {
        const ToolResult result = run(name, type);
        ASSERT_EQ(result.status, 0) << name << ": " << result.output;
        EXPECT_NE(result.output.find("1 of its sample values (an I or a Q each) were beyond 65536 times full scale"),
                  std::string::npos) << name << ": " << result.output;
        for (const auto& [file, decimation] : std::vector<std::pair<const char*, int64_t>>{{"1000000_64.dat", 64}, {"-2000000_8.dat", 8}}) {
            const auto plain = channel("plain.cf32", file), spiked = channel(name, file);
            ASSERT_EQ(spiked.size(), plain.size()) << name;
            // Within the span the channel sees the spike; beyond it, only the
            // rounding of transforms that carried it (the tone is 8192).
            int64_t nearby = 0, far = 0;
            for (size_t k = 0; k < plain.size(); ++k) {
                const bool within = std::abs(static_cast<int64_t>(k) * decimation - kSpike) <= kSpan;
                const int64_t off = std::max(std::abs(spiked[k].real() - plain[k].real()),
                                             std::abs(spiked[k].imag() - plain[k].imag()));
                (within ? nearby : far) = std::max(within ? nearby : far, static_cast<int64_t>(off));
            }
            EXPECT_GT(nearby, 1000) << name << " " << file;
            EXPECT_LE(far, 16) << name << " " << file;
        }
    }
    // Beyond the bound is the bound, whatever the value and its type.
    for (const char* file : {"1000000_64.dat", "-2000000_8.dat"})
        EXPECT_TRUE(ReadBytes(dir.File("out-huge.cf64/") + file) == ReadBytes(dir.File("out-large.cf64/") + file)) << file;
    for (const auto& [name, type, zero] : std::vector<std::tuple<std::string, const char*, std::string>>{
             {"nan.cf32", "cf32_le", "zero.cf32"}, {"inf.cf64", "cf64_le", "zero.cf64"}}) {
        ASSERT_EQ(run(name, type).status, 0) << name;
        ASSERT_EQ(run(zero, type).status, 0) << zero;
        for (const char* file : {"1000000_64.dat", "-2000000_8.dat"})
            EXPECT_TRUE(ReadBytes(dir.File("out-" + name + "/") + file) == ReadBytes(dir.File("out-" + zero + "/") + file))
                << name << " " << file;
    }
}

// Part runs and joins: a stale or foreign part is never joined, and a join
// that fails can simply be run again.
TEST_F(NothingLost, PartsAndJoinsThatCanBeTrusted) {
    WriteCapture(capture, 9000000, Tone(1000000, 10000000, 5000));
    const std::string parts = dir.File("parts");
    const std::string single = dir.File("single");
    ASSERT_EQ(RunTool({"-q", "-r", "10M", "-o", single, capture, "1M:64", "-1M:8"}).status, 0);
    const auto part = [&](const char* which, const std::string& name, const std::string& prefix = "") {
        return RunTool({"-q", "--part", which, "-r", "10M", "-o", parts, name, "1M:64", "-1M:8"}, prefix);
    };
    // The same capture by two names.
    ASSERT_EQ(part("1/2", capture).status, 0);
    ASSERT_EQ(part("2/2", "./cap.iq", "cd " + Quote(dir.path()) + " && ").status, 0);

    // A part run that fails leaves no manifest of its own behind: no stale join.
    ToolResult failed = part("2/2", capture, "ulimit -f 200; exec ");
    EXPECT_EQ(failed.status, 1) << failed.output;
    ToolResult join = RunTool({"--join", parts});
    EXPECT_EQ(join.status, 2);
    EXPECT_NE(join.output.find("part 2 of 2 is missing"), std::string::npos) << join.output;

    // Parts of another capture are refused.
    const std::string other = dir.File("other.iq");
    WriteCapture(other, 9000000, Tone(2000000, 10000000, 5000));
    ASSERT_EQ(part("2/2", other).status, 0);
    join = RunTool({"--join", parts});
    EXPECT_EQ(join.status, 2);
    EXPECT_NE(join.output.find("belongs to another run"), std::string::npos) << join.output;
    ASSERT_EQ(part("2/2", capture).status, 0);

    // A join that fails half way keeps every part; run again, it succeeds.
    join = RunTool({"--join", parts}, "ulimit -f 200; exec ");
    EXPECT_EQ(join.status, 1) << join.output;
    EXPECT_FALSE(fs::exists(parts + "/-1000000_8.dat"));
    join = RunTool({"--join", parts});
    ASSERT_EQ(join.status, 0) << join.output;
    for (const char* name : {"1000000_64.dat", "-1000000_8.dat"})
        EXPECT_TRUE(ReadBytes(parts + "/" + name) == ReadBytes(single + "/" + name)) << name;
    EXPECT_FALSE(HasTemporaries(parts));
}

// A rename that fails half way (here: a folder put at the last name while the
// run computes) undoes the renames before it, links at output names too.
TEST_F(NothingLost, AFailedRenameUndoesTheOthers) {
    WriteCapture(capture, 40000000, Tone(1000000, 10000000, 8000));
    WriteBytes(out + "/0_1.dat", "earlier 0_1.dat");
    WriteBytes(dir.File("victim"), "somebody's data");
    fs::create_symlink(dir.File("victim"), out + "/-1000000_8.sigmf-meta");
    const auto before = Snapshot(out);
    const std::string command = Quote(TESSALEON_TOOL) + " -q -j 1 -r 10M -o " + Quote(out) + " " + Quote(capture) +
                                " 1M:64 -1M:8 0:1 >/dev/null 2>" + Quote(dir.File("said"));
    std::FILE* run = ::popen(command.c_str(), "r");
    for (int wait = 0; wait < 3000 && FileSize(TemporaryOf(out, "0_1.dat")) <= 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::create_directory(out + "/0_1.sigmf-meta");
    const int status = ::pclose(run);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << ReadBytes(dir.File("said"));
    EXPECT_NE(ReadBytes(dir.File("said")).find("0_1.sigmf-meta: cannot be put in place"), std::string::npos)
        << ReadBytes(dir.File("said"));
    fs::remove(out + "/0_1.sigmf-meta");
    EXPECT_TRUE(Snapshot(out) == before);
}

// A staged file's bytes go to the disk as it grows, on threads of its own:
// what is published is exactly what was written, in uneven pieces and out of
// order or replaced whole, and no such thread outlives the files. The hash
// taken as they come is the file's where they came in order, and none otherwise.
TEST_F(NothingLost, StagedBytesWrittenOutAsTheyComeArePublishedExactly) {
    const auto threads = [] {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
    };
    std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
    const auto before = threads();
    std::string digest, blocksDigest;
    std::string bytes(3000123, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 7919) >> 5);
    {
        auto staged =
            files::StageAll({out + "/grown.dat", out + "/notes.txt", out + "/in_order.dat", out + "/blocks.dat"});
        std::string error;
        for (const size_t k : {size_t{0}, size_t{2}, size_t{3}}) {
            staged[k]->Expect(static_cast<int64_t>(bytes.size()));
            staged[k]->HashAsWritten();
        }
        for (size_t at = 0; at < bytes.size(); at += 65536) {
            const size_t piece = std::min<size_t>(65536, bytes.size() - at);
            ASSERT_TRUE(staged[2]->WriteAt(bytes.data() + at, static_cast<int64_t>(piece), static_cast<int64_t>(at), error))
                << error;
        }
        // In order, in a channel's blocks of 61440 bytes: the file read
        // through its descriptor holds every byte given so far.
        for (size_t at = 0; at < bytes.size(); at += 61440) {
            const size_t piece = std::min<size_t>(61440, bytes.size() - at);
            ASSERT_TRUE(staged[3]->WriteAt(bytes.data() + at, static_cast<int64_t>(piece), static_cast<int64_t>(at), error))
                << error;
            if (at == 5 * 61440) {
                struct stat info {};
                ASSERT_EQ(::fstat(staged[3]->descriptor(), &info), 0);
                EXPECT_EQ(info.st_size, 6 * 61440);
            }
        }
        // The second half, then the first, in pieces of 100003 bytes.
        const size_t half = bytes.size() / 2;
        for (const auto& [from, to] : {std::pair{half, bytes.size()}, std::pair{size_t{0}, half}}) {
            for (size_t at = from; at < to; at += 100003) {
                const size_t piece = std::min<size_t>(100003, to - at);
                ASSERT_TRUE(staged[0]->WriteAt(bytes.data() + at, static_cast<int64_t>(piece), static_cast<int64_t>(at), error))
                    << error;
            }
        }
        ASSERT_TRUE(staged[1]->WriteAll(std::string(700000, 'x'), error)) << error;
        ASSERT_TRUE(staged[1]->WriteAll("replaced", error)) << error;
        EXPECT_GT(threads(), before);
        EXPECT_FALSE(staged[0]->WrittenHash(digest));
        ASSERT_TRUE(staged[2]->WrittenHash(digest));
        ASSERT_TRUE(staged[3]->WrittenHash(blocksDigest));
        files::PublishAll({staged[0].get(), staged[1].get(), staged[2].get(), staged[3].get()});
    }
    EXPECT_EQ(digest, Sha512Of(out + "/in_order.dat"));
    EXPECT_EQ(blocksDigest, digest);
    EXPECT_TRUE(ReadBytes(out + "/blocks.dat") == bytes);
    EXPECT_TRUE(ReadBytes(out + "/grown.dat") == bytes);
    EXPECT_TRUE(ReadBytes(out + "/in_order.dat") == bytes);
    EXPECT_EQ(ReadBytes(out + "/notes.txt"), "replaced");
    EXPECT_FALSE(HasTemporaries(out));
    EXPECT_EQ(threads(), before);
}

// Room taken on the disk ahead of the writes changes no length: a file that
// ends short of it is refused, never published with the reserved room as
// zeros, and a whole file keeps no room past its end.
TEST_F(NothingLost, RoomReservedAheadIsNeverPublishedAsData) {
    const std::string bytes(3000123, 'd');
    const int64_t length = static_cast<int64_t>(bytes.size());
    const auto before = Snapshot(out);
    std::string error;
    {
        auto staged = files::StageAll({out + "/1000000_64.dat", out + "/whole.dat"});
        for (auto& file : staged) {
            file->Expect(length);
            file->Reserve(length + 1000000);
        }
        struct stat info {};
        ASSERT_EQ(::fstat(staged[0]->descriptor(), &info), 0);
        EXPECT_EQ(info.st_size, 0);
        ASSERT_TRUE(staged[0]->WriteAt(bytes.data(), length / 2, 0, error)) << error;
        ASSERT_TRUE(staged[1]->WriteAt(bytes.data(), length, 0, error)) << error;
        try {
            files::PublishAll({staged[1].get(), staged[0].get()});
            ADD_FAILURE() << "a file short of its length was published";
        } catch (const files::RunError& failure) {
            EXPECT_NE(std::string(failure.what()).find("holds 1500061 bytes, expected 3000123; nothing was replaced"),
                      std::string::npos)
                << failure.what();
        }
    }
    EXPECT_TRUE(Snapshot(out) == before);
    {
        auto staged = files::StageAll({out + "/whole.dat"});
        staged[0]->Expect(length);
        staged[0]->Reserve(length + 1000000);
        ASSERT_TRUE(staged[0]->WriteAt(bytes.data(), length, 0, error)) << error;
        files::PublishAll({staged[0].get()});
    }
    EXPECT_TRUE(ReadBytes(out + "/whole.dat") == bytes);
    struct stat info {};
    ASSERT_EQ(::stat((out + "/whole.dat").c_str(), &info), 0);
    EXPECT_LT(info.st_blocks * 512, length + 65536);
    EXPECT_FALSE(HasTemporaries(out));
}

// Runs on several threads of one process (the Python module's) stage and
// drop their files at once: each temporary is still known to the signal
// handler, which removes every one that is held when the process is ended.
TEST_F(NothingLost, FilesStagedOnManyThreadsAtOnceAreAllRemovedOnASignal) {
    const std::string said = dir.File("said");
    const pid_t child = fork();
    if (child == 0) {
        const int errors = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(errors, STDERR_FILENO);
        files::InstallInterruptCleanup();
        constexpr int kThreads = 8, kDropped = 300, kKept = 16;
        std::vector<std::vector<std::unique_ptr<files::StagedFile>>> kept(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string stem = out + "/" + std::to_string(t) + "_";
                for (int k = 0; k < kDropped; ++k) files::StagedFile(stem + std::to_string(k) + ".dat");
                // Those kept staged as a run stages its set, which also leaves
                // behind a publish that this process made before the fork.
                std::vector<std::string> names;
                for (int k = 0; k < kKept; ++k) names.push_back(stem + "kept" + std::to_string(k) + ".dat");
                kept[t] = files::StageAll(names);
            });
        }
        for (std::thread& thread : threads) thread.join();
        ::raise(SIGTERM);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << ReadBytes(said);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << ReadBytes(said);
    EXPECT_FALSE(HasTemporaries(out)) << ReadBytes(said);
}

// The report goes to a reader that may leave early; the run is not lost.
TEST_F(NothingLost, AReaderThatLeavesEarlyCostsNothing) {
    const std::string command = "(" + Quote(TESSALEON_TOOL) + " -r 10M -o " + Quote(dir.File("piped")) + " " +
                                Quote(capture) + " 1M:64; echo $? >" + Quote(dir.File("status")) + ") | true";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadBytes(dir.File("status")), "0\n");
    EXPECT_EQ(FileSize(dir.File("piped/1000000_64.dat")), 300000 / 64 * 4);
}

TEST_F(NothingLost, AJoinNeverReplacesItsCaptureOrTrustsAnEmptyManifest) {
    const std::string parts = dir.File("parts");
    fs::create_directory(parts);
    const std::string named = parts + "/1000000_64.dat";  // the capture, under a channel's name
    WriteCapture(named, 9000000, Tone(1000000, 10000000, 5000));
    const std::string bytes = ReadBytes(named);
    // A part is refused before its work, its join being sure to fail...
    const ToolResult part = RunTool({"-q", "--part", "1/2", "-r", "10M", "-o", parts, named, "1M:64"});
    EXPECT_EQ(part.status, 2) << part.output;
    EXPECT_NE(part.output.find("--part: the join of the parts would fail: output file " + named + " is the input"),
              std::string::npos) << part.output;
    EXPECT_FALSE(fs::exists(named + ".part-1-of-2"));
    // ...and the join refuses too, should the capture come under that name after the parts.
    const std::string elsewhere = dir.File("elsewhere.iq");
    fs::rename(named, elsewhere);
    for (const char* which : {"1/2", "2/2"})
        ASSERT_EQ(RunTool({"-q", "--part", which, "-r", "10M", "-o", parts, elsewhere, "1M:64"}).status, 0);
    fs::rename(elsewhere, named);
    ToolResult join = RunTool({"--join", parts});
    EXPECT_EQ(join.status, 2) << join.output;
    EXPECT_NE(join.output.find("is the input"), std::string::npos) << join.output;
    EXPECT_TRUE(ReadBytes(named) == bytes);

    for (const char* which : {"1-of-2", "2-of-2"}) {
        const std::string path = parts + "/tessaleon-part-" + which + ".json";
        auto manifest = nlohmann::json::parse(ReadBytes(path));
        manifest["signals"] = nlohmann::json::array();
        WriteBytes(path, manifest.dump());
    }
    const auto before = Snapshot(parts);
    join = RunTool({"--join", parts});
    EXPECT_EQ(join.status, 2);
    EXPECT_NE(join.output.find("lists no channels"), std::string::npos) << join.output;
    EXPECT_TRUE(Snapshot(parts) == before);
}

TEST_F(NothingLost, AJoinWritesOnlyTheNamesItDerives) {
    WriteCapture(capture, 9000000, Tone(1000000, 10000000, 5000));
    const std::string parts = dir.File("parts");
    for (const char* which : {"1/2", "2/2"})
        ASSERT_EQ(RunTool({"-q", "--part", which, "-r", "10M", "-o", parts, capture, "1M:64"}).status, 0);
    fs::create_directory(dir.File("victim"));
    WriteBytes(dir.File("victim/notes.txt"), "keep me");
    for (const char* which : {"1-of-2", "2-of-2"}) {
        const std::string path = parts + "/tessaleon-part-" + which + ".json";
        auto manifest = nlohmann::json::parse(ReadBytes(path));
        manifest["signals"][0]["output"] = "../victim/notes.txt";
        WriteBytes(path, manifest.dump());
    }
    const auto before = Snapshot(dir.path());
    const ToolResult join = RunTool({"--join", parts});
    EXPECT_EQ(join.status, 2);
    EXPECT_NE(join.output.find("names the output '../victim/notes.txt'"), std::string::npos) << join.output;
    EXPECT_TRUE(Snapshot(dir.path()) == before);
}

}  // namespace
}  // namespace tessaleon::test
