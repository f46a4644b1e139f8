/*
 * Reads the SigMF metadata of a capture and writes that of the channels cut from it. LocateCapture
 * pairs a data file with its metadata, and DecodeCaptureMetadata checks the document and keeps the
 * fields and annotations that outputs inherit. DescribeOutput then moves those annotations to a
 * channel's band and sample rate, and OutputMetadataText renders the result. CarryFromCapture is
 * the filter that the later steps lean on: they read annotation starts and counts, and the carried
 * description, without checking their types again. Reading functions report a failure through
 * their error string and a false result.
 */
#include "sigmf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "json_file.h"
#include "version.h"

namespace tessaleon::files {

namespace {

// The length is compared first because the subtraction is unsigned and would wrap for a text
// shorter than the suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const std::string kDataSuffix = ".sigmf-data";
const std::string kMetaSuffix = ".sigmf-meta";

}  // namespace

// A known data suffix is replaced, any other name is extended: "a.dat" and "a.sigmf-data" both
// give "a.sigmf-meta", while "a.bin" gives "a.bin.sigmf-meta".
std::string OutputMetadataPath(const std::string& dataPath) {
    for (const std::string& suffix : {std::string(".dat"), kDataSuffix}) {
        if (EndsWith(dataPath, suffix)) return dataPath.substr(0, dataPath.size() - suffix.size()) + kMetaSuffix;
    }
    return dataPath + kMetaSuffix;
}

// "a.sigmf-meta" gives "a.detected.sigmf-meta", so the detections get a file of their own beside
// the metadata they extend.
std::string DetectionMetadataPath(const std::string& metadataPath) {
    const std::string stem =
        EndsWith(metadataPath, kMetaSuffix) ? metadataPath.substr(0, metadataPath.size() - kMetaSuffix.size()) : metadataPath;
    return stem + ".detected" + kMetaSuffix;
}

// Changes the document in place: it points it at the data file, appends the new annotations and
// sorts the whole list by start. Both refusals come before the dataset or any annotation is
// touched.
bool AnnotatedMetadata(nlohmann::json& document, const std::string& dataFileName,
                       const std::vector<SigmfAnnotation>& added, std::string& error) {
    if (!document.is_object() || !document.contains("global") || !document["global"].is_object()) {
        error = "it has no global object";
        return false;
    }
    // Indexing creates a null member when the document has no annotations, so a missing list and
    // an explicit null both become an empty array in the next step.
    nlohmann::json& annotations = document["annotations"];
    if (annotations.is_null()) annotations = nlohmann::json::array();
    if (!annotations.is_array()) {
        error = "its annotations are not an array";
        return false;
    }
    // LocateCapture follows this field from the metadata to its data, so the document can be saved
    // under a name that does not match the data file's.
    document["global"]["core:dataset"] = dataFileName;
    for (const SigmfAnnotation& annotation : added) {
        nlohmann::json entry = {{"core:sample_start", annotation.sampleStart},
                                {"core:sample_count", annotation.sampleCount},
                                {"core:freq_lower_edge", annotation.lowerEdge},
                                {"core:freq_upper_edge", annotation.upperEdge},
                                {"core:label", annotation.label}};
        if (!annotation.comment.empty()) entry["core:comment"] = annotation.comment;
        annotations.push_back(std::move(entry));
    }
    // An entry that is no object, or has no numeric start, sorts as if it began at sample 0 and is
    // kept.
    const auto start = [](const nlohmann::json& entry) {
        const auto found = entry.is_object() ? entry.find("core:sample_start") : entry.end();
        return found != entry.end() && found->is_number() ? found->get<double>() : 0.0;
    };
    // Stable, so that annotations with equal starts keep their order: those already in the
    // document come before the added ones.
    std::stable_sort(annotations.begin(), annotations.end(),
                     [&](const nlohmann::json& a, const nlohmann::json& b) { return start(a) < start(b); });
    return true;
}

bool IsRecordingDataName(const std::string& dataPath) { return EndsWith(dataPath, kDataSuffix); }

namespace {

// The core:dataset that `meta` names, if it names one: a file beside it (a
// non-conforming dataset, as the tool's own outputs are). Empty otherwise.
std::string DatasetOf(const std::string& meta, std::string& error) {
    nlohmann::json json;
    std::string unreadable;
    // The reading error stays in a local string and the caller's is left alone, so here an
    // unreadable file looks the same as one that names no dataset.
    if (!ReadJsonFile(meta, json, unreadable) || !json.is_object()) return "";  // said when the metadata is read
    const auto global = json.find("global");
    if (global == json.end() || !global->is_object()) return "";
    const auto dataset = global->find("core:dataset");
    if (dataset == global->end()) return "";
    // A core:dataset that is not a string becomes empty here and is then refused along with the
    // bad names. LocateCapture joins the name to the metadata's folder, so a name such as
    // "sub/x.dat" or ".." would lead elsewhere.
    const std::string name = dataset->is_string() ? dataset->get<std::string>() : "";
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = "core:dataset is not the name of a file beside the metadata";
        return "";
    }
    return name;
}

}  // namespace

// Accepts the metadata's path, a Recording's data path or a plain data file. The data path is
// filled in by the rule for each suffix and is not checked for existence here.
CaptureFiles LocateCapture(const std::string& argument) {
    CaptureFiles files{argument, "", ""};
    const std::filesystem::path folder = std::filesystem::path(argument).parent_path();
    if (EndsWith(argument, kMetaSuffix)) {
        files.metadata = argument;
        // A bad dataset name sets files.error, yet files.data still gets the conventional name
        // below, so the caller has to look at the error before using the data path.
        const std::string dataset = DatasetOf(argument, files.error);
        // For "d/rec.sigmf-meta", a dataset "x.dat" gives "d/x.dat"; without one the data is
        // "d/rec.sigmf-data".
        files.data = dataset.empty() ? argument.substr(0, argument.size() - kMetaSuffix.size()) + kDataSuffix
                                     : (folder / dataset).string();
    } else if (EndsWith(argument, kDataSuffix)) {
        const std::string meta = argument.substr(0, argument.size() - kDataSuffix.size()) + kMetaSuffix;
        std::error_code ignored;
        // With an error code the check does not throw: a path that cannot be examined counts as
        // having no metadata, and files.metadata stays empty.
        if (std::filesystem::exists(meta, ignored)) files.metadata = meta;
    } else {
        // A data file of this tool's, with the metadata it wrote beside it.
        const std::string meta = OutputMetadataPath(argument);
        std::error_code ignored;
        std::string error;
        // The metadata has to name this very file in its core:dataset. Otherwise a Recording's
        // "a.sigmf-meta" that happens to lie beside an unrelated "a.dat" would lend it a wrong
        // type and rate.
        if (meta != argument && std::filesystem::is_regular_file(meta, ignored) &&
            DatasetOf(meta, error) == std::filesystem::path(argument).filename().string())
            files.metadata = meta;
    }
    return files;
}

bool ReadCaptureMetadata(const std::string& path, CaptureMetadata& metadata, std::string& error) {
    nlohmann::json json;
    return ReadJsonFile(path, json, error) && DecodeCaptureMetadata(json, metadata, error);
}

namespace {

// A count of bytes: a whole number from 0; false when `value` is none.
bool ByteCount(const nlohmann::json& value, int64_t& bytes) {
    // 4096 passes, while 4096.0 is a floating number and is refused. An unsigned value past the
    // signed 64-bit range turns negative in the conversion and is refused too.
    if (!value.is_number_integer() || value.get<int64_t>() < 0) return false;
    bytes = value.get<int64_t>();
    return true;
}

// Whole hertz, for a message (any double, however large).
std::string WholeHertz(double hertz) {
    char text[48];
    // The text is cut at 47 characters, so an enormous value loses its last digits and the unit
    // instead of overrunning the buffer.
    std::snprintf(text, sizeof text, "%.0f Hz", hertz);
    return text;
}

// Later capture segments tuned elsewhere than the first: one warning for all.
std::string OtherCentres(const nlohmann::json& captures, double first) {
    int64_t segments = 0;
    std::string example;
    for (size_t k = 1; k < captures.size(); ++k) {
        const auto frequency = captures[k].find("core:frequency");
        // Segments without a numeric frequency are passed over, and the comparison is exact, so
        // the smallest difference counts as another centre.
        if (frequency == captures[k].end() || !frequency->is_number() || frequency->get<double>() == first) continue;
        // Only the first differing segment is described; later ones just raise the count. With
        // centres of 100, 100 and 105 Hz the warning counts one segment and names segment 2,
        // numbered from 0.
        if (segments++ == 0) {
            const auto start = captures[k].find("core:sample_start");
            example = "segment " + std::to_string(k) +
                      (start != captures[k].end() && start->is_number_unsigned()
                           ? " (from sample " + std::to_string(start->get<uint64_t>()) + ")"
                           : "") +
                      " at " + WholeHertz(frequency->get<double>());
        }
    }
    if (segments == 0) return "";
    return "warning: " + std::to_string(segments) + " later capture segment" + (segments == 1 ? " is" : "s are") +
           " centred elsewhere than the first (" + example + "); every frequency is taken from the first, " +
           WholeHertz(first);
}

// These fields stay true of a channel cut from the capture. Its data type, sample rate, dataset
// and hash do not, and OutputMetadataText writes the output's own.
const char* const kCarriedFields[] = {"core:author", "core:hw", "core:recorder", "core:license", "core:description"};

// The global fields and annotations that every output keeps; an annotation
// without a whole core:sample_start cannot be placed in them, and is said.
void CarryFromCapture(const nlohmann::json& json, CaptureMetadata& metadata) {
    // The document must have a "global" member, since indexing a constant JSON object does not
    // create one. Both callers see to that before the call.
    const auto& global = json["global"];
    for (const char* field : kCarriedFields) {
        const auto value = global.find(field);
        // Values that are not strings are dropped without a warning. DescribeOutput relies on this
        // when it reads core:description back as a string.
        if (value != global.end() && value->is_string()) metadata.carried.global[field] = *value;
    }
    const auto annotations = json.find("annotations");
    if (annotations == json.end() || !annotations->is_array()) return;
    int64_t unplaced = 0;
    for (const auto& annotation : *annotations) {
        // A parsed number is unsigned only when written as a whole number from 0 up, so -5 and
        // 12.0 both fail. The count may be missing, but one that is present must pass the same
        // test. AnnotationsInChannel reads both as unsigned 64-bit values on the strength of this.
        const bool placed = annotation.is_object() && annotation.contains("core:sample_start") &&
                            annotation["core:sample_start"].is_number_unsigned() &&
                            (!annotation.contains("core:sample_count") || annotation["core:sample_count"].is_number_unsigned());
        if (placed) metadata.carried.annotations.push_back(annotation);
        unplaced += placed ? 0 : 1;
    }
    if (unplaced > 0)
        metadata.warnings.push_back("warning: " + std::to_string(unplaced) + " of the capture's annotations " +
                                    (unplaced == 1 ? "has" : "have") +
                                    " no whole core:sample_start and core:sample_count; the outputs leave " +
                                    (unplaced == 1 ? "it" : "them") + " out");
}

// The edge of an annotation's band, or `otherwise` when it has none.
double Edge(const nlohmann::json& annotation, const char* field, double otherwise) {
    const auto edge = annotation.find(field);
    // An edge that is present but not a number is treated like a missing one.
    return edge != annotation.end() && edge->is_number() ? edge->get<double>() : otherwise;
}

// Capture sample `sample`'s place among the samples of an output at `rate`,
// sample rate / fs of them per capture sample: floor (or, `up`, ceil) of
// sample rate / fs, exactly while the product fits 128 bits.
uint64_t PlaceAtRate(unsigned __int128 sample, engine::SampleRate sampleRate, engine::SampleRate rate, bool up) {
    using Wide = unsigned __int128;
    // rate / fs = (c / d) / (a / b) = c b / (d a).
    const Wide num = Wide(rate.numerator) * Wide(sampleRate.denominator);
    const Wide den = Wide(rate.denominator) * Wide(sampleRate.numerator);
    Wide product = 0;
    // Adding den - 1 before the division turns its rounding down into rounding up. From 1000000 to
    // 48000 samples per second, sample 1000001 gives 48000048000 / 1000000, that is 48000.048:
    // place 48000 rounded down and 48001 rounded up.
    if (!__builtin_mul_overflow(sample, num, &product)) return static_cast<uint64_t>((product + (up ? den - 1 : 0)) / den);
    // Reached only when sample times num passes 128 bits. The place is then as precise as long
    // double allows and may be off from the exact one.
    const long double place = static_cast<long double>(sample) * static_cast<long double>(num) / static_cast<long double>(den);
    return static_cast<uint64_t>(up ? std::ceil(place) : std::floor(place));
}

// The capture's annotations in the channel whose band is low..high Hz, of
// `decimation` or, when its numerator is set, at `rate`: start and count at
// the channel's rate, the first output sample at or before the start
// (start/D, rounded down) to the first at or after the end
// ((start + count)/D, rounded up), to cover every sample they covered.
nlohmann::json AnnotationsInChannel(const nlohmann::json& annotations, double low, double high, int32_t decimation,
                                    engine::SampleRate sampleRate, engine::SampleRate rate) {
    nlohmann::json kept = nlohmann::json::array();
    const uint64_t factor = static_cast<uint64_t>(decimation);
    // Taken by value, because the start and count are rewritten for this channel while the carried
    // list has to serve the other channels unchanged.
    for (nlohmann::json annotation : annotations) {
        // A missing edge counts as infinitely far away, so an annotation without edges goes into
        // every channel.
        const double lower = Edge(annotation, "core:freq_lower_edge", -HUGE_VAL);
        const double upper = Edge(annotation, "core:freq_upper_edge", HUGE_VAL);
        // The bands must overlap, not merely touch: for a channel of 90..110 Hz an annotation of
        // 110..120 is dropped, while one of zero width at 100 is kept.
        if (!(lower < high && upper > low)) continue;
        const uint64_t start = annotation["core:sample_start"].get<uint64_t>();
        const bool counted = annotation.contains("core:sample_count");
        const uint64_t count = counted ? annotation["core:sample_count"].get<uint64_t>() : 0;
        // A rate of its own takes precedence over the decimation. The count is the rounded-up end
        // less the rounded-down start, so rounding does not uncover a sample at either side.
        if (rate.numerator > 0) {
            const uint64_t first = PlaceAtRate(start, sampleRate, rate, false);
            annotation["core:sample_start"] = first;
            if (counted)
                annotation["core:sample_count"] =
                    PlaceAtRate(static_cast<unsigned __int128>(start) + count, sampleRate, rate, true) - first;
        } else {
            // With a factor of 50, start 149 and count 2 give start 2 and count 0 + (49 + 2 + 49)
            // / 50 = 2. Output samples 2 and 3 thus cover capture samples 149 and 150, which lie
            // on both sides of a boundary.
            annotation["core:sample_start"] = start / factor;
            // ⌈(start % D + count)/D⌉, in parts that cannot pass 2^64 as start + count can.
            if (counted) annotation["core:sample_count"] = count / factor + (start % factor + count % factor + factor - 1) / factor;
        }
        // The frequency edges stay as the capture gave them, even where they reach beyond the
        // channel's band.
        kept.push_back(annotation);
    }
    return kept;
}

}  // namespace

// CarriedMetadataOfJson reads this form back. A capture without a time gets no datetime key rather
// than a null one.
nlohmann::json CarriedMetadataJson(const CarriedMetadata& carried) {
    nlohmann::json json = {{"global", carried.global}, {"annotations", carried.annotations}};
    if (carried.datetime) json["datetime"] = *carried.datetime;
    return json;
}

CarriedMetadata CarriedMetadataOfJson(const nlohmann::json& json) {
    CarriedMetadata carried;
    // Anything but an object gives empty carried metadata and no error.
    if (!json.is_object()) return carried;
    CaptureMetadata metadata;
    // Sending the stored fields through the capture's own filter gives them the same guarantees as
    // freshly read ones. Warnings about dropped annotations end with the local metadata and are
    // not passed on.
    CarryFromCapture({{"global", json.value("global", nlohmann::json::object())},
                      {"annotations", json.value("annotations", nlohmann::json::array())}},
                     metadata);
    carried = metadata.carried;
    const auto datetime = json.find("datetime");
    if (datetime != json.end() && datetime->is_string()) carried.datetime = datetime->get<std::string>();
    return carried;
}

bool ParseSampleTypeName(const std::string& name, SampleType& type, std::string& error) {
    // SigMF's grammar: c or r, then f64 f32 f16 i32 i16 u32 u16 i8 u8, then
    // _le or _be, which 8-bit types may leave out.
    const bool ordered = name.size() > 3 && (name.compare(name.size() - 3, 3, "_le") == 0 ||
                                              name.compare(name.size() - 3, 3, "_be") == 0);
    // Strips the leading letter and any byte order: "ci16_le" leaves "i16" and "cu8" leaves "u8".
    // A name counts as ordered only from four characters on, so the length cannot wrap; "c_le"
    // leaves an empty width, which is refused below.
    const std::string width = name.size() > 1 ? name.substr(1, name.size() - 1 - (ordered ? 3 : 0)) : "";
    const bool narrow = width == "i8" || width == "u8";
    const bool wide = width == "f64" || width == "f32" || width == "f16" || width == "i32" || width == "i16" ||
                      width == "u32" || width == "u16";
    if (name.empty() || (name[0] != 'c' && name[0] != 'r') || !(narrow || (wide && ordered))) {
        error = "\"" + name + "\" is not a SigMF data type (such as ci16_le or cf32_le)";
        return false;
    }
    // Tested after the grammar, so a well-formed real type gets this message and its complex
    // counterpart, and a misspelt one gets the message above.
    if (name[0] == 'r') {
        error = "\"" + name + "\" holds real samples, while I/Q needs a complex type (such as c" + name.substr(1) + ")";
        return false;
    }
    // Byte order means nothing for 8-bit samples, so "ci8_le" is looked up as "ci8". A name may be
    // good SigMF and still be unknown to the engine, hence the separate message.
    const auto named = SampleTypeNamed(narrow ? name.substr(0, 3) : name);
    if (!named) {
        error = "\"" + name + "\" is a type the engine does not read; it reads " + SampleTypeNames();
        return false;
    }
    type = *named;
    return true;
}

std::string SampleTypeNames() {
    // Written out by hand for the error message: a type added to the engine has to be added here
    // as well, or the message will not mention it.
    const SampleType all[] = {SampleType::Ci16Le, SampleType::Ci16Be, SampleType::Ci8,    SampleType::Cu8,
                              SampleType::Cu16Le, SampleType::Ci32Le, SampleType::Cf32Le, SampleType::Cf32Be,
                              SampleType::Cf64Le};
    std::string names;
    for (const SampleType type : all) names += std::string(names.empty() ? "" : ", ") + SampleTypeName(type);
    return names;
}

std::optional<SampleType> OutputTypeNamed(const std::string& name) {
    const auto type = SampleTypeNamed(name);
    // An empty optional is unequal to both types, so an unknown name is refused by the same test
    // as a type that can only be read.
    if (type != SampleType::Ci16Le && type != SampleType::Cf32Le) return std::nullopt;
    return type;
}

// Stops at the first fault with its reason in the error. The metadata is filled in along the way,
// so after a false result it may be partly set and should not be used.
bool DecodeCaptureMetadata(const nlohmann::json& json, CaptureMetadata& metadata, std::string& error) {
    if (!json.is_object() || !json.contains("global") || !json["global"].is_object()) {
        error = "is not SigMF metadata (no \"global\" object)";
        return false;
    }
    const auto& global = json["global"];
    const auto datatype = global.find("core:datatype");
    if (datatype == global.end() || !datatype->is_string()) {
        error = "has no core:datatype";
        return false;
    }
    std::string why;
    if (!ParseSampleTypeName(datatype->get<std::string>(), metadata.type, why)) {
        error = "core:datatype " + why;
        return false;
    }
    const auto channels = global.find("core:num_channels");
    // A missing field means one channel. JSON numbers compare by value, so 1.0 passes as well,
    // while the string "1" is refused.
    if (channels != global.end() && *channels != 1) {
        error = "core:num_channels " + channels->dump() +
                ": the channels' samples are interleaved, and only a recording of one is read";
        return false;
    }
    const auto rate = global.find("core:sample_rate");
    // A missing rate is no error here and leaves metadata.sampleRate as it was; only a value that
    // is not a number is refused.
    if (rate != global.end()) {
        if (!rate->is_number()) {
            error = "has a core:sample_rate that is not a number";
            return false;
        }
        metadata.sampleRate = rate->get<double>();
    }
    const auto trailing = global.find("core:trailing_bytes");
    if (trailing != global.end() && !ByteCount(*trailing, metadata.trailingBytes)) {
        error = "has a core:trailing_bytes that is not a whole number of bytes";
        return false;
    }
    // Done before the captures are looked at, because a document without a captures array returns
    // successfully just below and should still pass on its fields and annotations.
    CarryFromCapture(json, metadata);
    const auto captures = json.find("captures");
    if (captures == json.end() || !captures->is_array()) return true;
    for (size_t k = 0; k < captures->size(); ++k) {
        const auto& segment = (*captures)[k];
        if (!segment.is_object()) continue;
        const auto header = segment.find("core:header_bytes");
        // Starts at 0 for each segment, so one without core:header_bytes counts as having no
        // header.
        int64_t bytes = 0;
        if (header != segment.end() && !ByteCount(*header, bytes)) {
            error = "captures[" + std::to_string(k) + "] has a core:header_bytes that is not a whole number of bytes";
            return false;
        }
        // Only a header before the first segment can be skipped as one leading block. A later
        // segment may state 0 bytes, but a positive count means foreign bytes in the midst of the
        // samples.
        if (k == 0) {
            metadata.headerBytes = bytes;
        } else if (bytes > 0) {
            error = "captures[" + std::to_string(k) +
                    "] has core:header_bytes: headers between capture segments are not supported";
            return false;
        }
    }
    if (!captures->empty() && (*captures)[0].is_object()) {
        const auto datetime = (*captures)[0].find("core:datetime");
        // A time that is not a string is left out silently, unlike a malformed frequency, which
        // fails the whole document below.
        if (datetime != (*captures)[0].end() && datetime->is_string()) metadata.carried.datetime = datetime->get<std::string>();
        const auto frequency = (*captures)[0].find("core:frequency");
        if (frequency != (*captures)[0].end() && !frequency->is_number()) {
            error = "captures[0] has a core:frequency that is not a number";
            return false;
        }
        // Without a frequency the centre stays unset, and later segments are not compared with it.
        if (frequency != (*captures)[0].end()) {
            metadata.centreFrequency = frequency->get<double>();
            const std::string warning = OtherCentres(*captures, *metadata.centreFrequency);
            if (!warning.empty()) metadata.warnings.push_back(warning);
        }
    }
    return true;
}

OutputMetadata DescribeOutput(const std::string& capture, engine::SampleRate sampleRate, std::optional<double> centreFrequency,
                              engine::Hertz frequency, int32_t decimation, const std::string& dataFileName,
                              const CarriedMetadata& carried, engine::SampleRate rate) {
    OutputMetadata metadata;
    metadata.dataFileName = dataFileName;
    // Written with the digits that read back as the same double, which the
    // tool takes back to num / (D den) whenever that fraction's denominator
    // is within the bound.
    metadata.sampleRate = engine::RateInHertz(sampleRate, decimation);
    // Stays unset when the capture's centre is unknown, so that an offset is not passed off as a
    // radio frequency.
    if (centreFrequency) metadata.centreFrequency = *centreFrequency + engine::HertzValue(frequency);
    metadata.description = "Channel at " + engine::HertzText(frequency) + " Hz from the centre of " +
                           std::filesystem::path(capture).filename().string() + ", decimated by " +
                           std::to_string(decimation);
    if (rate.numerator > 0) {
        metadata.sampleRate = engine::RateInHertz(rate);
        metadata.description = "Channel at " + engine::HertzText(frequency) + " Hz from the centre of " +
                               std::filesystem::path(capture).filename().string() + ", at " +
                               engine::RateDigits(rate) + " Hz";
    }
    metadata.global = carried.global;
    // The capture's description goes first and the channel's own on the next line. This joining is
    // needed because OutputMetadataText overwrites the carried core:description.
    const auto description = carried.global.find("core:description");
    if (description != carried.global.end())
        metadata.description = description->get<std::string>() + "\n" + metadata.description;
    metadata.datetime = carried.datetime;
    // Without the capture's centre its annotations' frequencies are taken as offsets.
    const double centre = centreFrequency.value_or(0) + engine::HertzValue(frequency);
    // The band is half the output's rate to each side, so the final rate must be settled by now. A
    // capture centred on 100000000 Hz with a channel at +200000 Hz and 48000 samples per second
    // gives 100176000..100224000 Hz.
    metadata.annotations = AnnotationsInChannel(carried.annotations, centre - metadata.sampleRate / 2,
                                                centre + metadata.sampleRate / 2, decimation, sampleRate, rate);
    return metadata;
}

std::string OutputMetadataText(const OutputMetadata& metadata) {
    nlohmann::json capture = {{"core:sample_start", 0}};
    if (metadata.centreFrequency) capture["core:frequency"] = *metadata.centreFrequency;
    // Output sample 0 is capture sample 0: the capture's time is the output's.
    if (metadata.datetime) capture["core:datetime"] = *metadata.datetime;
    // The order of the updates sets the precedence: the tool's name is only a default that a
    // carried core:recorder replaces, and the output's own fields go in last so that nothing
    // carried can override them.
    nlohmann::json global = {{"core:recorder", std::string("tessaleon ") + kVersion}};
    global.update(metadata.global);
    global.update({{"core:datatype", metadata.datatype},
                   {"core:sample_rate", metadata.sampleRate},
                   {"core:version", "1.2.0"},
                   {"core:description", metadata.description}});
    nlohmann::json json = {{"global", global},
                           {"captures", nlohmann::json::array({capture})},
                           {"annotations", metadata.annotations}};
    // A Recording's data file is found by its name alone.
    if (!IsRecordingDataName(metadata.dataFileName)) json["global"]["core:dataset"] = metadata.dataFileName;
    // An empty hash means none was given, and the field is left out rather than written empty.
    if (!metadata.sha512.empty()) json["global"]["core:sha512"] = metadata.sha512;
    return JsonText(json);
}

}  // namespace tessaleon::files
