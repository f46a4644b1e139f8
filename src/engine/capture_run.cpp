#include "engine/capture_run.h"

#include <memory>

#include "platform/file_descriptor.h"
#include "stream/block_assembly.h"
#include "stream/block_transform.h"
#include "stream/block_workers.h"
#include "stream/capture_reader.h"
#include "stream/end_of_stream.h"
#include "stream/rate_stage.h"
#if !defined(_WIN32)
// The Windows build is the DLL alone, whose exports read files, and its
// runtime's thread model has no std::thread: it reads every stream as it comes.
#include "stream/stream_prefetch.h"
#endif

namespace tessaleon {

namespace {

// Output samples before block `block` (> 0) when it is not past the capture's
// end: the first block emits (blockAdvance + delay) / D, every later one
// blockAdvance / D.
int64_t SamplesBeforeBlock(const BlockGeometry& geometry, int64_t block, int32_t decimation) {
    return (block * geometry.blockAdvance + geometry.filterDelay) / decimation;
}

// Where a whole run would have each group when block `first` begins.
void PlaceGroupsAtBlock(BlockStream& stream, int64_t first) {
    stream.blocksTransformed = first;
    for (auto& [decimation, group] : stream.groups) {
        group->firstBlock = first == 0;
        group->samplesWritten = first == 0 ? 0 : SamplesBeforeBlock(stream.geometry, first, decimation);
        for (auto& channel : group->channels) {
            if (channel->rate != nullptr && first > 0) StartRateStageAt(*channel->rate, group->samplesWritten);
        }
    }
}

// A capture file whose stored bytes are the values held: each block that
// lies wholly in it is transformed where the page cache holds it, mapped,
// instead of being copied into the block first (a fifth of a block's memory
// traffic), and the next block's new samples are brought into the mapping
// beside the transform's second pass. Returns the samples read this way.
// The stream is left as the reading loop expects it: holding the next
// block's overlap, or nothing with the reader at that overlap's start where
// the file shrank (the loop then reads as usual from there).
template <typename Held>
int64_t TransformMappedBlocks(BlockStream& stream, CaptureReader& reader, BlockRange range, BlockReadAhead& ahead,
                              const TaskRunner* runner, const CaptureProgress& progress) {
    const int32_t blockLength = stream.geometry.blockLength;
    const int32_t blockAdvance = stream.geometry.blockAdvance;
    const int32_t blockOverlap = stream.geometry.blockOverlap;
    const auto* samples = static_cast<const Held*>(MappedCaptureSamples(reader));
    const int64_t available = MappedCaptureCount(reader);
    // The first block's pages (none where the block does not lie wholly in the mapping).
    if (stream.groups.empty() || stream.blockFill != 0 || stream.blocksTransformed >= range.end ||
        MapCaptureSamplesOn(reader, blockLength, 0, runner) == 0)
        return 0;
    int64_t read = blockLength;
    bool shrank = false;
    while (true) {
        const int64_t end = CaptureSamplePosition(reader);
        const Held* block = samples + (end - blockLength);
        const bool another = stream.blocksTransformed + 1 < range.end && end + blockAdvance <= available &&
                             !(reader.stopRequested && reader.stopRequested());
        ahead.wanted = ahead.mapped = another;
        TransformBlock(stream, block, blockLength, false);
        ahead.wanted = ahead.mapped = false;
        if (progress) progress(read);
        if (!another) break;
        const int32_t count = ahead.parts > 0 ? EndPartedRead(reader)
                                              : MapCaptureSamplesOn(reader, blockAdvance, blockOverlap, runner);
        ahead.parts = 0;
        if (count == 0) {
            shrank = true;
            break;
        }
        read += count;
    }
    if (shrank) {
        SeekCapture(reader, CaptureSamplePosition(reader) - blockOverlap);
        return read - blockOverlap;
    }
    // The final block is the overlap and the samples after it: transformed
    // in the mapping too, it needs no block buffer (touched for the first
    // time there, its fresh pages cost 12 ms on one or two threads).
    const int64_t end = CaptureSamplePosition(reader);
    const auto rest = static_cast<int32_t>(available - end);
    if (stream.blocksTransformed < range.end && !(reader.stopRequested && reader.stopRequested()) &&
        CaptureEndsInMapping(reader) && (rest == 0 || MapCaptureSamplesOn(reader, rest, blockOverlap, runner) == rest)) {
        TransformBlock(stream, samples + (end - blockOverlap), blockOverlap + rest, true);
        reader.ended = true;  // nothing follows the final block
        read += rest;
        if (progress) progress(read);
        return read;
    }
    HoldOverlapOf(stream, samples + (end - blockLength));
    return read;
}

}  // namespace

int64_t CountBlockTransforms(int64_t samples, int32_t blockOrder) {
    const BlockGeometry geometry = BlockGeometryOf(blockOrder);
    if (samples <= 0) return 0;
    if (samples < geometry.blockLength) return 1;
    return (samples - geometry.blockLength) / geometry.blockAdvance + 2;
}

int64_t OutputSamplesBefore(int64_t block, int64_t samples, int32_t decimation, int32_t blockOrder) {
    if (block <= 0) return 0;
    if (block >= CountBlockTransforms(samples, blockOrder)) return samples / decimation;
    return SamplesBeforeBlock(BlockGeometryOf(blockOrder), block, decimation);
}

bool RunCaptureRange(Channelizer& channelizer, BlockRange range, const CaptureProgress& progress) {
    if (!channelizer.usable) return false;
    // A stream read a block ahead: its bytes come through the ring.
#if !defined(_WIN32)
    std::unique_ptr<StreamPrefetch> prefetch;
    if (!channelizer.supplier && !channelizer.byteSupplier && channelizer.readAhead &&
        (channelizer.inputPath == "-" || PathIsStream(channelizer.inputPath))) {
        prefetch = StreamPrefetch::Start(channelizer.inputPath,
                                         int64_t{channelizer.stream.geometry.blockLength} * SampleTypeBytes(channelizer.layout.type),
                                         channelizer.stopRequested, channelizer.bytesArrived, channelizer.fallingBehind);
        if (prefetch == nullptr) return false;
    }
    const ByteSupplier prefetched = [ring = prefetch.get()](void* into, int64_t capacity) {
        return ring->Read(into, capacity);
    };
#else
    constexpr bool prefetch = false;
    const ByteSupplier prefetched = nullptr;
#endif
    // Closed before the ring it may read from.
    const CaptureReaderPtr owner = channelizer.supplier ? OpenCapture(channelizer.supplier)
                                   : channelizer.byteSupplier
                                       ? OpenCapture(channelizer.byteSupplier, channelizer.layout)
                                   : prefetch ? OpenCapture(prefetched, channelizer.layout)
                                              : OpenCapture(channelizer.inputPath, channelizer.layout,
                                                            channelizer.stopRequested);
    CaptureReader* reader = owner.get();
    if (reader == nullptr) return false;
    BlockStream& stream = channelizer.stream;
    if (range.first > 0) {
        if (!BlockStreamIsOpen(stream) || stream.blockFill != 0 || !SeekCapture(*reader, range.first * stream.geometry.blockAdvance))
            return false;
        PlaceGroupsAtBlock(stream, range.first);
    }
    // The capture is read straight into the rest of the block being filled, so
    // each request completes one block and no sample is copied on the way.
    // Once streaming has released the block buffer there is nothing to feed.
    int64_t samplesRead = 0;
    const TaskRunner* runner = stream.workers != nullptr ? &stream.workers->runner : nullptr;
    // On threads, a full block's transform reads the next block beside its
    // second pass (the samples that read would have given, in place).
    BlockReadAhead ahead;
    ahead.reader = reader;
    stream.readAhead = runner != nullptr ? &ahead : nullptr;
    struct Lent {  // the read-ahead is the stream's for this call only, whatever way it ends
        BlockStream& stream;
        ~Lent() { stream.readAhead = nullptr; }
    } lent{stream};
    const auto readInto = [&](auto* block) {
        auto* rest = block + stream.blockFill;
        int32_t count = 0;
        if (ahead.parts > 0) {
            count = EndPartedRead(*reader);
            ahead.parts = 0;
        } else {
            count = ReadCaptureSamplesOn(*reader, rest, stream.geometry.blockLength - stream.blockFill, runner);
        }
        ahead.wanted = stream.blockFill + count == stream.geometry.blockLength && stream.blocksTransformed + 1 < range.end;
        if (count > 0) FeedChunk(stream, rest, count);
        ahead.wanted = false;
        // A stream's next read may wait for samples that are not yet sent:
        // what the last block gave goes out now, not with the next block.
        if (!reader->seekable && stream.workers != nullptr) WritePendingOutputs(*stream.workers);
        return count;
    };
    if (channelizer.mapOnThreads && RunsInParallel(runner) && MapCapture(*reader)) {
        samplesRead = WithSamples(stream.block, [&](auto* block) {
            return TransformMappedBlocks<std::remove_pointer_t<decltype(block)>>(stream, *reader, range, ahead,
                                                                                 runner, progress);
        });
    }
    while (BlockStreamIsOpen(stream) && stream.blocksTransformed < range.end) {
        const int32_t count = WithSamples(stream.block, readInto);
        if (count == 0) break;
        samplesRead += count;
        if (progress) progress(samplesRead);
    }
    if (ahead.parts > 0) EndPartedRead(*reader);  // the stream closed meanwhile
    stream.readAhead = nullptr;
    if (reader->failed) {
        // A read error is no end of the capture: nothing more is transformed.
        ReleaseStream(stream);
        return false;
    }
    if (stream.blocksTransformed < range.end) {
        FinishStream(stream);  // the capture ended: its final block is in the range
    } else {
        ReleaseStream(stream);  // the next block belongs to a later range
    }
    return true;
}

}  // namespace tessaleon
