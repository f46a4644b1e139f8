/*
 * Gives the share of a capture that one machine computed its name and its manifest, and later
 * turns the shares of a run back into one file per channel. A PartNumber parsed from I/N goes into
 * the names of the part files and of the manifest, and PartManifestText and DecodePartManifest are
 * the two directions of the manifest's JSON, so a key changed in one must change in the other.
 * JoinParts reads the manifests of a folder, checks them against each other and against the part
 * files, copies the parts into staged files, publishes those and then deletes the parts. The
 * helpers below it report a failure as false with a reason or by throwing, and nothing is shared
 * between calls except the folder itself.
 */
#include "parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "capture_plan.h"
#include "engine/engine.h"
#include "file_digest.h"
#include "json_file.h"
#include "publish_transaction.h"
#include "run_summary.h"
#include "staged_file.h"
#include "sigmf.h"
#include "tool_error.h"
#include "version.h"

namespace tessaleon::files {

namespace {

// Digits alone are accepted: no sign, space or empty text. Nine digits at most keep the value
// below 1000000000, so the sum in the loop cannot overflow. Zero passes, and the callers check the
// range. After a failure `value` may hold the digits read so far.
bool ParseCount(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 9) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// The numbers are not padded, so part 2 of 4 gives "2-of-4". IsManifestName looks for the same
// "-of-", so the two must change together.
std::string Of(PartNumber part) { return std::to_string(part.index) + "-of-" + std::to_string(part.count); }

// tessaleon-part-I-of-N.json
bool IsManifestName(const std::string& name) {
    // The length test comes first so that prefix and suffix cannot overlap and the length of
    // `middle` cannot wrap below zero. For "tessaleon-part-2-of-4.json" 26 characters less 15 and
    // 5 leave the 6 of "2-of-4".
    const std::string prefix = "tessaleon-part-", suffix = ".json";
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto of = middle.find("-of-");
    int64_t index = 0, count = 0;
    // The 4 skips "-of-" itself. The numbers only have to be numbers here: which part a manifest
    // describes is taken from its contents, not from its name.
    return of != std::string::npos && ParseCount(middle.substr(0, of), index) && ParseCount(middle.substr(of + 4), count);
}

}  // namespace

// The text is cut at the first slash, so "2/4/8" fails because "4/8" is no count. "0/4" and "5/4"
// are well formed and get the second message, about the range.
std::optional<PartNumber> ParsePart(const std::string& text, std::string& error) {
    const auto slash = text.find('/');
    PartNumber part;
    if (slash == std::string::npos || !ParseCount(text.substr(0, slash), part.index) ||
        !ParseCount(text.substr(slash + 1), part.count)) {
        error = "--part '" + text + "': expected I/N, for example 2/4";
        return std::nullopt;
    }
    if (part.count < 1 || part.index < 1 || part.index > part.count) {
        error = "--part '" + text + "': I must be from 1 to N";
        return std::nullopt;
    }
    return part;
}

std::string PartFileName(const std::string& output, PartNumber part) { return output + ".part-" + Of(part); }

std::string ManifestName(const std::string& outputDir, PartNumber part) {
    return outputDir + "/tessaleon-part-" + Of(part) + ".json";
}

// Fills `identity` for comparison with ==, which needs size, modification time and hash all to
// agree. The time is compared but does not enter the hash.
bool IdentifyCapture(const std::string& path, CaptureIdentity& identity, std::string& error) {
    struct stat info {};
    std::ifstream in(path, std::ios::binary);
    if (::stat(path.c_str(), &info) != 0 || !in) {
        error = std::strerror(errno);
        return false;
    }
    identity.bytes = static_cast<int64_t>(info.st_size);
    // Seconds and nanoseconds become one count, so 2 s and 5 ns give 2000000005, which a manifest
    // holds as an exact whole number.
    identity.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // FNV-1a over the size and the first and last mebibyte: enough to tell
    // two captures apart, and the same on every machine.
    constexpr int64_t kSpan = int64_t{1} << 20;
    uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](const char* bytes, std::streamsize count) {
        // The cast matters where char is signed: a byte from 0x80 up would otherwise be
        // sign-extended and flip the upper 56 bits of the hash as well. The unsigned product wraps
        // at 64 bits, as FNV requires.
        for (std::streamsize k = 0; k < count; ++k) hash = (hash ^ static_cast<uint8_t>(bytes[k])) * 1099511628211ull;
    };
    mix(reinterpret_cast<const char*>(&identity.bytes), sizeof identity.bytes);
    std::vector<char> buffer(static_cast<size_t>(kSpan));
    // A capture of 3 MiB is read at 0 and at 2 MiB. Below 2 MiB the two spans overlap, and up to 1
    // MiB both start at 0 and the same bytes are mixed twice, which does no harm as long as each
    // part is hashed alike. An empty capture is hashed by its size alone.
    for (const int64_t start : {int64_t{0}, std::max<int64_t>(0, identity.bytes - kSpan)}) {
        // A read that came up short leaves the stream failed, and the next seek and read would
        // then do nothing. For the same reason the bytes mixed are those counted by gcount, not
        // those asked for.
        in.clear();
        in.seekg(start);
        in.read(buffer.data(), static_cast<std::streamsize>(std::min(kSpan, identity.bytes)));
        mix(buffer.data(), in.gcount());
    }
    // Sixteen digits and the terminator. Leading zeros are kept, so the text has one length
    // whatever the hash.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    identity.hash = hex;
    return true;
}

namespace {

// RateOfJson reads both forms back. A whole rate stands for itself as its numerator, and a
// fraction keeps both numbers, so nothing is rounded on the way through the file.
nlohmann::json RateJson(engine::SampleRate rate) {
    if (rate.IsWhole()) return rate.numerator;
    return {{"numerator", rate.numerator}, {"denominator", rate.denominator}};
}

// Whole numbers only: get<> would round or narrow anything else.
int64_t WholeNumber(const nlohmann::json& value, const std::string& what) {
    // A value such as 2.0 is refused too, since JSON holds it as a floating-point number. The
    // exception is turned into an error text by DecodePartManifest.
    if (!value.is_number_integer()) throw std::invalid_argument(what + " is no whole number");
    return value.get<int64_t>();
}

// Checks only that the numbers are whole. Whether they make a usable rate is for
// DecodePartManifest to decide with IsValidSampleRate.
engine::SampleRate RateOfJson(const nlohmann::json& rate) {
    if (rate.is_object())
        return {WholeNumber(rate.at("numerator"), "sample_rate numerator"),
                WholeNumber(rate.at("denominator"), "sample_rate denominator")};
    return WholeNumber(rate, "sample_rate");
}

}  // namespace

// An output rate takes precedence over the decimation, which for such a channel only tells what
// feeds it. JoinParts uses this length both to check a joined file and to report it.
int64_t JoinedLength(const PartSignal& signal, int64_t captureSamples, engine::SampleRate sampleRate) {
    return signal.rate.numerator > 0 ? engine::RateOutputLength(captureSamples, sampleRate, signal.rate)
                                     : engine::OutputLength(captureSamples, signal.decimation);
}

std::string PartManifestText(const PartManifest& manifest) {
    nlohmann::json signals = nlohmann::json::array();
    for (const PartSignal& s : manifest.signals) {
        // Whole hertz as a number, as they have always been; a fraction as its exact digits.
        const nlohmann::json frequency =
            s.frequency.IsWhole() ? nlohmann::json(s.frequency.numerator) : nlohmann::json(engine::HertzText(s.frequency));
        signals.push_back({{"frequency", frequency}, {"decimation", s.decimation}, {"output", s.output},
                           {"first_sample", s.firstSample}, {"samples", s.samples}});
        // The key is left out for a channel without an output rate, and the decoder takes its
        // absence to mean just that.
        if (s.rate.numerator > 0) signals.back()["rate"] = RateJson(s.rate);
    }
    nlohmann::json json = {{"tool", std::string("tessaleon ") + kVersion},
                           {"part", manifest.part.index},
                           {"parts", manifest.part.count},
                           {"capture", manifest.capture},
                           {"capture_bytes", manifest.identity.bytes},
                           {"capture_modified_ns", manifest.identity.modifiedNs},
                           {"capture_hash", manifest.identity.hash},
                           {"input_files", manifest.inputFiles},
                           {"capture_samples", manifest.captureSamples},
                           {"sample_rate", RateJson(manifest.sampleRate)},
                           {"first_block", manifest.firstBlock},
                           {"end_block", manifest.endBlock},
                           {"output_type", engine::SampleTypeName(manifest.outputType)},
                           {"block_order", manifest.blockOrder},
                           {"signals", signals},
                           {"capture_metadata", CarriedMetadataJson(manifest.carried)}};
    // Written as null when the centre is not known. The key has to be there all the same, because
    // the decoder asks for it with at(), which throws when it is missing.
    json["centre_frequency"] = manifest.centreFrequency ? nlohmann::json(*manifest.centreFrequency) : nlohmann::json();
    return JsonText(json);
}

// The second step runs only if the first succeeded, so `error` comes from the step that failed. It
// does not name the file; ReadManifests puts the path in front.
bool ReadPartManifest(const std::string& path, PartManifest& manifest, std::string& error) {
    nlohmann::json json;
    return ReadJsonFile(path, json, error) && DecodePartManifest(json, manifest, error);
}

// Expects a fresh manifest: input files and channels are appended, and keys that are absent leave
// the defaults in place. A missing key, a wrong type or a refused value throws inside the block
// and ends in the one catch, which returns false and may leave the manifest half filled. The
// capture's length, its rate and the block order are read before the channels, whose checks use
// them.
bool DecodePartManifest(const nlohmann::json& json, PartManifest& manifest, std::string& error) {
    try {
        manifest.part = {WholeNumber(json.at("part"), "part"), WholeNumber(json.at("parts"), "parts")};
        manifest.capture = json.at("capture").get<std::string>();
        manifest.identity = {WholeNumber(json.at("capture_bytes"), "capture_bytes"),
                             WholeNumber(json.at("capture_modified_ns"), "capture_modified_ns"),
                             json.at("capture_hash").get<std::string>()};
        manifest.captureSamples = WholeNumber(json.at("capture_samples"), "capture_samples");
        manifest.sampleRate = RateOfJson(json.at("sample_rate"));
        for (const auto& file : json.at("input_files")) {
            if (!file.is_array() || file.size() != 2) throw std::invalid_argument("input_files holds no pairs");
            manifest.inputFiles.emplace_back(WholeNumber(file[0], "input_files"), WholeNumber(file[1], "input_files"));
        }
        const auto& centre = json.at("centre_frequency");
        if (!centre.is_null() && !centre.is_number()) throw std::invalid_argument("centre_frequency is no number");
        if (centre.is_number()) manifest.centreFrequency = centre.get<double>();
        // Parts written before there was a choice are 16-bit.
        const auto type = json.find("output_type");
        if (type != json.end()) {
            // Something other than a string is treated like an unknown name, so both end in the
            // same message.
            const auto named = type->is_string() ? OutputTypeNamed(type->get<std::string>()) : std::nullopt;
            if (!named) throw std::invalid_argument("output_type is not ci16_le or cf32_le");
            manifest.outputType = *named;
        }
        // Parts written before metadata was carried have none.
        if (json.contains("capture_metadata")) manifest.carried = CarriedMetadataOfJson(json["capture_metadata"]);
        // Parts written before there was a choice are of order 23.
        const auto order = json.find("block_order");
        if (order != json.end()) {
            manifest.blockOrder = static_cast<int32_t>(WholeNumber(*order, "block_order"));
            if (!engine::IsSupportedBlockOrder(manifest.blockOrder))
                throw std::invalid_argument("block_order is not from 16 to 23");
        }
        const auto& signals = json.at("signals");
        if (!signals.is_array() || signals.empty()) throw std::invalid_argument("it lists no channels");
        for (const auto& s : signals) {
            engine::Hertz frequency;
            std::string why;
            // A string is a frequency with a fraction, as PartManifestText writes it; a number has
            // to be whole.
            if (s.at("frequency").is_string()) {
                if (!engine::HertzFromDecimal(s.at("frequency").get<std::string>(), frequency, why))
                    throw std::invalid_argument("frequency " + why);
            } else {
                // Called for its exception, the result is not needed: get<int64_t> would silently
                // cut 100.5 to 100. The loop over the three keys below does the same for the other
                // numbers of the channel.
                WholeNumber(s.at("frequency"), "frequency");
                frequency = s.at("frequency").get<int64_t>();
            }
            for (const char* key : {"decimation", "first_sample", "samples"}) WholeNumber(s.at(key), key);
            const int64_t decimation = s.at("decimation").get<int64_t>();
            const int64_t first = s.at("first_sample").get<int64_t>(), samples = s.at("samples").get<int64_t>();
            // Channels written before there were output rates have none.
            const engine::SampleRate rate = s.contains("rate") ? RateOfJson(s.at("rate")) : engine::SampleRate();
            // The decimation of a rate channel follows from the two rates and the block order, so
            // it is computed again and compared. A manifest in which they disagree would describe
            // samples that the channel cannot have produced.
            if (s.contains("rate") && (!engine::IsValidSampleRate(rate) ||
                                       engine::FeedingDecimation(manifest.sampleRate, rate, manifest.blockOrder) != decimation))
                throw std::invalid_argument("a channel's rate is not one its decimation feeds");
            // The end of the part is tested by subtraction because first + samples could overflow
            // for large numbers. The earlier tests keep the difference from being negative: with
            // 1000 capture samples and 300 in the part, `first` may be at most 700.
            if (!engine::IsSupportedDecimation(decimation, manifest.blockOrder) || first < 0 || samples < 0 ||
                samples > manifest.captureSamples || first > manifest.captureSamples - samples)
                throw std::invalid_argument("a channel's numbers are out of range");
            manifest.signals.push_back({frequency, static_cast<int32_t>(decimation),
                                        s.at("output").get<std::string>(), first, samples, rate});
        }
        // ReadManifests counts from 1 to the number of parts and relies on each index lying in
        // that range.
        if (manifest.part.count < 1 || manifest.part.index < 1 || manifest.part.index > manifest.part.count ||
            !engine::IsValidSampleRate(manifest.sampleRate) || manifest.captureSamples < 0)
            throw std::invalid_argument("its numbers are out of range");
    } catch (const std::exception& failure) {
        error = std::string("is not a part manifest of this tool: ") + failure.what();
        return false;
    }
    return true;
}

namespace {

// Parts of one run: the same capture (whatever it was called), rate, centre,
// channels and output type.
bool SameRun(const PartManifest& a, const PartManifest& b) {
    // The capture's name, its input files and the carried metadata are not compared, as they may
    // differ between machines; JoinParts takes them from part 1. The block range and the samples
    // differ from part to part by design.
    if (a.part.count != b.part.count || !(a.identity == b.identity) || a.captureSamples != b.captureSamples ||
        a.sampleRate != b.sampleRate || a.centreFrequency != b.centreFrequency || a.signals.size() != b.signals.size() ||
        a.outputType != b.outputType || a.blockOrder != b.blockOrder)
        return false;
    // Channels are compared by position, so the same channels in another order count as another
    // run. JoinParts depends on this when it uses one index for the channels of all parts.
    for (size_t k = 0; k < a.signals.size(); ++k) {
        if (a.signals[k].frequency != b.signals[k].frequency || a.signals[k].decimation != b.signals[k].decimation ||
            a.signals[k].output != b.signals[k].output || a.signals[k].rate != b.signals[k].rate)
            return false;
    }
    return true;
}

// Returns -1 for a file that is missing, is not a regular file or cannot be examined, which keeps
// these apart from an empty file with its size of 0.
int64_t SizeOf(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return -1;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<int64_t>(size);
}

// Appends the bytes of `path` to `out` from `position` on; advances it.
bool CopyInto(const std::string& path, StagedFile& out, int64_t& position, std::string& error) {
    // `position` carries on from one call to the next, which is how consecutive parts land end to
    // end. On failure it stands after the last block written.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + " cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    std::vector<char> buffer(size_t{8} << 20);
    while (in) {
        // The last read usually comes up short and fails the stream, yet its bytes are still
        // written before the loop ends: a part of 20 MiB arrives as 8, 8 and 4 MiB. An empty part
        // writes nothing and succeeds.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && !out.WriteAt(buffer.data(), got, position, error)) return false;
        position += got;
    }
    // The loop also ends on a read error, and only the end-of-file flag tells that from a complete
    // copy.
    if (!in.eof()) error = path + " cannot be read";
    return in.eof();
}

// The map is keyed by part number, so going through it gives the parts in order however the folder
// lists them. `paths` keeps the folder's order and serves for messages and for the deletion at the
// end.
std::map<int64_t, PartManifest> ReadManifests(const std::string& outputDir, std::vector<std::string>& paths) {
    std::map<int64_t, PartManifest> parts;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(outputDir, error)) {
        const std::string name = entry.path().filename().string();
        if (!IsManifestName(name)) continue;
        PartManifest manifest;
        std::string why;
        if (!ReadPartManifest(entry.path().string(), manifest, why))
            throw FileError(entry.path().string(), "part manifest " + entry.path().string() + ": " + why);
        // Comparing with one manifest already accepted is enough, since those before it were found
        // to agree with each other.
        if (!parts.empty() && !SameRun(parts.begin()->second, manifest))
            throw FileError(entry.path().string(),
                            "part manifest " + entry.path().string() +
                            ": belongs to another run than the other parts (another capture, rate, centre, channels "
                            "or output type)");
        // Two files can have different names and still claim the same part; the second is refused
        // rather than dropped.
        if (!parts.emplace(manifest.part.index, manifest).second)
            throw FileError(entry.path().string(),
                            "part manifest " + entry.path().string() + ": part " + std::to_string(manifest.part.index) +
                            " is there twice");
        paths.push_back(entry.path().string());
    }
    // A folder that cannot be opened gives a loop without entries, so this test must precede the
    // next one, which would report it as a folder without manifests.
    if (error) throw FileError(outputDir, "output folder " + outputDir + ": " + error.message());
    if (parts.empty()) throw InputError("no part manifests (tessaleon-part-I-of-N.json) in " + outputDir);
    const PartManifest& first = parts.begin()->second;
    // The indexes are known to lie from 1 to the count and to be distinct, so once none is missing
    // the set is exactly complete.
    for (int64_t index = 1; index <= first.part.count; ++index) {
        if (parts.count(index) == 0)
            throw FileError(outputDir,
                            "part " + std::to_string(index) + " of " + std::to_string(first.part.count) +
                            " is missing in " + outputDir);
    }
    return parts;
}

}  // namespace

namespace {

// A name that an extraction gives its outputs: a file of the folder, with
// the extension of a data file.
bool IsOutputDataName(const std::string& name) {
    // The name comes out of a manifest, and the file it names will be replaced. Without a slash or
    // a leading dot it cannot lead out of the folder: "ch1.dat" passes, "../ch1.dat" and ".dat" do
    // not.
    if (name.find('/') != std::string::npos || name.empty() || name[0] == '.') return false;
    const std::string stem = std::filesystem::path(name).stem().string();
    return !stem.empty() && stem != "." && (std::filesystem::path(name).extension() == ".dat" || IsRecordingDataName(name));
}

}  // namespace

// Works in the order check, stage, copy, publish, delete. An exception before PublishAll returns
// leaves the part files and manifests where they are, so the join can be started again.
int JoinParts(const std::string& outputDir, bool writeMetadata, const std::string& summaryJson) {
    RecoverFolder(outputDir);
    std::vector<std::string> manifestPaths;
    const std::map<int64_t, PartManifest> parts = ReadManifests(outputDir, manifestPaths);
    // Part 1, as ReadManifests has made sure that it exists. What the parts have in common is read
    // from it, and `parts` must outlive the reference.
    const PartManifest& first = parts.begin()->second;
    const int64_t sampleBytes = engine::SampleTypeBytes(first.outputType);
    // A joined file is named as its part files are (by --name), but only
    // ever in this folder and as an output's data file; every part file is
    // checked before anything is written.
    std::vector<std::string> outputs, finals;
    for (size_t s = 0; s < first.signals.size(); ++s) {
        const PartSignal& channel = first.signals[s];
        // The output names are equal in all manifests by now, so whichever one is named in the
        // message holds the name at fault.
        if (!IsOutputDataName(channel.output))
            throw FileError(manifestPaths.front(),
                            "part manifest " + manifestPaths.front() + ": names the output '" + channel.output +
                             "', not the data file of a channel in this folder (NAME.dat or NAME.sigmf-data)");
        const std::string output = (std::filesystem::path(outputDir) / channel.output).string();
        // The sample at which the next part has to begin. Parts of 400, 350 and 250 samples must
        // start at 0, 400 and 750; a gap or an overlap stops the join. A part without samples
        // still needs its empty file.
        int64_t next = 0;
        for (const auto& [index, manifest] : parts) {
            const PartSignal& signal = manifest.signals[s];
            const std::string file = PartFileName(output, manifest.part);
            const int64_t size = SizeOf(file);
            if (size < 0) throw FileError(file, "part file " + file + ": missing");
            if (signal.firstSample != next)
                throw FileError(file, "part file " + file + ": starts at sample " + std::to_string(signal.firstSample) +
                                          " of its channel, but the parts before it end at " + std::to_string(next));
            if (size != signal.samples * sampleBytes)
                throw FileError(file,
                                "part file " + file + ": holds " + std::to_string(size) + " bytes, expected " +
                                std::to_string(signal.samples * sampleBytes) + " (" +
                                std::to_string(signal.samples) + " samples of " +
                                engine::SampleTypeName(first.outputType) + ")");
            next += signal.samples;
        }
        if (engine::FileIsHeld(output)) throw FileError(output, "output file " + output + ": held by another process");
        outputs.push_back(output);
        // The order of this list matters: each data file is followed directly by its metadata, and
        // the summary comes last. With metadata, channel 1 is found at staged[2] and staged[3],
        // and the summary is taken with back().
        finals.push_back(output);
        if (writeMetadata) finals.push_back(OutputMetadataPath(output));
    }
    if (SummaryToFile(summaryJson)) finals.push_back(summaryJson);
    // Nor may a joined file replace the capture or its metadata, should they
    // lie in this folder under a channel's name.
    std::vector<InputFile> inputs;
    // Device and inode recognise the capture and its metadata under another name or through a
    // link, which comparing paths would not.
    for (const auto& [device, inode] : first.inputFiles)
        inputs.push_back({first.capture, {static_cast<dev_t>(device), static_cast<ino_t>(inode)}});
    CheckOutputNames(finals, inputs);
    for (const std::string& name : finals) {
        // Inode numbers mean nothing on another machine or for a copy, so an existing file is also
        // compared by identity. The size is tested first, which saves reading files that cannot
        // match.
        CaptureIdentity existing;
        std::string ignored;
        if (SizeOf(name) == first.identity.bytes && IdentifyCapture(name, existing, ignored) &&
            existing == first.identity)
            throw FileError(name,
                            "output file " + name + " is the capture " + first.capture +
                            " (the same contents): it would be replaced; join in another folder");
    }
    const std::vector<std::unique_ptr<StagedFile>> staged = StageAll(finals);
    std::vector<StagedFile*> order;
    // Plain pointers for the calls that take the whole set; `staged` keeps ownership and has to
    // live until after PublishAll.
    for (const auto& file : staged) order.push_back(file.get());
    RemoveStaleTemporariesBeside(order, inputs);

    const auto wallStart = std::chrono::steady_clock::now();
    RunSummary summary;
    summary.command = "join";
    summary.hasCapture = true;
    summary.capture = first.capture;
    summary.sampleRate = first.sampleRate;
    summary.centre = first.centreFrequency;
    summary.samples = first.captureSamples;
    const size_t perSignal = writeMetadata ? 2 : 1;
    for (size_t s = 0; s < outputs.size(); ++s) {
        const PartSignal& signal = first.signals[s];
        StagedFile& data = *staged[s * perSignal];
        int64_t written = 0;
        std::string why;
        for (const auto& [index, manifest] : parts) {
            if (!CopyInto(PartFileName(outputs[s], manifest.part), data, written, why))
                throw RunError("output file " + outputs[s] + ": cannot be written (" + why + ")");
        }
        // Computed from the capture's length, not from what the parts claim. The checks above
        // prove that the parts join without gaps; this one notices when they stop before the end
        // of the channel.
        const int64_t expected = JoinedLength(signal, first.captureSamples, first.sampleRate);
        data.Expect(expected * sampleBytes);
        if (written != expected * sampleBytes)
            throw RunError(ShortOutputMessage(outputs[s], written / sampleBytes, expected));
        if (writeMetadata) {
            OutputMetadata metadata = DescribeOutput(first.capture, first.sampleRate, first.centreFrequency,
                                                     signal.frequency, signal.decimation, signal.output, first.carried,
                                                     signal.rate);
            metadata.datatype = engine::SampleTypeName(first.outputType);
            // Read back through the open descriptor because the file is not yet published under
            // its final name. It must come after the last part is copied and before the metadata
            // that holds the hash is written.
            if (!Sha512OfFile(data.descriptor(), metadata.sha512, why))
                throw RunError("output file " + outputs[s] + ": cannot be read back for its hash (" + why + ")");
            if (!staged[s * perSignal + 1]->WriteAll(OutputMetadataText(metadata), why))
                throw RunError("metadata " + staged[s * perSignal + 1]->finalPath() + ": cannot be written (" + why + ")");
        }
        SummaryOutput output;
        output.path = outputs[s];
        if (writeMetadata) output.metadata = staged[s * perSignal + 1]->finalPath();
        output.frequency = signal.frequency;
        // A channel's frequency is an offset from the centre: -250000 Hz at a centre of 100000000
        // Hz gives 99750000 Hz. Without a known centre the field stays unset.
        if (first.centreFrequency) output.absoluteFrequency = *first.centreFrequency + engine::HertzValue(signal.frequency);
        output.decimation = signal.decimation;
        output.rate = signal.rate;
        output.captureRate = first.sampleRate;
        output.samples = expected;
        output.type = first.outputType;
        summary.outputs.push_back(output);
    }
    // Taken before publishing, since the summary file holding this time is itself one of the
    // staged files. It covers copying, hashing and writing metadata, but not the checks before
    // them.
    summary.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const std::string summaryText = RunSummaryText(summary, 0, "");
    std::string why;
    if (SummaryToFile(summaryJson) && !staged.back()->WriteAll(summaryText, why))
        throw RunError("run summary " + summaryJson + ": cannot be written (" + why + ")");
    PublishAll(order);
    // Printed after publishing, so whoever reads the summary from standard output finds the files
    // it lists in place.
    if (SummaryToStandardOutput(summaryJson)) std::fputs(summaryText.c_str(), stdout);
    for (size_t s = 0; s < outputs.size(); ++s) {
        std::fprintf(ReportStream(summaryJson), "  %s  %lld samples from %lld parts\n", outputs[s].c_str(),
                     static_cast<long long>(JoinedLength(first.signals[s], first.captureSamples, first.sampleRate)),
                     static_cast<long long>(first.part.count));
    }
    // Only now that every joined file is in place do the parts go.
    std::error_code ignored;
    // A part that cannot be removed does not fail the join, as the joined files are already
    // complete. The manifests go last: if the process stops in between, those left make a later
    // join end with a missing part instead of a short file.
    for (const std::string& output : outputs) {
        for (const auto& [index, manifest] : parts) std::filesystem::remove(PartFileName(output, manifest.part), ignored);
    }
    for (const std::string& manifest : manifestPaths) std::filesystem::remove(manifest, ignored);
    return 0;
}

}  // namespace tessaleon::files
