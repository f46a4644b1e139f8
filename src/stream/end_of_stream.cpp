/*
 * Ends streaming by transforming the samples still buffered, writing pending outputs, then
 * releasing the buffers, groups and plan.
 */
#include "stream/end_of_stream.h"

#include "dsp/vector_buffer.h"
#include "stream/block_transform.h"

namespace tessaleon {

void ReleaseAllGroups(BlockStream& stream) {
    for (auto& [decimation, group] : stream.groups) group.reset();  // in ascending order
    stream.groups.clear();
}

void FinishStream(BlockStream& stream) {
    // ReleaseStream empties the block, so a second call transforms nothing, even though blockFill
    // is not reset here.
    if (stream.blockFill > 0 && stream.block) {
        WithSamples(stream.block, [&](const auto* block) { TransformBlock(stream, block, stream.blockFill, true); });
    }
    ReleaseStream(stream);
}

void ReleaseStream(BlockStream& stream) {
    if (stream.workers != nullptr) WritePendingOutputs(*stream.workers);  // before the files close
    stream.spectrum.reset();
    stream.block = {};
    ReleaseAllGroups(stream);
    stream.blockPlan.reset();
}

}  // namespace tessaleon
