"""W10 through the Python module in memory against the tool on the same samples from a file.

    python3 bench/python_extract.py BUILD_DIR [--samples N] [--runs R]

Generates the capture (the throughput benchmark's tones) in a temporary
folder, reads it into memory once, then times, best of R: tessaleon.extract
on the int16 pairs (complex64 and int16 output) and on the same samples as
complex64 on the scale of 1, and `tessaleon -q -j 1 --no-metadata` on the file. The module's
extract runs on one thread, so the tool is given one job too.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy

RATE = 10_000_000
W10 = [(-3_900_000, 64), (-2_700_000, 64), (-1_500_000, 64), (-310_000, 64), (420_000, 64), (1_600_000, 64),
       (2_800_000, 64), (3_950_000, 64), (-1_000_000, 8), (1_250_000, 8)]
TONES = ["1000000:8000", "-2500000:4000", "3200000:2000"]


def best(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--samples", type=int, default=160_000_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import tessaleon

    with tempfile.TemporaryDirectory() as folder:
        capture = os.path.join(folder, "capture.iq")
        subprocess.run([os.path.join(args.build, "examples", "make_capture"), capture, str(args.samples), str(RATE)]
                       + TONES, check=True)
        pairs = numpy.fromfile(capture, dtype=numpy.int16).reshape(-1, 2)
        values = (pairs[:, 0] + 1j * pairs[:, 1]).astype(numpy.complex64) / numpy.float32(32768)  # on the scale of 1
        tool = [os.path.join(args.build, "cli", "tessaleon"), "-q", "-j", "1", "--no-metadata", "-r", str(RATE),
                "-o", os.path.join(folder, "out"), capture] + [f"{f}:{d}" for f, d in W10]
        results = {
            "tool -j 1, file": best(args.runs, lambda: subprocess.run(tool, check=True, stdout=subprocess.DEVNULL)),
            "extract int16 in, complex64 out": best(args.runs, lambda: tessaleon.extract(pairs, RATE, W10)),
            "extract int16 in, int16 out": best(args.runs,
                                                lambda: tessaleon.extract(pairs, RATE, W10, dtype=numpy.int16)),
            "extract complex64 in, complex64 out": best(args.runs, lambda: tessaleon.extract(values, RATE, W10)),
        }
    print(f"W10, {args.samples} samples at {RATE} Hz, best of {args.runs}")
    reference = results["tool -j 1, file"]
    for name, seconds in results.items():
        print(f"  {name:38s} {seconds:7.3f} s  {args.samples / seconds / 1e6:6.1f} Msamples/s  "
              f"{seconds / reference:5.2f} x the tool")


if __name__ == "__main__":
    main()
