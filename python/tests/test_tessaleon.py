"""The Python module against the tool: same capture, same samples."""
import errno
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import warnings
import wave

import numpy
import pytest

import tessaleon

RATE = 10_000_000
# Two blocks and a partial third: chunks cross the block boundaries.
SAMPLES = 17_000_000
BLOCK_LENGTH = 8_126_464
CHANNELS = [(1_000_000, 64), (-2_500_000, 8), (3_200_000, 64), (0, 2)]


def open_for_writing(fifo, child, seconds=60):
    """The writing end of `fifo` once `child` has opened it to read. A child
    that ends first, or that has not opened it within `seconds`, fails the
    test with what it printed, where a plain open would wait for ever."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.set_blocking(writer, True)
            return writer
        except OSError as error:
            if error.errno != errno.ENXIO:  # no reader yet
                raise
        if child.poll() is not None or time.monotonic() > deadline:
            child.kill()
            printed, said = child.communicate()
            pytest.fail(f"the reader of {fifo} ended ({child.returncode}) or did not open it in {seconds} s;"
                        f" it printed {printed!r} and said {said!r}")
        time.sleep(0.01)


@pytest.fixture(scope="module")
def capture():
    """A generated capture and the tool's files for CHANNELS."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "capture.iq")
        subprocess.run([os.environ["TESSALEON_MAKE_CAPTURE"], path, str(SAMPLES), str(RATE),
                        "1000000:8000", "-2500000:30000", "3200000:2000"], check=True)
        out = os.path.join(folder, "tool")
        subprocess.run([os.environ["TESSALEON_TOOL"], "-q", "-r", str(RATE), "-o", out, path]
                       + [f"{f}:{d}" for f, d in CHANNELS], check=True, stdout=subprocess.DEVNULL)
        files = [open(os.path.join(out, f"{f}_{d}.dat"), "rb").read() for f, d in CHANNELS]
        yield {"path": path, "folder": folder, "pairs": numpy.fromfile(path, dtype=numpy.int16).reshape(-1, 2),
               "files": files}


def as_complex(pairs):
    """The same samples on the scale of 1, as numpy users hold them."""
    return (pairs[:, 0] + 1j * pairs[:, 1]).astype(numpy.complex64) / numpy.float32(32768)


@pytest.mark.parametrize("form", ["pairs", "interleaved", "complex64", "strided complex64"])
def test_int16_output_is_byte_identical_to_the_tools_files(capture, form):
    pairs = capture["pairs"]
    samples = {
        "pairs": lambda: pairs,
        "interleaved": lambda: pairs.reshape(-1),
        "complex64": lambda: as_complex(pairs),
        "strided complex64": lambda: numpy.repeat(as_complex(pairs), 2)[::2],
    }[form]()
    outputs = tessaleon.extract(samples, RATE, CHANNELS, dtype=numpy.int16)
    for output, expected, (_, d) in zip(outputs, capture["files"], CHANNELS):
        assert output.dtype == numpy.int16 and output.shape == (SAMPLES // d, 2)
        assert output.tobytes() == expected


def test_complex64_output_truncates_to_the_tools_files(capture):
    outputs = tessaleon.extract(capture["pairs"], RATE, CHANNELS)
    for output, expected in zip(outputs, capture["files"]):
        stored = numpy.frombuffer(expected, dtype=numpy.int16).reshape(-1, 2)
        parts = numpy.stack([output.real, output.imag], axis=1)
        assert output.dtype == numpy.complex64 and len(output) == len(stored)
        assert numpy.array_equal(numpy.clip(numpy.trunc(parts), -32768, 32767).astype(numpy.int16), stored)
        assert numpy.abs(parts - stored).max() < 1
        assert not numpy.array_equal(parts, stored)  # the fractions are kept


def test_extract_file_writes_the_tools_files(capture):
    out = os.path.join(capture["folder"], "module")
    results = tessaleon.extract_file(capture["path"], CHANNELS[:2] + ["3.2M:64"], rate=RATE, output_dir=out, jobs=2)
    assert [os.path.basename(p) for p, _ in results] == ["1000000_64.dat", "-2500000_8.dat", "3200000_64.dat"]
    assert [r for _, r in results] == [156250.0, 1250000.0, 156250.0]
    for (path, _), expected in zip(results, capture["files"]):
        assert open(path, "rb").read() == expected
        assert os.path.isfile(path[:-len(".dat")] + ".sigmf-meta")


def write_wav(path, pairs):
    with wave.open(path, "wb") as out:  # 16-bit PCM, two channels: I then Q
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(pairs.tobytes())


def write_cf32(path, pairs):
    (pairs.astype(numpy.float32) / 32768).tofile(path)


@pytest.mark.parametrize("name, write, options", [("capture.wav", write_wav, {}),
                                                   ("capture.cf32", write_cf32,
                                                    {"rate": RATE, "type": "cf32_le", "output_type": "ci16_le"})])
def test_extract_file_reads_other_capture_formats(capture, name, write, options):
    path = os.path.join(capture["folder"], name)
    write(path, capture["pairs"])
    results = tessaleon.extract_file(path, CHANNELS[:2], output_dir=os.path.join(capture["folder"], name + ".out"),
                                     **options)
    for (output, _), expected in zip(results, capture["files"]):
        assert open(output, "rb").read() == expected
    os.remove(path)


def test_cf32_le_is_the_tools_float_files_on_the_scale_of_1(capture):
    out = os.path.join(capture["folder"], "cf32")
    results = tessaleon.extract_file(capture["path"], CHANNELS, rate=RATE, output_dir=out, output_type="cf32_le")
    values = tessaleon.extract(capture["pairs"], RATE, CHANNELS)
    units = tessaleon.extract(capture["pairs"], RATE, CHANNELS, output_type="cf32_le")
    stream = tessaleon.Channelizer(RATE, CHANNELS, output_type="cf32_le")
    fed = [numpy.concatenate(pieces) for pieces in zip(stream.feed(capture["pairs"]), stream.finish())]
    scale = numpy.float32(32768)
    for (path, _), value, unit, streamed in zip(results, values, units, fed):
        assert unit.dtype == numpy.complex64 and len(unit) == len(value)
        assert numpy.array_equal(unit.real, value.real / scale) and numpy.array_equal(unit.imag, value.imag / scale)
        assert open(path, "rb").read() == unit.astype("<c8").tobytes()
        assert numpy.array_equal(streamed, unit)
        with open(path[:-len(".dat")] + ".sigmf-meta") as metadata:
            assert '"core:datatype": "cf32_le"' in metadata.read()


CHUNKINGS = {
    "one piece": [SAMPLES],
    "single samples across a block's end": [BLOCK_LENGTH - 300] + [1] * 600,
    "uneven pieces": [1, 4_000_003, 262_143, 5_000_000, 7],
    "a block length each": [BLOCK_LENGTH] * 3,
}


@pytest.mark.parametrize("dtype", [numpy.complex64, numpy.int16])
def test_feeding_in_any_chunking_equals_one_extract(capture, dtype):
    pairs = capture["pairs"]
    whole = tessaleon.extract(pairs, RATE, CHANNELS, dtype=dtype)
    for name, sizes in CHUNKINGS.items():
        channelizer = tessaleon.Channelizer(RATE, CHANNELS, dtype=dtype)
        pieces = [[] for _ in CHANNELS]
        first = 0
        for size in sizes + [SAMPLES]:
            for k, output in enumerate(channelizer.feed(pairs[first:first + size])):
                pieces[k].append(output)
            first = min(SAMPLES, first + size)
        for k, output in enumerate(channelizer.finish()):
            pieces[k].append(output)
        for got, expected in zip(pieces, whole):
            assert numpy.array_equal(numpy.concatenate(got), expected), name


def test_feed_returns_each_block_as_it_completes(capture):
    """At order 16 a block is 63488 samples and the next one completes every
    61440: the samples that complete one come out of that feed."""
    pairs = capture["pairs"][:400_000]
    whole = tessaleon.extract(pairs, RATE, CHANNELS, dtype=numpy.int16, block_order=16)
    channelizer = tessaleon.Channelizer(RATE, CHANNELS, dtype=numpy.int16, block_order=16)
    assert [len(o) for o in channelizer.feed(pairs[:63_487])] == [0] * len(CHANNELS)
    first = channelizer.feed(pairs[63_487:63_488])
    # The first block gives its samples up to the next block's first output.
    assert [len(o) for o in first] == [(61_440 + 1024) // d for _, d in CHANNELS]
    rest = channelizer.feed(pairs[63_488:]), channelizer.finish()
    for k, expected in enumerate(whole):
        assert numpy.array_equal(numpy.concatenate([first[k], rest[0][k], rest[1][k]]), expected)


def sinad_db(output, expected):
    """The power of `expected` over that of what is not it, once the
    channel's constant gain and phase are fitted."""
    gain = numpy.vdot(expected, output) / numpy.vdot(expected, expected)
    error = output - gain * expected
    return 10 * numpy.log10(numpy.vdot(expected, expected).real * abs(gain) ** 2 / numpy.vdot(error, error).real)


@pytest.mark.parametrize("dtype", [numpy.complex64, numpy.complex128])
def test_complex_samples_are_on_the_scale_of_1(dtype):
    """A tone at a quarter of full scale comes out as the ideal channel's tone,
    on the scale of 1, and the same values as int16 give 32768 times that."""
    rate, decimation, offset, samples = 1_000_000, 8, 100_000, 400_000
    time_ = numpy.arange(samples)
    tone = (0.25 * numpy.exp(2j * numpy.pi * (offset + 1234.5) * time_ / rate)).astype(dtype)
    (output,) = tessaleon.extract(tone, rate, [(offset, decimation)])
    assert output.dtype == numpy.complex64 and len(output) == samples // decimation
    expected = numpy.exp(2j * numpy.pi * 1234.5 * numpy.arange(len(output)) * decimation / rate)
    middle = slice(100, -100)
    assert sinad_db(output[middle], expected[middle]) >= 60
    assert abs(numpy.abs(output[middle]).mean() - 0.25) < 0.0025
    pairs = numpy.round(numpy.stack([tone.real, tone.imag], axis=1) * 32768).astype(numpy.int16)
    (units,) = tessaleon.extract(pairs, rate, [(offset, decimation)])
    (scaled,) = tessaleon.extract(as_complex(pairs).astype(dtype), rate, [(offset, decimation)])
    assert numpy.array_equal(scaled * numpy.float32(32768), units)


@pytest.mark.parametrize("dtype, name", [(numpy.uint8, "cu8"), (numpy.int8, "ci8")])
def test_8_bit_samples_are_the_tools_8_bit_captures(capture, dtype, name):
    raw = numpy.random.default_rng(3).integers(0, 256, size=2 * 300_000).astype(numpy.uint8)
    path = os.path.join(capture["folder"], "capture." + name)
    raw.tofile(path)
    [(written, _)] = tessaleon.extract_file(path, [(1_000_000, 8)], rate=RATE, type=name,
                                           output_dir=os.path.join(capture["folder"], name))
    (output,) = tessaleon.extract(raw.view(dtype), RATE, [(1_000_000, 8)], dtype=numpy.int16)
    assert output.tobytes() == open(written, "rb").read()
    # Floats by default are on the scale of 1, as numpy's are: the tool's cf32_le.
    [(floats, _)] = tessaleon.extract_file(path, [(1_000_000, 8)], rate=RATE, type=name, output_type="cf32_le",
                                          output_dir=os.path.join(capture["folder"], name + "-cf32"))
    (unit,) = tessaleon.extract(raw.view(dtype), RATE, [(1_000_000, 8)])
    stream = tessaleon.Channelizer(RATE, [(1_000_000, 8)])
    pieces = [stream.feed(raw.view(dtype)[:200_000])[0], stream.feed(raw.view(dtype)[200_000:])[0], stream.finish()[0]]
    streamed = numpy.concatenate(pieces)
    for got in (unit, streamed):
        assert got.dtype == numpy.complex64 and got.tobytes() == open(floats, "rb").read()
    os.remove(path)


SAMPLES_1K = numpy.zeros(1000, dtype=numpy.complex64)
BAD_CALLS = [
    ("float32 samples", ValueError, "float32", lambda: tessaleon.extract(numpy.zeros(8, numpy.float32), RATE, [(0, 8)])),
    ("three columns", ValueError, "shape", lambda: tessaleon.extract(numpy.zeros((8, 3), numpy.int16), RATE, [(0, 8)])),
    ("odd interleaved", ValueError, "even", lambda: tessaleon.extract(numpy.zeros(7, numpy.int16), RATE, [(0, 8)])),
    ("a list", ValueError, "numpy", lambda: tessaleon.extract([1, 2], RATE, [(0, 8)])),
    ("rate zero", ValueError, "sample rate 0", lambda: tessaleon.extract(SAMPLES_1K, 0, [(0, 8)])),
    ("decimation 3", ValueError, "power of two", lambda: tessaleon.extract(SAMPLES_1K, RATE, [(0, 3)])),
    ("out of band", ValueError, "|f| <= floor(fs*(D-1)/(2D)) = 4375000 Hz",
     lambda: tessaleon.extract(SAMPLES_1K, RATE, [(4_375_001, 8)])),
    ("no channel", ValueError, "no signal", lambda: tessaleon.extract(SAMPLES_1K, RATE, [])),
    ("float64 output", ValueError, "dtype", lambda: tessaleon.extract(SAMPLES_1K, RATE, [(0, 8)], dtype=numpy.float64)),
    ("big-endian int16 output", ValueError, "dtype >i2: the outputs are in this machine's byte order",
     lambda: tessaleon.extract(SAMPLES_1K, RATE, [(0, 8)], dtype=">i2")),
    ("big-endian complex output", ValueError, "dtype >c8: the outputs are in this machine's byte order",
     lambda: tessaleon.Channelizer(RATE, [(0, 8)], dtype=">c8")),
    ("dtype and output_type", ValueError, "not both",
     lambda: tessaleon.extract(SAMPLES_1K, RATE, [(0, 8)], dtype=numpy.int16, output_type="cf32_le")),
    ("output type cu8", ValueError, "output_type 'cu8': expected ci16_le or cf32_le",
     lambda: tessaleon.extract(SAMPLES_1K, RATE, [(0, 8)], output_type="cu8")),
    ("stream out of band", ValueError, "outside", lambda: tessaleon.Channelizer(RATE, [(5_000_000, 64)])),
    ("block order 24", ValueError, "block_order 24: expected a number from 16 to 23",
     lambda: tessaleon.Channelizer(RATE, [(0, 8)], block_order=24)),
    ("factor past the order", ValueError, "decimation 2048 needs --block-order 17",
     lambda: tessaleon.extract(SAMPLES_1K, RATE, [(0, 2048)], block_order=16)),
    ("rate nan", ValueError, "sample rate nan: not a finite number",
     lambda: tessaleon.extract(SAMPLES_1K, float("nan"), [(0, 8)])),
    ("rate below 1 Hz", ValueError, "below 1 Hz", lambda: tessaleon.extract(SAMPLES_1K, "0.5", [(0, 8)])),
    ("channels not a list", ValueError, "channels 5", lambda: tessaleon.extract(SAMPLES_1K, RATE, 5)),
    ("bad frequency text", ValueError, "signal '1X:8'", lambda: tessaleon.extract(SAMPLES_1K, RATE, ["1X:8"])),
    ("absolute without centre", ValueError, "centre", lambda: tessaleon.extract(SAMPLES_1K, RATE, ["@1M:8"])),
    ("decimation past 64 bits", ValueError, "decimation 1180591620717411303424: not a whole number",
     lambda: tessaleon.extract(SAMPLES_1K, RATE, [(0, 2**70)])),
    ("offset past 64 bits", ValueError, "offset 1180591620717411303424: not a whole number",
     lambda: tessaleon.extract(SAMPLES_1K, RATE, [(2**70, 8)])),
    ("path not a path", ValueError, "path 12: not a path", lambda: tessaleon.extract_file(12, [(0, 8)], rate=RATE)),
    ("jobs as text", ValueError, "jobs", lambda: tessaleon.extract_file("x.iq", [(0, 8)], rate=RATE, jobs="2")),
    ("centre not finite", ValueError, "center nan: not a finite number",
     lambda: tessaleon.extract(SAMPLES_1K, RATE, ["@1M:8"], center=float("nan"))),
    ("null byte in the path", ValueError, "embedded null byte",
     lambda: tessaleon.extract_file("x.iq\0y", [(0, 8)], rate=RATE, output_dir=tempfile.gettempdir())),
    ("null byte in the folder", ValueError, "embedded null byte",
     lambda: tessaleon.extract_file("x.iq", [(0, 8)], rate=RATE, output_dir=tempfile.gettempdir() + "\0y")),
    ("missing capture", OSError, "capture nowhere.iq",
     lambda: tessaleon.extract_file("nowhere.iq", [(0, 8)], rate=RATE, output_dir=tempfile.gettempdir())),
]


@pytest.mark.parametrize("exception, words, call", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_input_raises(exception, words, call):
    with pytest.raises(exception) as raised:
        call()
    assert words in str(raised.value)


def test_extract_file_raises_the_tools_messages(capture):
    out = os.path.join(capture["folder"], "refused")
    with pytest.raises(ValueError, match="signal '5M:64': offset 5000000 Hz lies outside the capture's band"):
        tessaleon.extract_file(capture["path"], ["5M:64"], rate=RATE, output_dir=out)
    with pytest.raises(ValueError, match="no sample rate"):
        tessaleon.extract_file(capture["path"], [(0, 8)], output_dir=out)
    assert not os.path.exists(out)


def test_a_fractional_rate_is_the_tools(capture):
    """25e6 / 12 as a float or as text is the tool's 6250000/3 Hz: the same bytes."""
    pairs = capture["pairs"][:1_000_000]
    path = os.path.join(capture["folder"], "short.iq")
    pairs.tofile(path)
    out = os.path.join(capture["folder"], "fractional")
    subprocess.run([os.environ["TESSALEON_TOOL"], "-q", "-r", "2083333.3333333333", "-o", out, path, "900k:8"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(out, "900000_8.dat"), "rb") as written:
        tool = written.read()
    for rate in (25e6 / 12, "2083333.3333333333"):
        (output,) = tessaleon.extract(pairs, rate, [(900_000, 8)], dtype=numpy.int16)
        assert output.tobytes() == tool
    (whole,) = tessaleon.extract(pairs, 2_083_333, [(900_000, 8)], dtype=numpy.int16)
    assert whole.tobytes() != tool
    [(_, output_rate)] = tessaleon.extract_file(path, [(900_000, 8)], rate=25e6 / 12, output_dir=out + "-file")
    assert output_rate == 6_250_000 / 24


def test_channels_take_the_same_forms_everywhere(capture):
    pairs = capture["pairs"][:1_000_000]
    forms = ["1M:64", ("1e6", 64), (1e6, 64), "@101e6:64", ("1000000.0", 64), "@0.101G:64"]
    outputs = tessaleon.extract(pairs, RATE, forms, dtype=numpy.int16, center="100M")
    streamed = tessaleon.Channelizer(RATE, forms, dtype=numpy.int16, center=100e6)
    outputs += [numpy.concatenate(pieces) for pieces in zip(streamed.feed(pairs), streamed.finish())]
    assert all(numpy.array_equal(output, outputs[0]) for output in outputs)
    path = os.path.join(capture["folder"], "forms.iq")
    pairs.tofile(path)
    results = tessaleon.extract_file(path, forms[3:4], rate=RATE, center="0.1e9", output_dir=capture["folder"] + "/forms")
    assert open(results[0][0], "rb").read() == outputs[0].tobytes()


def test_channels_and_numbers_may_come_from_numpy_and_generators(capture):
    """Channels from a generator or the rows of an array, and numbers as
    numpy's float32 or a Fraction, are taken as the same list of ints."""
    import fractions
    pairs = capture["pairs"][:1_000_000]
    listed = [(1_000_000, 64), (-2_500_000, 8)]
    expected = tessaleon.extract(pairs, RATE, listed, dtype=numpy.int16)
    for rate, channels in [(RATE, (pair for pair in listed)), (RATE, numpy.array(listed)),
                           (numpy.float32(RATE), [(numpy.float32(f), d) for f, d in listed]),
                           (fractions.Fraction(RATE), [(fractions.Fraction(f), numpy.int32(d)) for f, d in listed])]:
        outputs = tessaleon.extract(pairs, rate, channels, dtype=numpy.int16)
        assert all(numpy.array_equal(got, want) for got, want in zip(outputs, expected))
    streamed = tessaleon.Channelizer(RATE, (pair for pair in listed), dtype=numpy.int16)
    pieces = zip(streamed.feed(pairs), streamed.finish())
    assert all(numpy.array_equal(numpy.concatenate(got), want) for got, want in zip(pieces, expected))
    path = os.path.join(capture["folder"], "numpy-forms.iq")
    pairs.tofile(path)
    results = tessaleon.extract_file(path, (pair for pair in listed), rate=numpy.float32(RATE),
                                     output_dir=capture["folder"] + "/numpy-forms")
    assert [open(name, "rb").read() for name, _ in results] == [want.tobytes() for want in expected]


def test_values_beyond_the_bound_are_clamped_with_the_tools_warning():
    """Float values beyond 65536 times full scale are clamped to it, as the
    tool does, and counted in a RuntimeWarning as the tool warns."""
    tone = (0.25 * numpy.exp(2j * numpy.pi * 0.01 * numpy.arange(100_000))).astype(numpy.complex64)
    loud = tone.copy()
    loud[[10, 500, 50_000]] = [1e9 + 0j, -1e30j, 65536 + 7e6j]
    bounded = tone.copy()
    bounded[[10, 500, 50_000]] = [65536 + 0j, -65536j, 65536 + 65536j]
    with pytest.warns(RuntimeWarning, match="samples: 3 of their values .* beyond 65536 times full scale"):
        (clamped,) = tessaleon.extract(loud, 1_000_000, [(10_000, 8)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        (expected,) = tessaleon.extract(bounded, 1_000_000, [(10_000, 8)])
    assert clamped.tobytes() == expected.tobytes()
    stream = tessaleon.Channelizer(1_000_000, [(10_000, 8)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(stream.feed(loud)[0]) == 0  # within the first block, not yet transformed
    with pytest.warns(RuntimeWarning, match="samples: 3 of their values"):
        assert stream.finish()[0].tobytes() == expected.tobytes()


def test_a_fractional_channel_centres_a_fractional_tone():
    """A tone at 1000000.5 Hz comes out of the channel at 1000000.5 Hz at 0 Hz,
    with no drift over the capture; the channel at 1000000 Hz turns by half a
    turn a second. The same from a SigMF centre half a hertz off, named by
    the digits that read back."""
    rate, samples = 10_000_000, 4_000_000
    time_ = numpy.arange(samples, dtype=numpy.float64)
    tone = (0.5 * numpy.exp(2j * numpy.pi * ((1_000_000.5 * time_ / rate) % 1))).astype(numpy.complex64)
    fractional, whole = tessaleon.extract(tone, rate, [("1000000.5", 64), (1_000_000, 64)])
    middle = slice(200, -200)
    turns = numpy.unwrap(numpy.angle(fractional[middle].astype(numpy.complex128))) / (2 * numpy.pi)
    assert numpy.ptp(turns) < 1e-4
    drift = numpy.unwrap(numpy.angle(whole[middle].astype(numpy.complex128))) / (2 * numpy.pi)
    assert abs((drift[-1] - drift[0]) - 0.5 * (len(drift) - 1) * 64 / rate) < 1e-3
    with tempfile.TemporaryDirectory() as folder:
        tone.tofile(os.path.join(folder, "rec.sigmf-data"))
        with open(os.path.join(folder, "rec.sigmf-meta"), "w") as meta:
            meta.write('{"global": {"core:datatype": "cf32_le", "core:sample_rate": 10000000, "core:version": "1.0.0"},'
                       ' "captures": [{"core:sample_start": 0, "core:frequency": 433920000.5}], "annotations": []}')
        [(path, _)] = tessaleon.extract_file(os.path.join(folder, "rec.sigmf-meta"), ["@434.920001e6:64"],
                                             output_dir=folder)
        assert os.path.basename(path) == "1000000.5_64.dat"
        assert numpy.array_equal(numpy.fromfile(path, dtype="<c8"), fractional)


def test_a_finished_stream_takes_no_more():
    channelizer = tessaleon.Channelizer(RATE, [(0, 8)])
    assert [len(a) for a in channelizer.feed(SAMPLES_1K)] == [0]
    assert [len(a) for a in channelizer.finish()] == [125]
    with pytest.raises(ValueError, match="finished"):
        channelizer.feed(SAMPLES_1K)


def test_ctrl_c_ends_a_stream_that_extract_file_reads():
    """As in the tool: the first Ctrl-C ends the capture where it is, and the
    outputs of what had arrived are complete (the interpreter's own handler
    would only run once the call returns, at the stream's end)."""
    with tempfile.TemporaryDirectory() as folder:
        fifo, out = os.path.join(folder, "fifo"), os.path.join(folder, "out")
        os.mkfifo(fifo)
        script = ("import sys, tessaleon\n"
                  "print(tessaleon.extract_file(sys.argv[1], [(0, 8)], rate=1_000_000, output_dir=sys.argv[2]))\n")
        child = subprocess.Popen([sys.executable, "-c", script, fifo, out], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        writer = open_for_writing(fifo, child)
        os.write(writer, numpy.ones(2000, dtype=numpy.int16).tobytes())  # 1000 samples; the writer stays
        try:
            time.sleep(1.5)
            child.send_signal(signal.SIGINT)
            printed, said = child.communicate(timeout=20)
        finally:
            child.kill()
            os.close(writer)
        assert child.returncode == 0, said
        assert b"0_8.dat" in printed
        assert os.path.getsize(os.path.join(out, "0_8.dat")) == 1000 // 8 * 4


def test_a_channel_at_a_rate_is_the_same_everywhere(capture):
    pairs = capture["pairs"][:3_000_000]
    forms = [(1_000_000, "48k"), "1M:48kHz"]
    length = len(pairs) * 48_000 // RATE
    outputs = tessaleon.extract(pairs, RATE, forms, dtype=numpy.int16)
    assert outputs[0].shape == (length, 2) and numpy.array_equal(outputs[0], outputs[1])
    streamed = tessaleon.Channelizer(RATE, forms[:1], dtype=numpy.int16)
    pieces = [streamed.feed(pairs[:1_234_567])[0], streamed.feed(pairs[1_234_567:])[0], streamed.finish()[0]]
    assert numpy.array_equal(numpy.concatenate(pieces), outputs[0])
    path = os.path.join(capture["folder"], "rate.iq")
    pairs.tofile(path)
    results = tessaleon.extract_file(path, forms[:1], rate=RATE, output_dir=capture["folder"] + "/rate")
    assert results[0][0].endswith("1000000_48000Hz.dat") and results[0][1] == 48_000
    assert open(results[0][0], "rb").read() == outputs[0].tobytes()


def test_ctrl_c_abandons_as_the_tools_does(capture):
    """On a file, Ctrl-C abandons the run with nothing replaced; on a stream a
    second Ctrl-C abandons it; and after stream runs on two threads, Ctrl-C
    still raises KeyboardInterrupt."""
    run = ("import os, sys, threading, time, tessaleon\n"
           "case, capture, out = sys.argv[1:4]\n"
           "try:\n"
           "    if case == 'file':\n"
           "        tessaleon.extract_file(capture, [(f * 1000, 8) for f in range(-4000, 4001, 500)], rate=10_000_000,\n"
           "                               output_dir=out, jobs=1)\n"
           "    elif case == 'stream':\n"
           "        tessaleon.extract_file(capture, [(0, 8)], rate=1_000_000, output_dir=out)\n"
           "    else:\n"
           "        threads = [threading.Thread(target=tessaleon.extract_file, args=(f, [(0, 8)]),\n"
           "                                    kwargs={'rate': 1_000_000, 'output_dir': out + str(k)})\n"
           "                   for k, f in enumerate(capture.split(','))]\n"
           "        [t.start() for t in threads]\n"
           "        [t.join() for t in threads]\n"
           "        print('ready', flush=True)\n"
           "        time.sleep(30)\n"
           "    print('finished', flush=True)\n"
           "except KeyboardInterrupt:\n"
           "    print('interrupted', flush=True)\n")

    def interrupted(case, target, out, interrupt):
        child = subprocess.Popen([sys.executable, "-c", run, case, target, out], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        # A child that hangs is ended, so that no read of its output waits for ever.
        watchdog = threading.Timer(120, child.kill)
        watchdog.start()
        try:
            interrupt(child)
            printed, said = child.communicate(timeout=60)
        finally:
            watchdog.cancel()
            child.kill()
        sys.stderr.write(said.decode(errors="replace"))  # shown with a failure
        return printed.decode()


    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "out")
        os.mkdir(out)
        earlier = os.path.join(out, "0_8.dat")
        with open(earlier, "wb") as f:
            f.write(b"earlier")

        def once_writing(child):
            for _ in range(600):
                if any(".tessaleon-partial" in name for name in os.listdir(out)):
                    break
                time.sleep(0.01)
            time.sleep(0.2)
            child.send_signal(signal.SIGINT)
        assert interrupted("file", capture["path"], out, once_writing).endswith("interrupted\n")
        assert open(earlier, "rb").read() == b"earlier"
        assert not [name for name in os.listdir(out) if ".tessaleon-" in name]

        fifos = [os.path.join(folder, f"fifo{k}") for k in range(2)]
        for fifo in fifos:
            os.mkfifo(fifo)

        def feeding(count, presses):
            def interrupt(child):
                writers = [open_for_writing(fifo, child) for fifo in fifos[:count]]
                for writer in writers:
                    os.write(writer, numpy.ones(2000, dtype=numpy.int16).tobytes())
                time.sleep(1.5)
                for _ in range(presses):
                    child.send_signal(signal.SIGINT)
                    time.sleep(0.02)  # two at once would be one; the last block takes longer
                if count == 2:
                    # The streams end here whether or not the press came
                    # before both were read (a slow machine): then Ctrl-C
                    # must still work.
                    for writer in writers:
                        os.close(writer)
                    while child.stdout.readline() not in (b"ready\n", b""):
                        pass
                    child.send_signal(signal.SIGINT)
                    return
                for writer in writers:
                    os.close(writer)
            return interrupt
        assert interrupted("stream", fifos[0], out, feeding(1, 2)).endswith("interrupted\n")
        assert open(earlier, "rb").read() == b"earlier"
        assert interrupted("threads", ",".join(fifos), out, feeding(2, 1)) == "interrupted\n"
        assert all(os.path.getsize(os.path.join(out + str(k), "0_8.dat")) == 1000 // 8 * 4 for k in range(2))
