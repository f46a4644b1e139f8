// The channelizer as a GNU Radio block.
#pragma once

#include <gnuradio/block.h>
#include <gnuradio/tessaleon/api.h>

#include <utility>
#include <vector>

namespace gr {
namespace tessaleon {

/*!
 * \brief Many narrowband channels from one wideband complex stream, in one pass.
 * \ingroup tessaleon
 *
 * \details
 * One gr_complex input at \p sample_rate, on the scale of 1 (1.0 is full
 * scale). One gr_complex output per channel, in the order of \p channels,
 * each at sample_rate / decimation: the channel shifted to 0 Hz and low-pass
 * filtered, output sample j being the channel at input sample j * decimation.
 *
 * A channel is (offset_hz, decimation): its centre in whole hertz from the
 * input's centre, and a power of two from 1 to 2^(block_order - 6) (131072
 * at 23). Its band,
 * offset_hz +- sample_rate / (2 decimation), lies within the input's.
 *
 * The input is cut into blocks of 2^N - 2^(N-5) samples, N = block_order
 * from 16 to 23 (8126464 at 23, 63488 at 16), the next starting
 * 2^N - 2^(N-4) samples on: a channel's samples leave the block as each
 * block completes, and the last partial block when the input ends. Shorter
 * blocks give output sooner, with shorter filters.
 *
 * Each output's first sample is tagged rx_rate (its rate), rx_freq (the
 * input's rx_freq plus the offset when the input carries one, else the
 * offset) and, when the input carries it, rx_time; input tags later on come
 * out at the first output sample at or after them (rx_time moved to that
 * sample's time, rx_freq plus the offset, rx_rate divided by the decimation).
 *
 * The message port "command" takes a dict {"channel": index, "freq": offset_hz}:
 * the channel's new centre from the next block on.
 */
class TESSALEON_GR_API channelizer : virtual public gr::block
{
public:
    typedef std::shared_ptr<channelizer> sptr;

    /*!
     * \param sample_rate the input's rate in Hz
     * \param channels (offset_hz, decimation) for each output
     * \param block_order log2 of the block transform's length, 16 to 23
     * \param threads threads of the block's own that share each block's work
     *        (the same samples on any number)
     */
    static sptr make(double sample_rate,
                     const std::vector<std::pair<double, int>>& channels,
                     int block_order = 23,
                     int threads = 1);
};

} // namespace tessaleon
} // namespace gr
