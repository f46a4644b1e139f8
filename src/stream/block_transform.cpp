#include "stream/block_transform.h"
#include "channel/output_channel.h"
#include "dsp/factored_fft.h"
#include "dsp/fft_plan.h"
#include "stream/channel_step.h"
#include "stream/block_assembly.h"
#include "stream/capture_reader.h"

namespace tessaleon {

namespace {

void ShareSpectrum(BlockStream& stream, int32_t count, bool lastBlock) {
    // What the transform's first pass left: the deferred waves it ran move
    // their groups on, and samples it did not write are written.
    if (stream.workers != nullptr) WritePendingOutputs(*stream.workers);
    if (stream.blockSpectrumObserver) stream.blockSpectrumObserver(stream.spectrum.get(), count);
    const int64_t blockIndex = stream.blocksTransformed++;
    for (auto& [decimation, group] : stream.groups) {
        ProcessBlock(*group, stream.spectrum.get(), count, lastBlock, blockIndex, stream.workers);
    }
}

// Between the passes of a full block's transform: the overlap to the front,
// and the next block's new samples read behind it among the second pass's
// batches (or, for a mapped capture, brought into the mapping).
int32_t BeginReadAhead(void* context) {
    auto& stream = *static_cast<BlockStream*>(context);
    if (stream.readAhead->mapped) {
        stream.readAhead->parts = BeginPartedMap(*stream.readAhead->reader, stream.geometry.blockAdvance, stream.geometry.blockOverlap,
                                                 stream.workers->runner.workers);
        return stream.readAhead->parts;
    }
    stream.readAhead->parts = WithSamples(stream.block, [&stream](auto* block) {
        MoveOverlapToFront(stream.geometry, block);
        return BeginPartedRead(*stream.readAhead->reader, block + stream.geometry.blockOverlap, stream.geometry.blockAdvance,
                               stream.workers->runner.workers);
    });
    return stream.readAhead->parts;
}

void ReadAheadPart(void* context, int32_t part, int32_t worker) {
    ReadCapturePart(*static_cast<BlockStream*>(context)->readAhead->reader, part, worker);
}

// The block transform stores only the stripes of bins that some channel
// reads (W10's channels read 3 of the 8 million bins; stores of the others
// were a third of the second pass's memory traffic), or every bin when an
// observer looks at the whole spectrum or no channel is there.
const uint8_t* ChooseStoredBins(BlockStream& stream) {
    const FactoredFft* plan = stream.blockPlan->factored.get();
    if (plan == nullptr || stream.blockSpectrumObserver) return nullptr;
    std::vector<uint8_t>& stored = stream.storedStripes;
    stored.assign(static_cast<size_t>(plan->columns), 0);  // the same size every block: no allocation after the first
    bool any = false;
    for (const auto& [decimation, group] : stream.groups) {
        for (const auto& channel : group->channels) {
            // The band's bins in natural order, wrapping at most once.
            const int32_t size = stream.geometry.fftSize;
            const int32_t first = (channel->startBin + size / 2) & (size - 1);
            const int64_t last = int64_t{first} + group->bandSize - 1;
            for (int64_t stripe = first / plan->rows; stripe <= last / plan->rows; ++stripe)
                stored[static_cast<size_t>(stripe % plan->columns)] = 1;
            any = true;
        }
    }
    return any ? stored.data() : nullptr;
}

// The stream's threads, running the deferred waves beside the first pass and
// reading the next block beside the second when the caller wants it.
const FactoredThreads* ThreadsOf(BlockStream& stream, FactoredThreads& withRead) {
    if (stream.workers == nullptr) return nullptr;
    // A plan that is not factored transforms in the spectrum itself and has
    // no pass to take tasks: the deferred waves, which read the last block's
    // spectrum, and the waiting samples are done first.
    if (stream.blockPlan->factored == nullptr) {
        WritePendingOutputs(*stream.workers);
        return &stream.workers->blockThreads;
    }
    withRead = BlockTransformThreads(*stream.workers);
    if (stream.readAhead == nullptr || !stream.readAhead->wanted) return &withRead;
    withRead.betweenPasses = BeginReadAhead;
    withRead.secondPassTask = ReadAheadPart;
    withRead.secondPassContext = &stream;
    return &withRead;
}

}  // namespace

template <HeldSample Sample>
void TransformBlock(BlockStream& stream, const Sample* samples, int32_t count, bool lastBlock) {
    const uint8_t* stored = ChooseStoredBins(stream);
    FactoredThreads withRead;
    stream.clampedValues += ExecuteFftOfSamples(*stream.blockPlan, samples, count, stream.spectrum.get(),
                                                ThreadsOf(stream, withRead), stored);
    ShareSpectrum(stream, count, lastBlock);
}
template void TransformBlock(BlockStream&, const ComplexInt16*, int32_t, bool);
template void TransformBlock(BlockStream&, const ComplexFloat*, int32_t, bool);

}  // namespace tessaleon
