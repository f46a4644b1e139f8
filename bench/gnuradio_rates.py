"""W10R (W10's ten frequencies, each at 48 kHz) through the tool beside GNU Radio's
freq_xlating_fft_filter_ccc -> rational_resampler_ccc graph.

    /usr/bin/python3 bench/gnuradio_rates.py BUILD_DIR [--samples N] [--runs R] [--threads T]

Generates the capture (the throughput benchmark's tones) in a temporary
folder, then times, best of R, alternating: the tool (BUILD_DIR/cli/tessaleon,
16-bit output files, with one job and with T, default all cores), and a
flowgraph: file_source of shorts -> interleaved_short_to_complex (scale 32768)
-> per channel freq_xlating_fft_filter_ccc (10 MHz / 64 = 156.25 kHz) ->
rational_resampler_ccc (192 / 625, to 48 kHz) -> null_sink, each block on its
own scheduler thread. The two do the same work at the same quality: the first
stage is the tool's factor-64 channel filter (a Hamming-windowed sinc of
2^18 / 64 + 1 taps, cut-off 0.4 of 156.25 kHz), the resampler the tool's
design (Kaiser's window for 100 dB, pass band to 0.4 of 48 kHz, stop band
from 0.5 of it, at the 30 MHz rate between the interpolation and the
decimation). The capture is read once beforehand, so all read it from the
page cache.
"""
import math
import os
import resource
import subprocess
import tempfile
import time

from gnuradio_w10 import RATE, arguments, cached_capture, capture_graph, gr_quiet, lowpass_taps, report

FREQUENCIES = [-3_900_000, -2_700_000, -1_500_000, -310_000, 420_000, 1_600_000, 2_800_000, 3_950_000, -1_000_000,
               1_250_000]
DECIMATION = 64                  # 10 MHz to 156.25 kHz, the channel that feeds the resampler
INTERPOLATION, DOWN = 192, 625   # 156.25 kHz * 192 / 625 = 48 kHz
OUTPUT_RATE = 48_000
ATTENUATION = 100.0


def bessel_i0(x):
    term, total, k = 1.0, 1.0, 1
    while term > 1e-17 * total:
        term *= (x * x / 4) / (k * k)
        total += term
        k += 1
    return total


def resampler_taps():
    """Kaiser-windowed sinc at the interpolated rate: cut-off 0.45 of the
    output rate, transition 0.1 of it, gain INTERPOLATION."""
    fs = RATE / DECIMATION * INTERPOLATION
    transition = 0.1 * OUTPUT_RATE / fs
    count = int(math.ceil((ATTENUATION - 7.95) / (2.285 * 2 * math.pi * transition))) | 1
    beta = 0.1102 * (ATTENUATION - 8.7)
    cutoff = 0.45 * OUTPUT_RATE / fs
    centre = (count - 1) / 2
    norm = bessel_i0(beta)
    taps = []
    for n in range(count):
        x = n - centre
        sinc = 2 * cutoff if x == 0 else math.sin(2 * math.pi * cutoff * x) / (math.pi * x)
        edge = x / centre
        taps.append(sinc * bessel_i0(beta * math.sqrt(max(0.0, 1 - edge * edge))) / norm)
    gain = sum(taps)
    return [complex(INTERPOLATION * t / gain) for t in taps]


def flowgraph(capture, first, second):
    from gnuradio import blocks, filter, gr

    tb, to_complex = capture_graph(capture)
    for f in FREQUENCIES:
        xlating = filter.freq_xlating_fft_filter_ccc(DECIMATION, first, f, RATE)
        resampler = filter.rational_resampler_ccc(INTERPOLATION, DOWN, second)
        tb.connect(to_complex, xlating, resampler, blocks.null_sink(gr.sizeof_gr_complex))
    return tb


def timed(run):
    cpu = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    run()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, sum((b.ru_utime - a.ru_utime) + (b.ru_stime - a.ru_stime) for a, b in zip(cpu, after))


def main():
    args = arguments()
    gr_quiet()
    first, second = lowpass_taps(DECIMATION), resampler_taps()
    channels = [f"{f}:48k" for f in FREQUENCIES]

    with tempfile.TemporaryDirectory() as folder:
        capture = cached_capture(args.build, folder, args.samples)

        def tool(jobs):
            out = os.path.join(folder, "out")
            subprocess.run([os.path.join(args.build, "cli", "tessaleon"), "-q", "--no-metadata", "-j", str(jobs),
                            "-r", "10M", "-o", out, capture] + channels, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["rm", "-rf", out], check=True)

        runs = {"tool -j 1": lambda: tool(1), f"tool -j {args.threads}": lambda: tool(args.threads),
                "freq_xlating_fft + rational_resampler x 10": None}
        results = {name: [] for name in runs}
        for _ in range(args.runs):
            for name, run in runs.items():  # alternating, for a machine others share
                if run is None:
                    tb = flowgraph(capture, first, second)  # built outside the timing
                    results[name].append(timed(tb.run))
                    del tb
                else:
                    results[name].append(timed(run))
    print(f"W10R, {args.samples} samples at {RATE} Hz from a file to 48 kHz, best of {args.runs} "
          f"(wall; CPU of all threads), resampler taps {len(second)}")
    report(results, args.samples, "freq_xlating_fft + rational_resampler x 10", "GNU Radio")


if __name__ == "__main__":
    main()
