// The block behind gr::tessaleon::channelizer: a GNU Radio block that feeds
// the engine (engine/engine.h) the samples the scheduler hands it and
// produces each channel's samples as every block completes.
#pragma once

#include <gnuradio/tessaleon/channelizer.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "task_pool.h"

namespace gr {
namespace tessaleon {

namespace engine = ::tessaleon::engine;

class channelizer_impl : public channelizer
{
public:
    channelizer_impl(double sample_rate,
                     const std::vector<std::pair<double, int>>& channels,
                     int block_order,
                     int threads);
    ~channelizer_impl() override;

    bool start() override;
    bool stop() override;
    void forecast(int noutput_items, gr_vector_int& ninput_items_required) override;
    int general_work(int noutput_items,
                     gr_vector_int& ninput_items,
                     gr_vector_const_void_star& input_items,
                     gr_vector_void_star& output_items) override;

private:
    // A tag of the input, at its capture sample (counted from the start).
    struct InputTag {
        uint64_t sample;
        pmt::pmt_t key;
        pmt::pmt_t value;
    };
    struct Output {
        int64_t offset = 0;  // Hz from the input's centre
        int32_t decimation = 1;
        // The samples of the blocks done so far, [taken, size) still to produce.
        std::vector<gr_complex> pending;
        size_t taken = 0;
        uint64_t produced = 0;  // samples produced since start
        size_t nextTag = 0;     // the first of tags_ not yet placed on this output
        int32_t groupIndex = 0; // among the outputs of its decimation, for the engine
        uint64_t received = 0;  // samples the engine has given so far
        // rx_freq tags of retunings still to place: output sample, value.
        std::vector<std::pair<uint64_t, double>> retunes;
    };

    void handle_command(const pmt::pmt_t& message);
    bool pending_output() const;
    bool input_ended(int available);
    void produce_pending(int noutput_items, gr_vector_void_star& output_items);
    void place_tags(int port, uint64_t first, uint64_t count);
    void drop_placed_tags();
    void release_engine();

    engine::SampleRate rate_;
    double rate_hz_;
    engine::BlockGeometry geometry_;  // of the block order asked for
    std::vector<Output> outputs_;
    int threads_ = 1;
    engine::Engine* engine_ = nullptr;
    std::unique_ptr<::tessaleon::files::TaskPool> pool_;  // the threads lent to engine_, while it runs
    std::vector<InputTag> tags_;  // the input's tags not yet placed on every output
    uint64_t fed_ = 0;            // capture samples fed since start
    uint64_t read_base_ = 0;      // nitems_read(0) at the first call after start
    std::vector<uint64_t> written_base_;
    bool counting_ = false;       // read_base_ and written_base_ are set
    bool finished_ = false;       // the input ended and the engine finished
    bool input_freq_known_ = false;
    double input_freq_ = 0.0;     // the input's latest rx_freq
};

} // namespace tessaleon
} // namespace gr
