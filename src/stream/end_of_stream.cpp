#include "stream/end_of_stream.h"

#include "dsp/vector_buffer.h"
#include "stream/block_transform.h"

namespace tessaleon {

void ReleaseGroup(ChannelGroup*& group) { DestroyChannelGroup(group); }

void ReleaseAllGroups(Channelizer& channelizer) {
    for (auto& [decimation, group] : channelizer.groups) ReleaseGroup(group);
    channelizer.groups.clear();
}

void FinishStream(Channelizer& channelizer) {
    if (channelizer.blockFill > 0 && channelizer.blockBuffer != nullptr) {
        TransformBlock(channelizer, channelizer.blockBuffer, channelizer.blockFill, true);
    }
    ReleaseStream(channelizer);
}

void ReleaseStream(Channelizer& channelizer) {
    FreeBufferAndClear(channelizer.spectrum);
    FreeBufferAndClear(channelizer.blockBuffer);
    ReleaseAllGroups(channelizer);
    ReleaseFftPlan(channelizer.blockPlan);
}

}  // namespace tessaleon
