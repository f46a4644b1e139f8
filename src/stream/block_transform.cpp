#include "stream/block_transform.h"
#include "channel/output_channel.h"
#include "dsp/factored_fft.h"
#include "dsp/fft_plan.h"
#include "stream/band_extraction.h"
#include "stream/block_assembly.h"
#include "stream/capture_reader.h"

namespace tessaleon {

namespace {

void ShareSpectrum(BlockStream& stream, int32_t count, bool lastBlock) {
    // What the transform's first pass left: the deferred waves it ran move
    // their groups on, and samples it did not write are written.
    if (stream.workers != nullptr) WritePendingOutputs(*stream.workers);
    if (stream.blockSpectrumObserver) stream.blockSpectrumObserver(stream.spectrum, count);
    const int64_t blockIndex = stream.blocksTransformed++;
    for (auto& [decimation, group] : stream.groups) {
        ProcessBlock(*group, stream.spectrum, count, lastBlock, blockIndex, stream.workers);
    }
}

// Between the passes of a full block's transform: the overlap to the front,
// and the next block's new samples read behind it among the second pass's
// batches (or, for a mapped capture, brought into the mapping).
int32_t BeginReadAhead(void* context) {
    auto& stream = *static_cast<BlockStream*>(context);
    if (stream.readAhead->mapped) {
        stream.readAhead->parts = BeginPartedMap(*stream.readAhead->reader, kBlockAdvance, kBlockOverlap,
                                                 stream.workers->runner.workers);
        return stream.readAhead->parts;
    }
    const auto begin = [&stream](auto* block) {
        MoveOverlapToFront(block);
        return BeginPartedRead(*stream.readAhead->reader, block + kBlockOverlap, kBlockAdvance,
                               stream.workers->runner.workers);
    };
    stream.readAhead->parts =
        stream.blockBuffer != nullptr ? begin(stream.blockBuffer) : begin(stream.floatBlockBuffer);
    return stream.readAhead->parts;
}

void ReadAheadPart(void* context, int32_t part, int32_t worker) {
    ReadCapturePart(*static_cast<BlockStream*>(context)->readAhead->reader, part, worker);
}

// The block transform stores only the stripes of bins that some channel
// reads (W10's channels read 3 of the 8 million bins; stores of the others
// were a third of the second pass's memory traffic), or every bin when an
// observer looks at the whole spectrum or no channel is there.
void ChooseStoredBins(BlockStream& stream) {
    FactoredFft* plan = stream.blockPlan->factored;
    if (plan == nullptr) return;
    plan->storedStripes = nullptr;
    if (stream.blockSpectrumObserver) return;
    std::vector<uint8_t>& stored = stream.storedStripes;
    stored.assign(static_cast<size_t>(plan->columns), 0);  // the same size every block: no allocation after the first
    bool any = false;
    for (const auto& [decimation, group] : stream.groups) {
        for (const OutputChannel* channel : group->channels) {
            // The band's bins in natural order, wrapping at most once.
            const int32_t first = (channel->startBin + kFftSize / 2) & (kFftSize - 1);
            const int64_t last = int64_t{first} + group->bandSize - 1;
            for (int64_t stripe = first / plan->rows; stripe <= last / plan->rows; ++stripe)
                stored[static_cast<size_t>(stripe % plan->columns)] = 1;
            any = true;
        }
    }
    if (any) plan->storedStripes = stored.data();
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

void TransformBlock(BlockStream& stream, const ComplexInt16* samples, int32_t count, bool lastBlock) {
    ChooseStoredBins(stream);
    FactoredThreads withRead;
    ExecuteFftOfSamples(*stream.blockPlan, samples, count, stream.spectrum, ThreadsOf(stream, withRead));
    ShareSpectrum(stream, count, lastBlock);
}

void TransformBlock(BlockStream& stream, const ComplexFloat* samples, int32_t count, bool lastBlock) {
    ChooseStoredBins(stream);
    FactoredThreads withRead;
    ExecuteFftOfSamples(*stream.blockPlan, samples, count, kFullScale, stream.spectrum,
                        ThreadsOf(stream, withRead));
    ShareSpectrum(stream, count, lastBlock);
}

}  // namespace tessaleon
