// Where a channel's samples go when the caller takes them instead of the
// channel's own file: called with each block's samples in order; returns
// false when they could not be kept.
//
// A float sink takes the same samples before the conversion to 16 bits:
// rotated and scaled to the capture's amplitude (the units of the 16-bit
// samples), neither truncated nor clipped, so that truncating one toward zero
// and saturating gives the 16-bit sample exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/sample_types.h"

namespace tessaleon {

template <HeldSample Sample>
using SampleSink = std::function<bool(const Sample* samples, int32_t count)>;
using ChannelSink = SampleSink<ComplexInt16>;
using ChannelFloatSink = SampleSink<ComplexFloat>;

// A channel's sink of either output type, or none (an empty function is none).
class AnySink {
public:
    AnySink() = default;
    AnySink(ChannelSink sink) { Take(std::move(sink)); }
    AnySink(ChannelFloatSink sink) { Take(std::move(sink)); }
    // A callable that takes one of the two types.
    template <typename Callable>
        requires std::is_invocable_r_v<bool, Callable, const ComplexInt16*, int32_t> &&
                 (!std::is_same_v<std::decay_t<Callable>, ChannelSink>)
    AnySink(Callable sink) : AnySink(ChannelSink(std::move(sink))) {}
    template <typename Callable>
        requires std::is_invocable_r_v<bool, Callable, const ComplexFloat*, int32_t> &&
                 (!std::is_same_v<std::decay_t<Callable>, ChannelFloatSink>)
    AnySink(Callable sink) : AnySink(ChannelFloatSink(std::move(sink))) {}

    explicit operator bool() const { return !std::holds_alternative<std::monostate>(sink_); }
    // The samples the channel puts out are floats.
    bool Floats() const { return std::holds_alternative<ChannelFloatSink>(sink_); }
    // Hands the samples on; false where they could not be kept or the sink takes the other type.
    template <HeldSample Sample>
    bool operator()(const Sample* samples, int32_t count) const {
        const auto* sink = std::get_if<SampleSink<Sample>>(&sink_);
        return sink != nullptr && (*sink)(samples, count);
    }

private:
    template <typename Sink>
    void Take(Sink&& sink) {
        if (sink) sink_ = std::forward<Sink>(sink);
    }
    std::variant<std::monostate, ChannelSink, ChannelFloatSink> sink_;
};

}  // namespace tessaleon
