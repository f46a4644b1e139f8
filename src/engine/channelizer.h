// The channelizer: one capture, its rate and output folder, and the stream of
// blocks with its channel groups.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <string>

#include "engine/sample_rate.h"
#include "stream/block_stream.h"
#include "stream/capture_reader.h"

namespace tessaleon {

struct Channelizer {
    SampleRate sampleRate;
    std::string inputPath;
    CaptureLayout layout;     // how the samples lie in inputPath
    std::function<bool()> stopRequested;  // polled while reading: true ends the capture there
    SampleSupplier supplier;  // when set, the capture's samples come from here instead of inputPath
    ByteSupplier byteSupplier;  // else when set, its stored bytes come from here
    std::atomic<int64_t>* bytesArrived = nullptr;  // see CaptureSource::bytesArrived
    bool readAhead = false;     // else a stream is read a block ahead on a thread of the run's own
    std::string outputDir;
    bool usable = true;  // cleared when a signal is rejected
    bool designFiltersLater = false;  // new groups' filters are finished when a run begins, on its threads
    bool mapOnThreads = false;        // see CaptureSource::mapOnThreads
    // The workers of threads lent for Feed (see engine::LendThreads); the
    // stream, released before them, points to them while it is open.
    std::unique_ptr<BlockWorkers> lentWorkers;
    BlockStream stream;
};

// Creates a channelizer with its block buffers and block transform; null
// strings are taken as empty ones, the rate is reduced. Where the buffers
// cannot be had the record still comes back, without them, and refuses every
// signal.
Channelizer* CreateChannelizer(SampleRate sampleRate, const char* inputPath, const char* outputDir,
                               const CaptureLayout& layout = {});

// Releases the record and everything it still owns (files are closed, nothing
// is transformed), and sets the pointer to null.
void ReleaseChannelizer(Channelizer*& channelizer);

struct ChannelizerFree {
    void operator()(Channelizer* channelizer) const { ReleaseChannelizer(channelizer); }
};
// A channelizer held for the length of a scope.
using ChannelizerPtr = std::unique_ptr<Channelizer, ChannelizerFree>;

}  // namespace tessaleon
