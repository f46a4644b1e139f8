#include "channelizer_impl.h"

#include <gnuradio/block_detail.h>
#include <gnuradio/buffer_reader.h>
#include <gnuradio/fft/fft.h>
#include <gnuradio/io_signature.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace gr {
namespace tessaleon {

namespace {

// The geometry of blocks of `block_order`, one the engine takes.
engine::BlockGeometry GeometryOf(int block_order)
{
    if (!engine::IsSupportedBlockOrder(block_order))
        throw std::invalid_argument("tessaleon.channelizer: block_order " +
                                    std::to_string(block_order) + ": expected a number from " +
                                    std::to_string(engine::kMinBlockOrder) + " to " +
                                    std::to_string(engine::kMaxBlockOrder));
    return engine::BlockGeometryOf(block_order);
}

engine::SampleRate RateOf(double sample_rate)
{
    engine::SampleRate rate;
    std::string why;
    if (!(sample_rate > 0) || !engine::SampleRateFromDouble(sample_rate, rate, why))
        throw std::invalid_argument("tessaleon.channelizer: sample_rate " +
                                    std::to_string(sample_rate) + " Hz: " +
                                    (why.empty() ? "expected a positive rate" : why));
    return rate;
}

int64_t OffsetOf(double offset_hz, size_t index)
{
    if (!std::isfinite(offset_hz) || offset_hz != std::floor(offset_hz) ||
        std::fabs(offset_hz) > 9.0e15)
        throw std::invalid_argument("tessaleon.channelizer: channel " +
                                    std::to_string(index) + ": offset " +
                                    std::to_string(offset_hz) +
                                    " Hz: expected a whole number of hertz");
    return static_cast<int64_t>(offset_hz);
}

// A real number as a tag or a message may carry one; complex numbers are
// numbers to pmt too, and to_double refuses them.
bool IsRealNumber(const pmt::pmt_t& value)
{
    return pmt::is_integer(value) || pmt::is_uint64(value) || pmt::is_real(value);
}

// An rx_time as GNU Radio's sources give it: whole seconds (an integer, not
// negative) and a finite fraction. A tag of another shape passes unchanged.
bool TimeOf(const pmt::pmt_t& value, uint64_t& seconds, double& fraction)
{
    if (!pmt::is_tuple(value) || pmt::length(value) != 2)
        return false;
    const pmt::pmt_t whole = pmt::tuple_ref(value, 0), part = pmt::tuple_ref(value, 1);
    if (!(pmt::is_uint64(whole) || (pmt::is_integer(whole) && pmt::to_long(whole) >= 0)) ||
        !IsRealNumber(part))
        return false;
    seconds = pmt::to_uint64(whole);
    fraction = pmt::to_double(part);
    return std::isfinite(fraction) && std::fabs(fraction) < 1.0e15;
}

// The capture sample a channel's output sample stands for is j * D; an input
// sample n comes out at the first output sample at or after it.
uint64_t OutputSampleAtOrAfter(uint64_t sample, int32_t decimation)
{
    return (sample + static_cast<uint64_t>(decimation) - 1) / static_cast<uint64_t>(decimation);
}

} // namespace

channelizer::sptr channelizer::make(double sample_rate,
                                    const std::vector<std::pair<double, int>>& channels,
                                    int block_order,
                                    int threads)
{
    return gnuradio::make_block_sptr<channelizer_impl>(
        sample_rate, channels, block_order, threads);
}

channelizer_impl::channelizer_impl(double sample_rate,
                                   const std::vector<std::pair<double, int>>& channels,
                                   int block_order,
                                   int threads)
    : gr::block("channelizer",
                gr::io_signature::make(1, 1, sizeof(gr_complex)),
                gr::io_signature::make(std::max<size_t>(channels.size(), 1),
                                       std::max<size_t>(channels.size(), 1),
                                       sizeof(gr_complex))),
      rate_(RateOf(sample_rate)),
      rate_hz_(engine::RateInHertz(rate_)),
      geometry_(GeometryOf(block_order)),
      threads_(threads)
{
    if (threads < 1 || threads > 4096)
        throw std::invalid_argument("tessaleon.channelizer: threads " + std::to_string(threads) +
                                    ": expected a number from 1 to 4096");
    if (channels.empty())
        throw std::invalid_argument("tessaleon.channelizer: no channel given");
    for (size_t k = 0; k < channels.size(); ++k) {
        Output output;
        output.offset = OffsetOf(channels[k].first, k);
        output.decimation = channels[k].second;
        if (!engine::IsSupportedDecimation(output.decimation))
            throw std::invalid_argument(
                "tessaleon.channelizer: channel " + std::to_string(k) + ": decimation " +
                std::to_string(channels[k].second) + ": expected a power of two from 1 to " +
                std::to_string(engine::BlockGeometryOf(engine::kMaxBlockOrder).maxDecimation));
        if (!engine::IsSupportedDecimation(output.decimation, geometry_.order))
            throw std::invalid_argument(
                "tessaleon.channelizer: channel " + std::to_string(k) + ": decimation " +
                std::to_string(output.decimation) + " needs block_order " +
                std::to_string(engine::BlockOrderFor(output.decimation)) + " or more (block_order " +
                std::to_string(geometry_.order) + " gives decimations up to " +
                std::to_string(geometry_.maxDecimation) + ")");
        if (!engine::SignalFits(rate_, output.offset, output.decimation))
            throw std::invalid_argument(
                "tessaleon.channelizer: channel " + std::to_string(k) + ": " +
                std::to_string(output.offset) + " Hz +- " +
                std::to_string(rate_hz_ / (2.0 * output.decimation)) +
                " Hz leaves the input's band (|offset| at most " +
                std::to_string(engine::HighestOffset(rate_, output.decimation)) +
                " Hz for this decimation)");
        for (const Output& earlier : outputs_)
            output.groupIndex += earlier.decimation == output.decimation ? 1 : 0;
        outputs_.push_back(std::move(output));
    }
    message_port_register_in(pmt::mp("command"));
    set_msg_handler(pmt::mp("command"),
                    [this](const pmt::pmt_t& message) { handle_command(message); });
    // A block's samples go out in a few large pieces rather than many small
    // ones (each call of general_work wakes the blocks around it): room for a
    // block's worth, between 8192 and 2^18 samples, on each output.
    for (size_t k = 0; k < outputs_.size(); ++k)
        set_min_output_buffer(static_cast<int>(k),
                              std::clamp<long>(geometry_.blockAdvance / outputs_[k].decimation,
                                               8192,
                                               long{1} << 18));
    // The outputs run at rates of their own, which neither a relative rate
    // nor a propagation policy can state: the block places every tag itself
    // and produces each output's samples with produce(port, n).
    set_tag_propagation_policy(TPP_DONT);
}

channelizer_impl::~channelizer_impl() { release_engine(); }

void channelizer_impl::release_engine()
{
    engine::Release(engine_);
    pool_.reset(); // its threads end here
}

bool channelizer_impl::start()
{
    release_engine();
    tags_.clear();
    fed_ = 0;
    counting_ = false;
    finished_ = false;
    for (Output& output : outputs_) {
        output.pending.clear();
        output.taken = 0;
        output.produced = 0;
        output.nextTag = 0;
        output.received = 0;
        output.retunes.clear();
    }
    input_freq_known_ = false;
    engine::CaptureSource source;
    source.type = engine::SampleType::Cf32Le; // the float path of a cf32_le capture
    // The engine plans its transforms with FFTW, as GNU Radio's FFT blocks
    // do: their planner's lock keeps the two from planning at once.
    std::lock_guard<std::mutex> planning(gr::fft::planner::mutex());
    engine_ = engine::Create(rate_, source, "", geometry_.order);
    for (size_t k = 0; k < outputs_.size(); ++k) {
        Output& output = outputs_[k];
        // The samples in the units of 16 bits, divided by 32768 (exact) as
        // the tool's cf32_le files are.
        const bool added = engine::AddFloatChannel(
            *engine_,
            output.offset,
            output.decimation,
            [&output](const ::tessaleon::ComplexFloat* samples, int32_t count) {
                const size_t held = output.pending.size();
                output.pending.resize(held + static_cast<size_t>(count));
                gr_complex* into = output.pending.data() + held;
                output.received += static_cast<uint64_t>(count);
                for (int32_t n = 0; n < count; ++n)
                    into[n] = gr_complex(samples[n].re * (1.0f / 32768.0f),
                                         samples[n].im * (1.0f / 32768.0f));
                return true;
            });
        if (!added) {
            // One string: spdlog's format strings must be constant in C++20.
            d_logger->error("the memory for channel " + std::to_string(k) + " (" +
                            std::to_string(output.offset) + " Hz, decimation " +
                            std::to_string(output.decimation) + ") cannot be had");
            release_engine();
            return false;
        }
    }
    if (threads_ > 1) {
        pool_ = std::make_unique<::tessaleon::files::TaskPool>(threads_);
        // Where the workers' memory cannot be had, the engine runs on this
        // thread alone: the same samples.
        if (!engine::LendThreads(*engine_, pool_->Runner()))
            pool_.reset();
    }
    return block::start();
}

bool channelizer_impl::stop()
{
    release_engine();
    return block::stop();
}

void channelizer_impl::handle_command(const pmt::pmt_t& message)
{
    // {"channel": index, "freq": offset_hz}, as GNU Radio's retunable blocks
    // take theirs; the scheduler calls this between calls of general_work.
    const pmt::pmt_t channel_key = pmt::mp("channel"), freq_key = pmt::mp("freq");
    const pmt::pmt_t channel = pmt::is_dict(message) ? pmt::dict_ref(message, channel_key, pmt::PMT_NIL)
                                                     : pmt::PMT_NIL;
    const pmt::pmt_t freq = pmt::is_dict(message) ? pmt::dict_ref(message, freq_key, pmt::PMT_NIL)
                                                  : pmt::PMT_NIL;
    if (!(pmt::is_integer(channel) || pmt::is_uint64(channel)) || !IsRealNumber(freq)) {
        d_logger->warn("command ignored: expected a dict {\"channel\": index, \"freq\": offset_hz}, got " +
                       pmt::write_string(message));
        return;
    }
    // An index past any output, as uint64 or long, is refused below.
    const long index = pmt::is_uint64(channel) && pmt::to_uint64(channel) > uint64_t{1} << 62
                           ? -1
                           : static_cast<long>(pmt::is_uint64(channel) ? pmt::to_uint64(channel)
                                                                        : pmt::to_long(channel));
    const double hertz = pmt::to_double(freq);
    if (index < 0 || static_cast<size_t>(index) >= outputs_.size() || !std::isfinite(hertz) ||
        std::fabs(hertz) > 9.0e15) {
        d_logger->warn("command ignored: no channel " + pmt::write_string(channel) + " or no frequency " +
                       std::to_string(hertz));
        return;
    }
    Output& output = outputs_[static_cast<size_t>(index)];
    // To the hertz, as offsets are: a slider's 100000.00001 is 100000.
    const int64_t offset = std::llround(hertz);
    if (!engine::SignalFits(rate_, offset, output.decimation)) {
        d_logger->warn("command ignored: channel " + std::to_string(index) + " at " +
                       std::to_string(offset) + " Hz would leave the input's band (|offset| at most " +
                       std::to_string(engine::HighestOffset(rate_, output.decimation)) + " Hz)");
        return;
    }
    // Running, the move takes effect at the next block: its first output
    // sample is the next one the engine gives, and is tagged with the new
    // rx_freq. Before a start it is where the channel starts.
    if (engine_ != nullptr) {
        if (!engine::RetuneChannel(*engine_, output.decimation, output.groupIndex, offset))
            return;
        output.retunes.emplace_back(output.received,
                                    (input_freq_known_ ? input_freq_ : 0.0) +
                                        static_cast<double>(offset));
    }
    output.offset = offset;
}

bool channelizer_impl::pending_output() const
{
    return std::any_of(outputs_.begin(), outputs_.end(), [](const Output& output) {
        return output.taken < output.pending.size();
    });
}

bool channelizer_impl::input_ended(int available)
{
    // Upstream marks its buffer done after its last samples: once done, what
    // is there now is all there will be.
    buffer_reader_sptr reader = detail()->input(0);
    gr::thread::scoped_lock guard(*reader->mutex());
    return reader->done() && reader->items_available() <= available;
}

void channelizer_impl::forecast(int, gr_vector_int& ninput_items_required)
{
    // Samples still to produce, or an input that has ended, need no input;
    // otherwise any sample will do: the engine takes any chunking.
    bool ended = false;
    if (detail()) {
        buffer_reader_sptr reader = detail()->input(0);
        gr::thread::scoped_lock guard(*reader->mutex());
        ended = reader->done();
    }
    ninput_items_required[0] = pending_output() || finished_ || ended ? 0 : 1;
}

int channelizer_impl::general_work(int noutput_items,
                                   gr_vector_int& ninput_items,
                                   gr_vector_const_void_star& input_items,
                                   gr_vector_void_star& output_items)
{
    if (engine_ == nullptr && !finished_)
        return WORK_DONE;
    if (!counting_) {
        read_base_ = nitems_read(0);
        written_base_.assign(outputs_.size(), 0);
        for (size_t k = 0; k < outputs_.size(); ++k)
            written_base_[k] = nitems_written(k);
        counting_ = true;
    }
    // A block's samples are produced before more input is taken, so that at
    // most one block's output waits here whatever the scheduler's buffers.
    if (!pending_output() && !finished_) {
        const int available = ninput_items[0];
        // Up to the end of the block being filled: the first block is
        // complete after a block length of samples, each later one a block
        // advance on.
        const uint64_t length = static_cast<uint64_t>(geometry_.blockLength);
        const uint64_t advance = static_cast<uint64_t>(geometry_.blockAdvance);
        const uint64_t complete =
            fed_ < length ? length : length + ((fed_ - length) / advance + 1) * advance;
        const int take = static_cast<int>(std::min<uint64_t>(available, complete - fed_));
        const bool ending = take == available && input_ended(available);
        if (take > 0) {
            std::vector<gr::tag_t> found;
            get_tags_in_range(found, 0, read_base_ + fed_, read_base_ + fed_ + take);
            for (const gr::tag_t& tag : found) {
                tags_.push_back({ tag.offset - read_base_, tag.key, tag.value });
                if (pmt::eq(tag.key, pmt::mp("rx_freq")) && IsRealNumber(tag.value)) {
                    input_freq_known_ = true;
                    input_freq_ = pmt::to_double(tag.value);
                }
            }
            engine::FeedFloats(*engine_,
                               static_cast<const ::tessaleon::ComplexFloat*>(input_items[0]),
                               take);
            fed_ += static_cast<uint64_t>(take);
            consume(0, take);
        }
        if (ending) {
            engine::Finish(*engine_);
            release_engine();
            finished_ = true;
        }
    }
    produce_pending(noutput_items, output_items);
    if (finished_ && !pending_output())
        return WORK_DONE;
    return WORK_CALLED_PRODUCE;
}

void channelizer_impl::produce_pending(int noutput_items, gr_vector_void_star& output_items)
{
    for (size_t k = 0; k < outputs_.size(); ++k) {
        Output& output = outputs_[k];
        const size_t count =
            std::min<size_t>(output.pending.size() - output.taken, noutput_items);
        if (count == 0)
            continue;
        std::copy_n(output.pending.begin() + static_cast<std::ptrdiff_t>(output.taken),
                    count,
                    static_cast<gr_complex*>(output_items[k]));
        place_tags(static_cast<int>(k), output.produced, count);
        output.taken += count;
        output.produced += count;
        if (output.taken == output.pending.size()) {
            output.pending.clear(); // keeps its memory for the next block
            output.taken = 0;
        }
        produce(static_cast<int>(k), static_cast<int>(count));
    }
    drop_placed_tags();
}

void channelizer_impl::place_tags(int port, uint64_t first, uint64_t count)
{
    Output& output = outputs_[port];
    const uint64_t base = written_base_[port];
    const pmt::pmt_t me = alias_pmt();
    if (first == 0) {
        // As GNU Radio's sources tag their first sample, unless the input's
        // own tag of the kind comes out there.
        bool rate = true, freq = true;
        for (const InputTag& tag : tags_) {
            if (tag.sample != 0)
                continue;
            rate = rate && !pmt::eq(tag.key, pmt::mp("rx_rate"));
            freq = freq && !pmt::eq(tag.key, pmt::mp("rx_freq"));
        }
        freq = freq && (output.retunes.empty() || output.retunes.front().first != 0);
        if (rate)
            add_item_tag(port, base, pmt::mp("rx_rate"),
                         pmt::from_double(rate_hz_ / output.decimation), me);
        if (freq)
            add_item_tag(port, base, pmt::mp("rx_freq"),
                         pmt::from_double(static_cast<double>(output.offset)), me);
    }
    for (; output.nextTag < tags_.size(); ++output.nextTag) {
        const InputTag& tag = tags_[output.nextTag];
        const uint64_t at = OutputSampleAtOrAfter(tag.sample, output.decimation);
        if (at >= first + count)
            break;
        pmt::pmt_t value = tag.value;
        uint64_t seconds = 0;
        double fraction = 0.0;
        if (pmt::eq(tag.key, pmt::mp("rx_rate")) && IsRealNumber(value)) {
            value = pmt::from_double(pmt::to_double(value) / output.decimation);
        } else if (pmt::eq(tag.key, pmt::mp("rx_freq")) && IsRealNumber(value)) {
            value = pmt::from_double(pmt::to_double(value) + static_cast<double>(output.offset));
        } else if (pmt::eq(tag.key, pmt::mp("rx_time")) && TimeOf(value, seconds, fraction)) {
            // The time of the output sample, at capture sample at * D.
            const uint64_t later = at * static_cast<uint64_t>(output.decimation) - tag.sample;
            fraction += static_cast<double>(later) / rate_hz_;
            const double whole = std::floor(fraction);
            if (whole >= 0.0 || seconds >= static_cast<uint64_t>(-whole)) {
                seconds = whole >= 0.0 ? seconds + static_cast<uint64_t>(whole)
                                       : seconds - static_cast<uint64_t>(-whole);
                value = pmt::make_tuple(pmt::from_uint64(seconds), pmt::from_double(fraction - whole));
            }
        }
        add_item_tag(port, base + at, tag.key, value, me);
    }
    while (!output.retunes.empty() && output.retunes.front().first < first + count) {
        add_item_tag(port, base + output.retunes.front().first, pmt::mp("rx_freq"),
                     pmt::from_double(output.retunes.front().second), me);
        output.retunes.erase(output.retunes.begin());
    }
}

void channelizer_impl::drop_placed_tags()
{
    size_t placed = tags_.size();
    for (const Output& output : outputs_)
        placed = std::min(placed, output.nextTag);
    if (placed == 0)
        return;
    tags_.erase(tags_.begin(), tags_.begin() + static_cast<std::ptrdiff_t>(placed));
    for (Output& output : outputs_)
        output.nextTag -= placed;
}

} // namespace tessaleon
} // namespace gr
