// The Python module: numpy arrays in and out of the engine, and the tool's
// extraction for files.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <complex>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include "capture_format.h"
#include "capture_plan.h"
#include "engine/engine.h"
#include "extract.h"
#include "frequency.h"
#include "sigmf.h"
#include "tool_error.h"
#include "version.h"
#include "wisdom.h"

namespace py = pybind11;
using tessaleon::ComplexFloat;
using tessaleon::ComplexInt16;
namespace engine = tessaleon::engine;
namespace files = tessaleon::files;

namespace {

// ---- Arguments ------------------------------------------------------------

// A real number that is neither a Python float nor an int (numpy's float32,
// fractions.Fraction) as the float it stands for; anything else as given.
py::object FloatIfReal(py::handle value) {
    if (PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) || py::isinstance<py::str>(value) ||
        !py::isinstance(value, py::module_::import("numbers").attr("Real")))
        return py::reinterpret_borrow<py::object>(value);
    return py::float_(py::reinterpret_borrow<py::object>(value));
}

int64_t WholeNumber(py::handle given, const std::string& what) {
    const py::object value = FloatIfReal(given);
    if (PyFloat_Check(value.ptr())) {
        const double number = PyFloat_AsDouble(value.ptr());
        if (number != std::floor(number) || std::fabs(number) > 9e18)
            throw py::value_error(what + " " + py::str(value).cast<std::string>() + ": not a whole number");
        return static_cast<int64_t>(number);
    }
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        throw py::value_error(what + " " + py::str(value).cast<std::string>() + ": not a whole number");
    // An int past 64 bits is refused as any other bad number, not as a failed cast.
    const auto index = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0)
        throw py::value_error(what + " " + py::str(value).cast<std::string>() + ": not a whole number");
    return number;
}

// Whole hertz as an int, a float such as 25e6 / 12 or text as the tool's
// --rate takes it, as the engine's fraction (6250000/3).
engine::SampleRate SampleRate(py::handle given) {
    const py::object rate = FloatIfReal(given);
    const std::string text = py::str(rate).cast<std::string>();
    engine::SampleRate fraction;
    std::string why;
    const bool isFloat = PyFloat_Check(rate.ptr());
    if (isFloat || py::isinstance<py::str>(rate)) {
        const bool read = isFloat ? engine::SampleRateFromDouble(PyFloat_AsDouble(rate.ptr()), fraction, why)
                                  : engine::SampleRateFromDecimal(text, fraction, why);
        if (!read) throw py::value_error("sample rate " + text + ": " + why);
        return fraction;
    }
    const int64_t hertz = WholeNumber(rate, "sample rate");
    if (hertz <= 0) throw py::value_error("sample rate " + text + ": not a positive number of hertz");
    return hertz;
}

// A frequency as an int, a float (as its shortest decimal) or text as the
// tool takes it ("433.92M", "1e6", "1000000.5"): the engine's exact fraction.
engine::Hertz Hertz(py::handle given, const std::string& what) {
    const py::object value = FloatIfReal(given);
    engine::Hertz hertz;
    std::string why;
    if (PyFloat_Check(value.ptr())) {
        if (!engine::HertzFromDouble(PyFloat_AsDouble(value.ptr()), hertz, why))
            throw py::value_error(what + " " + py::str(value).cast<std::string>() + ": " + why);
        return hertz;
    }
    if (!py::isinstance<py::str>(value)) return WholeNumber(value, what);
    const auto parsed = files::ParseHertz(value.cast<std::string>(), why);
    if (!parsed) throw py::value_error(what + " '" + value.cast<std::string>() + "': " + why);
    return *parsed;
}

// The capture's centre for @FREQ channels: None, or a frequency as Hertz takes it.
std::optional<double> Centre(py::handle given) {
    if (given.is_none()) return std::nullopt;
    const py::object centre = FloatIfReal(given);
    if (PyFloat_Check(centre.ptr())) {
        const double hertz = PyFloat_AsDouble(centre.ptr());
        if (!std::isfinite(hertz)) throw py::value_error("center " + py::str(centre).cast<std::string>() + ": not a finite number");
        return hertz;
    }
    return engine::HertzValue(Hertz(centre, "center"));
}

struct Channel {
    engine::Hertz frequency;
    int32_t decimation = 0;
    engine::SampleRate rate;  // numerator 0: rate / decimation
};

// The items of a list of channels, each an (offset_hz, decimation) pair or
// the tool's FREQ:DECIM text. Each is held: a generator's or a 2-D array's
// items live only as long as someone refers to them.
std::vector<py::object> ChannelItems(py::handle list) {
    if (py::isinstance<py::str>(list) || !py::hasattr(list, "__iter__"))
        throw py::value_error("channels " + py::repr(list).cast<std::string>() +
                              ": not a list of (offset_hz, decimation) pairs or FREQ:DECIM texts");
    std::vector<py::object> items;
    for (py::handle item : py::iter(list)) {
        const bool pair = !py::isinstance<py::str>(item) && py::isinstance<py::sequence>(item) && py::len(item) == 2;
        if (!pair && !py::isinstance<py::str>(item))
            throw py::value_error("signal " + py::repr(item).cast<std::string>() +
                                  ": not a pair (offset_hz, decimation) nor FREQ:DECIM");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return items;
}

// The tool's FREQ:DECIM for a pair, so that both forms go through one parser.
std::string SignalText(py::handle item) {
    if (py::isinstance<py::str>(item)) return item.cast<std::string>();
    const std::string text = py::repr(item).cast<std::string>();
    const auto pair = py::reinterpret_borrow<py::sequence>(item);
    const std::string offset = engine::HertzText(Hertz(pair[0], "signal " + text + ": offset")) + ":";
    // (offset, "48k"): an output rate, with its unit as on the command line.
    if (py::isinstance<py::str>(pair[1])) return offset + pair[1].cast<std::string>();
    return offset + std::to_string(WholeNumber(pair[1], "signal " + text + ": decimation"));
}

// The block order, 16 to 23, as the tool's --block-order takes it.
int32_t BlockOrder(py::handle value) {
    const int64_t order = WholeNumber(value, "block_order");
    if (!engine::IsSupportedBlockOrder(order))
        throw py::value_error("block_order " + std::to_string(order) + ": expected a number from " +
                              std::to_string(engine::kMinBlockOrder) + " to " + std::to_string(engine::kMaxBlockOrder));
    return static_cast<int32_t>(order);
}

// Channels checked and resolved as the tool checks and resolves its signals.
std::vector<Channel> Channels(py::handle list, engine::SampleRate rate, std::optional<double> centre,
                              int32_t blockOrder) {
    files::CaptureRequest request;
    request.blockOrder = blockOrder;
    for (py::handle item : ChannelItems(list)) request.signals.push_back(SignalText(item));
    if (request.signals.empty())
        throw py::value_error("no signal given (offset_hz, decimation), for example (1000000, 64)");
    std::vector<Channel> channels;
    try {
        for (const files::PlannedSignal& signal : files::ResolveSignals(request, rate, centre))
            channels.push_back({signal.frequency, signal.decimation, signal.rate});
    } catch (const files::InputError& error) {
        throw py::value_error(error.what());
    }
    return channels;
}

// What a channel's samples come out as: int16 pairs, complex64 in the units
// of the 16-bit format, or complex64 on the scale of 1 (the tool's cf32_le).
enum class OutputForm { Pairs, Floats, UnitFloats };

bool IsFloats(OutputForm form) { return form != OutputForm::Pairs; }

// One of the tool's output types, by name.
engine::SampleType OutputType(const std::string& name) {
    const auto type = files::OutputTypeNamed(name);
    if (!type) throw py::value_error("output_type '" + name + "': expected ci16_le or cf32_le");
    return *type;
}

// True for samples on the scale of 1 (numpy's floats).
bool IsFloatType(engine::SampleType type) {
    return type == engine::SampleType::Cf32Le || type == engine::SampleType::Cf32Be ||
           type == engine::SampleType::Cf64Le;
}

// The complex64 a dtype of None gives: on the scale of 1 for numpy's floats
// and for 8-bit samples, whose own units no float would be in; int16's own
// units, the 16-bit format's, for int16.
bool UnitScaleByDefault(engine::SampleType type) {
    return IsFloatType(type) || type == engine::SampleType::Ci8 || type == engine::SampleType::Cu8;
}

// From dtype or the tool's output type, not both; with neither, complex64 on
// the scale UnitScaleByDefault gives the samples' type.
OutputForm OutputFormOf(py::handle dtype, py::handle outputType, bool unitIn) {
    const OutputForm complexForm = unitIn ? OutputForm::UnitFloats : OutputForm::Floats;
    if (!outputType.is_none()) {
        if (!dtype.is_none()) throw py::value_error("give dtype or output_type, not both");
        const engine::SampleType type = OutputType(py::str(outputType).cast<std::string>());
        return type == engine::SampleType::Cf32Le ? OutputForm::UnitFloats : OutputForm::Pairs;
    }
    if (dtype.is_none()) return complexForm;
    py::dtype type;
    try {
        type = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    } catch (const py::error_already_set&) {
        throw py::value_error("dtype " + py::repr(dtype).cast<std::string>() + ": not a numpy dtype");
    }
    const std::string name = py::str(py::handle(type)).cast<std::string>();
    // The outputs come in this machine's byte order: the other is refused, not ignored.
    if (type.byteorder() == (std::endian::native == std::endian::little ? '>' : '<'))
        throw py::value_error("dtype " + name +
                              ": the outputs are in this machine's byte order (give complex64 or int16, then "
                              ".byteswap() or .astype() them)");
    if (type.kind() == 'c' && type.itemsize() == 8) return complexForm;
    if (type.kind() == 'i' && type.itemsize() == 2) return OutputForm::Pairs;
    throw py::value_error("dtype " + name + ": the output is complex64 or int16");
}

// `count` samples to `into`, divided by 32768 for the scale of 1 (exact).
void CopyFloats(OutputForm form, const ComplexFloat* samples, int64_t count, ComplexFloat* into) {
    if (count <= 0) return;  // an empty vector's data may be null, which memcpy may not be given
    if (form != OutputForm::UnitFloats) {
        std::memcpy(into, samples, static_cast<size_t>(count) * sizeof(ComplexFloat));
        return;
    }
    for (int64_t k = 0; k < count; ++k) into[k] = {samples[k].re / 32768.0f, samples[k].im / 32768.0f};
}

// ---- Samples in -------------------------------------------------------------

// A capture in memory, read as the tool reads a raw capture of `type`:
// complex64 and complex128 values on the scale of 1 (cf32, cf64), or integer
// I/Q pairs, shape (n, 2) or interleaved (2n,): int16 (ci16), int8 (ci8) or
// uint8 (cu8).
struct Samples {
    py::array array;  // C-contiguous; kept alive while the engine reads
    engine::SampleType type = engine::SampleType::Ci16Le;
    int64_t count = 0;
};

// The sample type of a numpy dtype, when it is one the engine reads.
std::optional<engine::SampleType> SampleTypeOf(const py::dtype& type) {
    const bool native = type.attr("isnative").cast<bool>();
    const bool little = native ? py::module_::import("sys").attr("byteorder").cast<std::string>() == "little"
                               : type.attr("byteorder").cast<std::string>() == "<";
    using engine::SampleType;
    if (type.kind() == 'c' && type.itemsize() == 8) return little ? SampleType::Cf32Le : SampleType::Cf32Be;
    if (type.kind() == 'c' && type.itemsize() == 16 && little) return SampleType::Cf64Le;
    if (type.kind() == 'i' && type.itemsize() == 2) return little ? SampleType::Ci16Le : SampleType::Ci16Be;
    if (type.kind() == 'i' && type.itemsize() == 1) return SampleType::Ci8;
    if (type.kind() == 'u' && type.itemsize() == 1) return SampleType::Cu8;
    return std::nullopt;
}

Samples InputSamples(py::handle object) {
    auto given = py::reinterpret_borrow<py::object>(object);
    if (!py::isinstance<py::array>(given)) throw py::value_error("samples: not a numpy array");
    auto array = py::reinterpret_borrow<py::array>(given);
    const py::dtype type = array.dtype();
    const std::string name = py::str(py::handle(type)).cast<std::string>();
    const auto sampleType = SampleTypeOf(type);
    if (!sampleType)
        throw py::value_error("samples: dtype " + name +
                              " is not complex64, complex128, int16, int8 or uint8 (little-endian complex128)");
    Samples samples;
    samples.type = *sampleType;
    if (IsFloatType(samples.type)) {
        if (array.ndim() != 1) throw py::value_error("samples: " + name + " samples must be one-dimensional");
        samples.count = array.shape(0);
    } else if (array.ndim() == 2 && array.shape(1) == 2) {
        samples.count = array.shape(0);
    } else if (array.ndim() == 1 && array.shape(0) % 2 == 0) {
        samples.count = array.shape(0) / 2;
    } else {
        throw py::value_error("samples: " + name + " samples must have shape (n, 2) or be interleaved I/Q of even length");
    }
    samples.array = py::array::ensure(array, py::array::c_style);
    return samples;
}

// The stored bytes of samples [first, first + count).
const std::byte* SampleBytes(const Samples& samples, int64_t first) {
    return static_cast<const std::byte*>(samples.array.data()) + first * engine::SampleTypeBytes(samples.type);
}

// ---- Samples out ------------------------------------------------------------

py::array OutputArray(bool floats, int64_t samples) {
    if (floats) return py::array_t<std::complex<float>>(samples);
    return py::array_t<int16_t>({samples, int64_t{2}});
}

// What one channel has produced, to hand to Python later (the sinks run
// without the interpreter's lock).
struct Collected {
    std::vector<ComplexFloat> floats;
    std::vector<ComplexInt16> pairs;
};

py::array TakeCollected(OutputForm form, Collected& collected) {
    const bool floats = IsFloats(form);
    const int64_t samples = floats ? collected.floats.size() : collected.pairs.size();
    py::array array = OutputArray(floats, samples);
    if (floats) {
        CopyFloats(form, collected.floats.data(), samples, static_cast<ComplexFloat*>(array.mutable_data()));
    } else if (samples > 0) {
        std::memcpy(array.mutable_data(), collected.pairs.data(), static_cast<size_t>(array.nbytes()));
    }
    collected.floats.clear();
    collected.pairs.clear();
    return array;
}

// Adds the channel with a sink that appends to `collected`.
bool AddCollectingChannel(engine::Engine& engine, const Channel& channel, bool floats, Collected& collected) {
    const bool atRate = channel.rate.numerator > 0;
    if (floats) {
        const engine::ChannelFloatSink sink = [&collected](const ComplexFloat* samples, int32_t count) {
            collected.floats.insert(collected.floats.end(), samples, samples + count);
            return true;
        };
        return atRate ? engine::AddFloatRateChannel(engine, channel.frequency, channel.rate, sink)
                      : engine::AddFloatChannel(engine, channel.frequency, channel.decimation, sink);
    }
    const engine::ChannelSink sink = [&collected](const ComplexInt16* samples, int32_t count) {
        collected.pairs.insert(collected.pairs.end(), samples, samples + count);
        return true;
    };
    return atRate ? engine::AddRateChannel(engine, channel.frequency, channel.rate, sink)
                  : engine::AddChannel(engine, channel.frequency, channel.decimation, sink);
}

// The tool's measured transform plans, once per process, as the tool loads them.
void LoadWisdomOnce() {
    static std::once_flag once;
    std::call_once(once, [] { files::LoadCachedWisdom(); });
}

// As the tool warns of them: the outputs are not what such values would give.
void WarnOfClampedValues(int64_t clamped) {
    if (clamped <= 0) return;
    const std::string message = "samples: " + std::to_string(clamped) +
                                " of their values (an I or a Q each) were beyond 65536 times full scale and "
                                "were clamped to it";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

// ---- extract ------------------------------------------------------------------

py::list Extract(py::object samplesObject, py::object rateObject, py::object channelList, py::object dtype,
                 py::object outputType, py::object centre, py::object blockOrderObject) {
    const Samples samples = InputSamples(samplesObject);
    const engine::SampleRate rate = SampleRate(rateObject);
    const int32_t blockOrder = BlockOrder(blockOrderObject);
    const std::vector<Channel> channels = Channels(channelList, rate, Centre(centre), blockOrder);
    const OutputForm form = OutputFormOf(dtype, outputType, UnitScaleByDefault(samples.type));
    const bool floats = IsFloats(form);
    // Every output's length is known, so the sinks write straight into the arrays.
    std::vector<py::array> outputs;
    std::vector<char*> places;
    std::vector<int64_t> room;
    for (const Channel& channel : channels) {
        outputs.push_back(OutputArray(floats, channel.rate.numerator > 0
                                                  ? engine::RateOutputLength(samples.count, rate, channel.rate)
                                                  : engine::OutputLength(samples.count, channel.decimation)));
        places.push_back(static_cast<char*>(outputs.back().mutable_data()));
        room.push_back(outputs.back().nbytes());
    }
    engine::RunRequest request;
    request.sampleRate = rate;
    request.blockOrder = blockOrder;
    // The array's bytes are read as a capture of its type is.
    request.source.type = samples.type;
    const std::byte* bytes = SampleBytes(samples, 0);
    int64_t left = samples.count * engine::SampleTypeBytes(samples.type);
    request.source.readBytes = [&bytes, &left](void* into, int64_t capacity) {
        const int64_t count = std::min(capacity, left);
        std::memcpy(into, bytes, static_cast<size_t>(count));
        bytes += count;
        left -= count;
        return count;
    };
    for (size_t k = 0; k < channels.size(); ++k) {
        engine::ChannelRequest channel;
        channel.frequency = channels[k].frequency;
        channel.decimation = channels[k].decimation;
        channel.rate = channels[k].rate;
        // The next `bytes` of the array, null when there is no room for them.
        auto take = [&places, &room, k](int64_t bytes) -> char* {
            if (bytes > room[k]) return nullptr;
            char* place = places[k];
            places[k] += bytes;
            room[k] -= bytes;
            return place;
        };
        if (floats) {
            channel.floatSink = [take, form](const ComplexFloat* s, int32_t count) {
                char* place = take(count * int64_t{8});
                if (place != nullptr) CopyFloats(form, s, count, reinterpret_cast<ComplexFloat*>(place));
                return place != nullptr;
            };
        } else {
            channel.sink = [take](const ComplexInt16* s, int32_t count) {
                char* place = take(count * int64_t{4});
                if (place != nullptr) std::memcpy(place, s, static_cast<size_t>(count) * 4);
                return place != nullptr;
            };
        }
        request.channels.push_back(std::move(channel));
    }
    int64_t clamped = 0;
    request.observers.valuesClamped = [&clamped](int64_t values) { clamped = values; };
    LoadWisdomOnce();
    engine::Error error;
    {
        py::gil_scoped_release unlocked;
        error = engine::RunOnce(request);
    }
    if (error.code == engine::ErrorCode::ChannelRefused) throw std::bad_alloc();
    for (size_t k = 0; k < channels.size(); ++k) {
        if (room[k] != 0) throw std::runtime_error("the engine produced a short output");
    }
    WarnOfClampedValues(clamped);
    py::list result;
    for (py::array& output : outputs) result.append(output);
    return result;
}

// ---- Channelizer ----------------------------------------------------------------

class StreamingChannelizer {
public:
    StreamingChannelizer(py::object rate, py::object channelList, py::object dtype, py::object outputType,
                         py::object centre, py::object blockOrder)
        : rate_(SampleRate(rate)), blockOrder_(BlockOrder(blockOrder)),
          channels_(Channels(channelList, rate_, Centre(centre), blockOrder_)), dtype_(dtype), outputType_(outputType) {
        OutputFormOf(dtype_, outputType_, false);  // refused now rather than at the first feed
        collected_ = std::vector<Collected>(channels_.size());
        LoadWisdomOnce();
    }
    ~StreamingChannelizer() { engine::Release(engine_); }
    StreamingChannelizer(const StreamingChannelizer&) = delete;
    StreamingChannelizer& operator=(const StreamingChannelizer&) = delete;

    py::list Feed(py::object samplesObject) {
        const Samples samples = InputSamples(samplesObject);
        Enter(samples.type);
        {
            py::gil_scoped_release unlocked;
            engine::FeedStored(*engine_, SampleBytes(samples, 0), samples.count);
        }
        return Leave();
    }

    py::list Finish() {
        Enter(engine_ != nullptr ? type_ : engine::SampleType::Ci16Le);
        {
            py::gil_scoped_release unlocked;
            engine::Finish(*engine_);
        }
        ended_ = true;
        return Leave();
    }

private:
    // The engine is made for the type of the first samples fed; the stream's
    // later samples are of the same type.
    void Enter(engine::SampleType type) {
        if (ended_) throw py::value_error("the stream has already finished");
        if (busy_) throw std::runtime_error("the channelizer is in use by another thread");
        if (engine_ != nullptr && type != type_)
            throw py::value_error(std::string("samples: ") + engine::SampleTypeName(type) +
                                  " samples, but this stream's samples are " + engine::SampleTypeName(type_));
        if (engine_ == nullptr) {
            type_ = type;
            form_ = OutputFormOf(dtype_, outputType_, UnitScaleByDefault(type));
            engine::CaptureSource source;
            source.type = type;
            engine_ = engine::Create(rate_, source, "", blockOrder_);
            for (size_t k = 0; k < channels_.size(); ++k) {
                if (!AddCollectingChannel(*engine_, channels_[k], IsFloats(form_), collected_[k])) {
                    engine::Release(engine_);
                    throw std::bad_alloc();
                }
            }
        }
        busy_ = true;
    }

    py::list Leave() {
        busy_ = false;
        py::list result;
        for (Collected& collected : collected_) result.append(TakeCollected(form_, collected));
        // Told as the blocks that hold them are transformed.
        const int64_t clamped = engine::ClampedValues(*engine_);
        WarnOfClampedValues(clamped - clamped_);
        clamped_ = clamped;
        return result;
    }

    engine::SampleRate rate_;
    int32_t blockOrder_ = engine::kDefaultBlockOrder;
    std::vector<Channel> channels_;
    py::object dtype_, outputType_;
    engine::SampleType type_ = engine::SampleType::Ci16Le;
    OutputForm form_ = OutputForm::Floats;
    bool busy_ = false;   // read and written under the interpreter's lock
    bool ended_ = false;
    int64_t clamped_ = 0;  // values clamped so far, already warned of
    std::vector<Collected> collected_;
    engine::Engine* engine_ = nullptr;
};

// ---- extract_file -----------------------------------------------------------------

// The tool's bad input is ValueError when it is about the request and OSError
// when it is about a file or folder; a run that fails is OSError.
[[noreturn]] void RaiseToolError(const files::ToolError& error) {
    const std::string message = error.what();
    if (error.code == engine::ErrorCode::InvalidRequest) throw py::value_error(message);
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
}

// Ctrl-C during extract_file acts as in the tool: on a file it abandons the
// run, nothing replaced (KeyboardInterrupt); on a stream the first ends the
// capture there, the outputs completed, and a second abandons. The
// interpreter's own handler would act only once the call returns. Calls on
// several threads share one handler: the first to begin installs it, the
// last to end puts the interpreter's back, so that Ctrl-C works after them.
// A Ctrl-C reaches every call under way.
class InterruptScope {
public:
    InterruptScope() {
        const std::lock_guard<std::mutex> lock(Lock());
        if (Active()++ > 0) return;
        Count() = 0;
#if defined(_WIN32)
        Previous() = std::signal(SIGINT, OnInterrupt);
#else
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &Previous());
#endif
    }
    ~InterruptScope() {
        const std::lock_guard<std::mutex> lock(Lock());
        if (--Active() > 0) return;
#if defined(_WIN32)
        std::signal(SIGINT, Previous());
#else
        ::sigaction(SIGINT, &Previous(), nullptr);
#endif
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
    static int Interrupts() { return Count(); }

private:
    static void OnInterrupt(int) { Count() = Count() + 1; }
    static volatile std::sig_atomic_t& Count() {
        static volatile std::sig_atomic_t count = 0;
        return count;
    }
    static int& Active() {
        static int active = 0;
        return active;
    }
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
#if defined(_WIN32)
    using Handler = void (*)(int);
#else
    using Handler = struct sigaction;
#endif
    static Handler& Previous() {
        static Handler previous{};
        return previous;
    }
};

// A path as str or os.PathLike.
std::string PathText(py::handle path, const char* what) {
    py::object text;
    try {
        text = py::module_::import("os").attr("fsdecode")(path);
    } catch (const py::error_already_set&) {
        throw py::value_error(std::string(what) + " " + py::repr(path).cast<std::string>() + ": not a path");
    }
    // As os.open refuses it: the name would end at the null byte, naming another file.
    const std::string name = text.cast<std::string>();
    if (name.find('\0') != std::string::npos)
        throw py::value_error(std::string(what) + " " + py::repr(path).cast<std::string>() + ": embedded null byte");
    return name;
}

py::list ExtractFile(py::object pathObject, py::object channelList, py::object rate, py::object centre,
                     py::object outputDir, py::object jobsObject, py::object metadata, py::object outputType,
                     py::object type, py::object blockOrder) {
    files::ExtractOptions options;
    options.blockOrder = BlockOrder(blockOrder);
    options.capture = PathText(pathObject, "path");
    if (!type.is_none()) {
        tessaleon::SampleType named = tessaleon::SampleType::Ci16Le;
        std::string why;
        if (!files::ParseCaptureTypeName(py::str(type).cast<std::string>(), named, why)) throw py::value_error("type " + why);
        options.type = named;
    }
    if (!rate.is_none()) options.sampleRate = SampleRate(rate);
    options.centreFrequency = Centre(centre);
    options.outputDir = PathText(outputDir, "output_dir");
    for (py::handle item : ChannelItems(channelList)) options.signals.push_back(SignalText(item));
    const int64_t jobs = WholeNumber(jobsObject, "jobs");
    if (jobs < 0 || jobs > 4096) throw py::value_error("jobs " + std::to_string(jobs) + ": not a number of threads");
    options.jobs = static_cast<int>(jobs);
    options.quiet = true;
    options.writeMetadata = py::bool_(metadata);
    if (!outputType.is_none()) options.outputType = OutputType(py::str(outputType).cast<std::string>());
    LoadWisdomOnce();
    int status = 0;
    bool lateInterrupt = false;
    files::CapturePlan plan;
    try {
        py::gil_scoped_release unlocked;
        plan = files::PlanCapture(options);
        const InterruptScope interrupts;
        const int before = InterruptScope::Interrupts();
        const int toAbandon = plan.stream ? 2 : 1;
        options.streamStop = [before] { return InterruptScope::Interrupts() > before; };
        options.abandon = [before, toAbandon] { return InterruptScope::Interrupts() - before >= toAbandon; };
        status = files::RunExtraction(options);
        // A Ctrl-C that came while the outputs were put in place, which goes
        // to its end: the interpreter raises it as soon as the call returns.
        lateInterrupt = !plan.stream && InterruptScope::Interrupts() > before;
    } catch (const files::Abandoned&) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    } catch (const files::ToolError& error) {
        RaiseToolError(error);
    }
    if (status != 0) {
        PyErr_SetString(PyExc_OSError, ("capture " + plan.capture + ": the outputs are not complete").c_str());
        throw py::error_already_set();
    }
    if (lateInterrupt) PyErr_SetInterrupt();
    py::list result;
    for (const files::PlannedSignal& signal : plan.signals)
        result.append(py::make_tuple(signal.fileName, files::OutputRateOf(plan.sampleRate, signal)));
    return result;
}

}  // namespace

PYBIND11_MODULE(tessaleon, module) {
    module.doc() =
        "Many narrowband channels from one wideband complex-baseband capture, through one shared FFT per block.\n\n"
        "Channels are (offset_hz, decimation) pairs or the tool's FREQ:DECIM text: an offset from the capture's\n"
        "centre in hertz and a power of two from 1 to 131072. Each comes out at rate/decimation, shifted to 0 Hz,\n"
        "or, given (offset_hz, \"48k\") or FREQ:RATE with a unit (\"300k:48k\", \"0:44100Hz\"), at that rate,\n"
        "with floor(n/D) samples for n input samples, exactly as the tessaleon tool writes it.";
    module.attr("__version__") = files::kVersion;

    module.def("extract", &Extract, py::arg("samples"), py::arg("rate"), py::arg("channels"),
               py::arg("dtype") = py::none(), py::arg("output_type") = py::none(), py::arg("center") = py::none(),
               py::arg("block_order") = engine::kDefaultBlockOrder,
               R"(extract(samples, rate, channels, dtype=None, output_type=None, center=None, block_order=23)
        -> list of arrays

One array per channel, in the order given.

samples: a numpy array, read as the tool reads a raw capture of its type:
  complex64 or complex128 (one-dimensional): samples on the scale of 1
    (+-1.0 full scale), as cf32_le and cf64_le captures; nothing is rounded;
    NaN and infinities count as 0, and a part beyond +-65536 is clamped to
    it with a RuntimeWarning, as the tool warns;
  int16: I/Q pairs in the 16-bit format's units (ci16), shape (n, 2) or
    interleaved I, Q, I, Q, ... of even length (2n,);
  int8 or uint8: I/Q pairs as int16 takes them, read as ci8 and cu8 (an
    rtl_sdr recording: numpy.fromfile(path, numpy.uint8)).
rate: the sample rate in hertz: an int, a float or text as the tool's --rate
  takes it ("2.4M"). The engine holds it as a fraction with a denominator of
  at most 2^20: the decimal's own when it fits, the nearest one otherwise
  (25e6 / 12 is 6250000/3 exactly).
channels: list of (offset_hz, decimation) pairs, the offset an int, a float
  or text ("1.5M", "1e6"), or the tool's FREQ:DECIM text ("1.5M:64", or
  "@434.05M:8" with a center). A rate with its unit in place of the
  decimation, (300_000, "48k") or "300k:48k", gives the channel at that
  rate: floor(n rate / fs) samples, sample j at time j / rate, flat to
  0.4 rate either side.
dtype: numpy.complex64 (None) gives the values before their conversion to
  integers: on the scale of 1 for complex, int8 and uint8 samples (the
  tool's cf32_le values), in the 16-bit format's units for int16 ones
  (truncating each part toward zero and saturating gives the tool's ci16_le
  sample); numpy.int16 gives (m, 2) arrays
  byte-identical to the tool's ci16_le .dat files.
output_type: instead of dtype, the tool's --output-type: "cf32_le" gives
  complex64 on the scale of 1, equal to the tool's cf32_le files; "ci16_le"
  as dtype=numpy.int16.
center: the capture's centre frequency (as a channel's offset is given), for
  the channels given as absolute frequencies ("@434.05M:8").
block_order: the tool's --block-order N, 16 to 23: blocks of 2^N-point
  transforms, with output 2^N - 2^(N-4) samples apart and factors up to
  2^(N-6); shorter blocks give output sooner, with shorter filters.

Raises ValueError for bad samples, rate, channels, dtype, output_type or block_order.)");

    module.def("extract_file", &ExtractFile, py::arg("path"), py::arg("channels"), py::arg("rate") = py::none(),
               py::arg("center") = py::none(), py::arg("output_dir") = ".", py::arg("jobs") = 0,
               py::arg("metadata") = true, py::arg("output_type") = py::none(), py::arg("type") = py::none(),
               py::arg("block_order") = engine::kDefaultBlockOrder,
               R"(extract_file(path, channels, rate=None, center=None, output_dir=".", jobs=0, metadata=True,
             output_type=None, type=None, block_order=23) -> list of (output_path, output_rate_hz)

The tool's extraction: reads a raw capture, a SigMF recording or a WAV
file, writes <output_dir>/<offset>_<decimation>.dat and, with metadata, its
.sigmf-meta, exactly as `tessaleon` does, and prints the tool's summary.
channels: (offset_hz, decimation) pairs or the tool's FREQ:DECIM text
  ("1M:64", "@434.05M:8" with a centre); (offset_hz, "48k") or "1M:48k"
  asks for an output rate, written to <offset>_<rate>Hz.dat. rate, center
  and type as the tool's --rate, --center and --type (rate and center taken from SigMF
  metadata or a WAV header when None; type is that of a raw capture,
  when None the one its name ends in, as x.cu8 or x.cf32, else ci16_le); jobs 0 means as many threads as the cores and
  memory allow; output_type as the tool's --output-type ("ci16_le" or
  "cf32_le"; None: cf32_le for a capture of floats, ci16_le otherwise);
  block_order as the tool's --block-order. path and output_dir: str or os.PathLike.

Ctrl-C abandons a file's run with nothing replaced (KeyboardInterrupt); a
stream ends at the first Ctrl-C, its outputs complete, and a second abandons it.
Raises ValueError for a bad request and OSError for a capture, folder or
output file that cannot be used, both with the tool's message.)");

    py::class_<StreamingChannelizer>(module, "Channelizer", R"(Channelizer(rate, channels, dtype=None, output_type=None, center=None,
            block_order=23)

A stream of live samples: feed(samples) takes the next samples (as
extract takes them, all of one dtype; dtype, output_type, center and
block_order as for extract) and returns a list with each channel's new
output samples: those of every block the samples completed, as soon as
it is complete (a block of order N is 2^N - 2^(N-5) samples, its successor
starts 2^N - 2^(N-4) after it: at order 16, 0.026 s at 2.4 MS/s). finish()
says the stream has ended and returns the rest. Feeding a capture in any
chunking and then finishing gives, concatenated, the same arrays as one
extract() call.)")
        .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object>(), py::arg("rate"),
             py::arg("channels"), py::arg("dtype") = py::none(), py::arg("output_type") = py::none(),
             py::arg("center") = py::none(), py::arg("block_order") = engine::kDefaultBlockOrder)
        .def("feed", &StreamingChannelizer::Feed, py::arg("samples"),
             "Takes the next samples; returns each channel's new output samples.")
        .def("finish", &StreamingChannelizer::Finish,
             "Ends the stream; returns each channel's remaining output samples.");
}
