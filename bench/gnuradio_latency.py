"""How soon the GNU Radio block passes a live block on: a 2.4 MS/s tone
through GNU Radio's throttle into tessaleon.channelizer at block order 16
(blocks of 63488 samples, 26.5 ms), two channels. Each run reports the time
from the moment the first block's last sample passed the throttle to the
moment the block's first output sample came out, and from the throttle's
first sample to that output.

    /usr/bin/python3 bench/gnuradio_latency.py BUILD_DIR [--runs R]
"""
import argparse
import os
import sys
import time

RATE = 2_400_000
BLOCK = 63488  # 2^16 - 2^11


def clock_block(gr, numpy):
    class Clock(gr.sync_block):
        """Passes its input on and notes the monotonic time at which input sample `mark` passed."""

        def __init__(self, mark=0):
            gr.sync_block.__init__(self, "clock", in_sig=[numpy.complex64], out_sig=[numpy.complex64])
            self.mark, self.at = mark, None

        def work(self, input_items, output_items):
            count = len(input_items[0])
            output_items[0][:] = input_items[0]
            if self.at is None and self.nitems_written(0) + count > self.mark:
                self.at = time.monotonic()
            return count

    return Clock


def run_once():
    import numpy
    from gnuradio import analog, blocks, gr, tessaleon
    Clock = clock_block(gr, numpy)
    tb = gr.top_block()
    source = analog.sig_source_c(RATE, analog.GR_COS_WAVE, 100_000, 0.5)
    throttle = blocks.throttle(gr.sizeof_gr_complex, RATE)
    started, completed, arrived = Clock(), Clock(BLOCK - 1), Clock()
    channelizer = tessaleon.channelizer(RATE, [(100_000, 32), (-300_000, 16)], 16)
    tb.connect(source, throttle, started, completed, channelizer, arrived,
               blocks.head(gr.sizeof_gr_complex, 4000), blocks.null_sink(gr.sizeof_gr_complex))
    tb.connect((channelizer, 1), blocks.null_sink(gr.sizeof_gr_complex))
    tb.start()
    try:
        deadline = time.monotonic() + 30
        while arrived.at is None and time.monotonic() < deadline:
            time.sleep(0.005)
    finally:
        tb.stop()
        tb.wait()
    if arrived.at is None:
        sys.exit("no output in 30 s")
    return arrived.at - completed.at, arrived.at - started.at


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "gr-tessaleon", "python"))
    print(f"block order 16: {BLOCK} samples, {BLOCK / RATE * 1e3:.1f} ms at 2.4 MS/s")
    for run in range(args.runs):
        latency, from_start = run_once()
        print(f"run {run + 1}: first output {latency * 1e3:.1f} ms after its block was complete, "
              f"{from_start * 1e3:.1f} ms after the first sample")


if __name__ == "__main__":
    main()
