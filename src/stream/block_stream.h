// The state of one stream of blocks: the block being assembled, its
// spectrum, the forward block transform and the channel groups that every
// block's spectrum goes to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "engine/block_geometry.h"
#include "channel/channel_group.h"
#include "dsp/fft_plan.h"
#include "engine/sample_types.h"
#include "dsp/vector_buffer.h"
#include "stream/block_workers.h"

namespace tessaleon {

// Shown each block's spectrum (fftSize bins, natural DFT order, unscaled)
// right after its transform, with the block's number of capture samples.
using BlockSpectrumObserver = std::function<void(const ComplexFloat* spectrum, int32_t count)>;

struct CaptureReader;

// The next block's read, begun by a full block's transform between its two
// passes (the first no longer needs the block then): the overlap moves to
// the block's front and the new samples are read behind it in parts beside
// the second pass's batches. The caller finishes it (EndPartedRead).
// A block that lies in a mapped capture (BlockReadAhead::mapped) is
// transformed where it lies; the read then brings the next block's new
// samples into the mapping instead, and nothing moves.
struct BlockReadAhead {
    CaptureReader* reader = nullptr;
    bool wanted = false;  // set by the caller for the block it feeds: it fills the block, and another follows
    bool mapped = false;  // set by the caller: the block and the next lie in the reader's mapping
    int32_t parts = 0;    // set by the transform: the parts it began (0: none, read as before)
};

struct BlockStream {
    BlockGeometry geometry = kDefaultGeometry;  // set before OpenBlockStream
    OwnedBuffer<ComplexFloat> spectrum;   // the current block, then its spectrum (natural DFT order)
    // The block being assembled, geometry.blockLength samples: 16-bit for captures
    // whose values are 16-bit integers, floats on the scale of 1 otherwise.
    SampleBuffer block;
    int32_t blockFill = 0;                // samples now held in the block
    int64_t blocksTransformed = 0;        // index of the next block to transform
    FftPlanPtr blockPlan;
    GroupRegistry groups;
    BlockSpectrumObserver blockSpectrumObserver;  // empty: none
    int64_t clampedValues = 0;  // float sample values clamped to their bound so far
    BlockWorkers* workers = nullptr;  // the caller's threads for this run, not owned; null: this thread alone
    BlockReadAhead* readAhead = nullptr;  // not owned; null: no read during a transform
    // Which stripes of the spectrum the block transform stores (see
    // StoredStripes): those the channels read; kept so that no block allocates.
    std::vector<uint8_t> storedStripes;
};

// Takes the block buffers (a float block when `floatBlock`) and builds the
// block transform; false, holding nothing, when the memory cannot be had.
bool OpenBlockStream(BlockStream& stream, bool floatBlock = false);

// The bytes OpenBlockStream allocates.
int64_t BlockStreamBytes(bool floatBlock, const BlockGeometry& geometry = kDefaultGeometry);

// True while the stream holds its buffers (it has not ended).
inline bool BlockStreamIsOpen(const BlockStream& stream) { return static_cast<bool>(stream.block); }

// True when the stream holds its buffers and its blocks are of this type.
template <HeldSample Sample>
bool StreamHolds(const BlockStream& stream) {
    return stream.block && stream.block.floats == std::is_same_v<Sample, ComplexFloat>;
}

}  // namespace tessaleon
