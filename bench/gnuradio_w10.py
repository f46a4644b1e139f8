"""W10 through the GNU Radio block beside GNU Radio's own freq_xlating_fft_filter_ccc graph.

    /usr/bin/python3 bench/gnuradio_w10.py BUILD_DIR [--samples N] [--runs R] [--threads T]

Generates the capture (the throughput benchmark's tones) in a temporary
folder, then times two flowgraphs on it, best of R, alternating: file_source of
shorts -> interleaved_short_to_complex (scale 32768) -> either
tessaleon.channelizer with the ten channels (on its scheduler thread, and with
T threads of its own, default all cores), or ten freq_xlating_fft_filter_ccc
(one per channel, each on its own scheduler thread) -> a null_sink per channel.
The filters are the same design: a Hamming-windowed sinc with the block's
cut-off (0.4 of the output rate) and its number of taps (2^18 / D + 1), so the
two graphs give the same filter quality. Wall time and the process's CPU time
(all threads) are reported for each; the capture is read once beforehand, so
both read it from the page cache. The blocks upstream have room for 2^20
samples (Min Output Buffer in GRC) in both graphs.
"""
import argparse
import math
import os
import resource
import subprocess
import sys
import tempfile
import time

RATE = 10_000_000
W10 = [(-3_900_000, 64), (-2_700_000, 64), (-1_500_000, 64), (-310_000, 64), (420_000, 64), (1_600_000, 64),
       (2_800_000, 64), (3_950_000, 64), (-1_000_000, 8), (1_250_000, 8)]
TONES = ["1000000:8000", "-2500000:4000", "3200000:2000"]
FILTER_SPAN_SHIFT = 18  # the block's low-pass of factor D has 2^18 / D + 1 taps


def lowpass_taps(decimation):
    """The block's low-pass of factor D as taps: a Hamming-windowed sinc with
    cut-off at 0.4 of the output rate, unit gain at 0 Hz."""
    count = (1 << FILTER_SPAN_SHIFT) // decimation + 1
    cutoff = 0.4 / decimation  # cycles per input sample
    centre = (count - 1) / 2
    taps = []
    for n in range(count):
        x = n - centre
        sinc = 2 * cutoff if x == 0 else math.sin(2 * math.pi * cutoff * x) / (math.pi * x)
        taps.append(sinc * (0.54 - 0.46 * math.cos(2 * math.pi * n / (count - 1))))
    gain = sum(taps)
    return [t / gain for t in taps]


def capture_graph(capture):
    """A top block that reads the capture as complex samples, and its last block."""
    from gnuradio import blocks, gr

    tb = gr.top_block()
    source = blocks.file_source(gr.sizeof_short, capture, False)
    to_complex = blocks.interleaved_short_to_complex(False, False, 32768.0)
    # Room for 2^20 samples between the blocks upstream, in both graphs: the
    # default 4096 wakes them for every few thousand.
    source.set_min_output_buffer(1 << 21)
    to_complex.set_min_output_buffer(1 << 20)
    tb.connect(source, to_complex)
    return tb, to_complex


def cached_capture(build, folder, samples):
    """Generates the capture in `folder` and reads it once into the page cache."""
    capture = os.path.join(folder, "capture.iq")
    subprocess.run([os.path.join(build, "examples", "make_capture"), capture, str(samples), str(RATE)] + TONES,
                   check=True)
    with open(capture, "rb") as stored:
        while stored.read(1 << 24):
            pass
    return capture


def flowgraph(capture, through, threads):
    from gnuradio import blocks, filter, gr, tessaleon

    tb, to_complex = capture_graph(capture)
    sinks = [blocks.null_sink(gr.sizeof_gr_complex) for _ in W10]
    if through.startswith("tessaleon.channelizer"):
        channelizer = tessaleon.channelizer(RATE, W10, threads=threads if "threads" in through else 1)
        tb.connect(to_complex, channelizer)
        for k, sink in enumerate(sinks):
            tb.connect((channelizer, k), sink)
    else:
        taps = {d: lowpass_taps(d) for d in {d for _, d in W10}}
        for (f, d), sink in zip(W10, sinks):
            tb.connect(to_complex, filter.freq_xlating_fft_filter_ccc(d, taps[d], f, RATE), sink)
    return tb


def gr_quiet():
    from gnuradio import gr

    gr.logging().set_default_level(gr.log_levels.warn)  # no note of each buffer's size


def timed_run(tb):
    cpu = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    tb.run()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    return wall, (after.ru_utime - cpu.ru_utime) + (after.ru_stime - cpu.ru_stime)


def arguments():
    """BUILD_DIR [--samples N] [--runs R] [--threads T]."""
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--samples", type=int, default=160_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    return parser.parse_args()


def main():
    args = arguments()
    sys.path.insert(0, os.path.join(args.build, "gr-tessaleon", "python"))
    gr_quiet()

    graphs = ["tessaleon.channelizer", f"tessaleon.channelizer, threads={args.threads}",
              "freq_xlating_fft_filter_ccc x 10"]
    with tempfile.TemporaryDirectory() as folder:
        capture = cached_capture(args.build, folder, args.samples)
        results = {name: [] for name in graphs}
        for _ in range(args.runs):
            for name in graphs:  # alternating, for a machine others share
                tb = flowgraph(capture, name, args.threads)  # built outside the timing (the taps' design)
                results[name].append(timed_run(tb))
                del tb
    print(f"W10, {args.samples} samples at {RATE} Hz from a file, best of {args.runs} (wall; CPU of all threads)")
    report(results, args.samples, graphs[-1], "freq_xlating")


def report(results, samples, reference_name, reference_short):
    """Each run's best wall time, its CPU time and its speed against the reference's best."""
    reference = min(wall for wall, _ in results[reference_name])
    for name, times in results.items():
        wall, cpu = min(times)
        print(f"  {name:44s} {wall:7.3f} s  {cpu:7.2f} CPU-s  {samples / wall / 1e6:6.1f} Msamples/s  "
              f"{reference / wall:5.2f} x as fast as {reference_short}")


if __name__ == "__main__":
    main()
