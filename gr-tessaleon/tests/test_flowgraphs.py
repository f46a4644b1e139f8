"""The channelizer block in flowgraphs of GNU Radio's own blocks, against the tool."""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import numpy
import pmt
import pytest
from gnuradio import analog, blocks, gr, tessaleon

RATE = 10_000_000
# Two blocks and a partial third: GNU Radio's chunks cross the block boundaries.
SAMPLES = 17_000_000
CHANNELS = [(1_000_000, 64), (-2_500_000, 8), (2_000_000, 2), (1_234_567, 16)]


@pytest.fixture(scope="module")
def capture():
    """A generated 16-bit capture and the tool's cf32_le files of CHANNELS on 1, 3 and 4 threads
    at block order 23 and on 2 at 16, by (threads, order)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "capture.iq")
        subprocess.run([os.environ["TESSALEON_MAKE_CAPTURE"], path, str(SAMPLES), str(RATE),
                        "1000000:8000", "-2500000:30000", "2000000:2000", "1234567:300"], check=True)
        # No measured plans from the user's cache: the test's runs plan alike.
        env = dict(os.environ, XDG_CACHE_HOME=folder)
        files = {}
        for jobs, order in ((1, 23), (3, 23), (4, 23), (2, 16)):
            out = os.path.join(folder, f"tool-{jobs}-{order}")
            subprocess.run([os.environ["TESSALEON_TOOL"], "-q", "-j", str(jobs), "--no-metadata",
                            "--block-order", str(order), "--output-type", "cf32_le", "-r", str(RATE),
                            "-o", out, path] + [f"{f}:{d}" for f, d in CHANNELS], check=True, env=env)
            files[jobs, order] = [os.path.join(out, f"{f}_{d}.dat") for f, d in CHANNELS]
        yield {"path": path, "folder": folder, "files": files}


def read(path):
    with open(path, "rb") as stored:
        return stored.read()


@pytest.mark.parametrize("jobs, max_items, retuned, order", [
    (1, None, False, 23), (4, 4099, False, 23), (3, None, True, 23),
    # 277 blocks of the shortest order, in chunks that cross them.
    (2, 4099, False, 16),
])
def test_outputs_are_byte_identical_to_the_tools_cf32_files(capture, jobs, max_items, retuned, order):
    tb = gr.top_block()
    source = blocks.file_source(gr.sizeof_short, capture["path"], False)
    to_complex = blocks.interleaved_short_to_complex(False, False, 32768.0)
    if retuned:
        # Moved by a command before the first block: as if it had been there.
        channelizer = tessaleon.channelizer(RATE, [(0, 64)] + CHANNELS[1:], order, jobs)
        command = pmt.make_dict()
        command = pmt.dict_add(command, pmt.intern("channel"), pmt.from_long(0))
        command = pmt.dict_add(command, pmt.intern("freq"), pmt.from_double(CHANNELS[0][0]))
        channelizer.to_basic_block()._post(pmt.intern("command"), command)
    else:
        channelizer = tessaleon.channelizer(RATE, CHANNELS, order, jobs)
    tb.connect(source, to_complex, channelizer)
    outputs = []
    for k, (f, d) in enumerate(CHANNELS):
        outputs.append(os.path.join(capture["folder"], f"block-{jobs}-{order}-{f}_{d}.cf32"))
        sink = blocks.file_sink(gr.sizeof_gr_complex, outputs[-1], False)
        sink.set_unbuffered(False)
        tb.connect((channelizer, k), sink)
    # An odd bound on the items per call gives chunks of every size.
    if max_items is None:
        tb.run()
    else:
        tb.run(max_items)
    del tb, source, to_complex, channelizer
    for (f, d), produced, expected in zip(CHANNELS, outputs, capture["files"][jobs, order]):
        assert os.path.getsize(produced) == SAMPLES // d * 8, (f, d)
        assert read(produced) == read(expected), (f, d)
        os.remove(produced)


@pytest.mark.parametrize("arguments, message", [
    ((RATE, [(1_000_000, 64)], 15), "block_order 15: expected a number from 16 to 23"),
    ((RATE, [(1_000_000, 64)], 24), "block_order 24: expected a number from 16 to 23"),
    ((RATE, [(0, 2048)], 16), "decimation 2048 needs block_order 17 or more (block_order 16 gives decimations up to 1024)"),
    ((RATE, [(1_000_000, 3)]), "decimation 3: expected a power of two"),
    ((RATE, [(4_950_000, 64)]), "leaves the input's band (|offset| at most 4921875 Hz"),
    ((RATE, [(1_000_000.5, 64)]), "expected a whole number of hertz"),
    ((RATE, []), "no channel"),
    ((-1.0, [(0, 64)]), "sample_rate"),
    ((RATE, [(0, 64)], 23, 0), "threads 0"),
])
def test_bad_parameters_are_refused_with_what_is_wrong(arguments, message):
    with pytest.raises(ValueError, match=r"tessaleon\.channelizer: .*" + re.escape(message)):
        tessaleon.channelizer(*arguments)


def test_the_example_compiles_to_its_python_which_runs_to_its_end():
    examples = os.environ["TESSALEON_EXAMPLES"]
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["grcc", "-o", folder, os.path.join(examples, "tessaleon_channels.grc")], check=True,
                       stdout=subprocess.DEVNULL)
        generated = os.path.join(folder, "tessaleon_channels.py")
        assert read(generated) == read(os.path.join(examples, "tessaleon_channels.py")), \
            "examples/tessaleon_channels.py is not what grcc makes of the flowgraph"
        # 5 s of samples at 2.4 MS/s through a throttle, then the head ends it.
        subprocess.run([sys.executable, generated], cwd=folder, check=True, timeout=120)
        for name, decimation in [("300000_32", 32), ("-600000_32", 32), ("850000_16", 16)]:
            assert os.path.getsize(os.path.join(folder, name + ".cf32")) == 12_000_000 // decimation * 8


@pytest.mark.parametrize("channels, words", [
    ("[(300000.5, 32)]", "f == int(f)"),
    ("[(0, 2048)]", "range(block_order - 5)"),
    ("[(1190000, 32)]", "abs(f) + sample_rate / (2 * d) <= sample_rate / 2"),
])
def test_grcc_refuses_channels_the_block_would_refuse(channels, words):
    """What the block refuses when the flowgraph starts, GRC refuses as the
    flowgraph is compiled: the example with other channels (at 2.4 MS/s)."""
    with open(os.path.join(os.environ["TESSALEON_EXAMPLES"], "tessaleon_channels.grc")) as example:
        flowgraph = example.read()
    flowgraph = flowgraph.replace("[(300000, 32), (-600000, 32), (850000, 16)]", channels[:-1] + ", (0, 8), (0, 16)]")
    flowgraph = flowgraph.replace("block_order: '23'", "block_order: '16'")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "changed.grc")
        with open(path, "w") as changed:
            changed.write(flowgraph)
        compiled = subprocess.run(["grcc", "-o", folder, path], capture_output=True, text=True)
        assert compiled.returncode != 0 and words in compiled.stdout + compiled.stderr
        assert not os.path.exists(os.path.join(folder, "tessaleon_channels.py"))


class Tagger(gr.sync_block):
    """Passes its input on and tags it at the given input samples."""

    def __init__(self, tags):
        gr.sync_block.__init__(self, "tagger", in_sig=[numpy.complex64], out_sig=[numpy.complex64])
        self.waiting = sorted(tags, key=lambda tag: tag[0])

    def work(self, input_items, output_items):
        count = len(input_items[0])
        output_items[0][:] = input_items[0]
        first = self.nitems_written(0)
        while self.waiting and self.waiting[0][0] < first + count:
            offset, key, value = self.waiting.pop(0)
            self.add_item_tag(0, offset, pmt.intern(key), value)
        return count


def tags_of(sink):
    return [(tag.offset, pmt.symbol_to_string(tag.key), tag.value) for tag in sink.tags()]


def test_outputs_are_tagged_at_their_first_sample_and_follow_the_inputs_tags():
    samples = 9_000_000  # one block and a part
    channels = [(1_000_000, 64), (-2_000_000, 8)]
    tb = gr.top_block()
    source = analog.sig_source_c(RATE, analog.GR_COS_WAVE, 1_000_000, 0.5)
    head = blocks.head(gr.sizeof_gr_complex, samples)
    tagger = Tagger([
        (0, "rx_time", pmt.make_tuple(pmt.from_uint64(100), pmt.from_double(0.25))),
        (0, "rx_freq", pmt.from_double(433e6)),
        (1_000_001, "rx_time", pmt.make_tuple(pmt.from_uint64(200), pmt.from_double(0.5))),
        (5_000_003, "burst", pmt.from_long(7)),
    ])
    channelizer = tessaleon.channelizer(RATE, channels)
    sinks = [blocks.vector_sink_c() for _ in channels]
    tb.connect(source, head, tagger, channelizer)
    for k, sink in enumerate(sinks):
        tb.connect((channelizer, k), sink)
    tb.run()
    for (f, d), sink in zip(channels, sinks):
        assert len(sink.data()) == samples // d
        tags = {(offset, key): value for offset, key, value in tags_of(sink)}
        assert len(tags) == 5
        assert pmt.to_double(tags[(0, "rx_rate")]) == RATE / d
        assert pmt.to_double(tags[(0, "rx_freq")]) == 433e6 + f
        assert pmt.equal(tags[(0, "rx_time")], pmt.make_tuple(pmt.from_uint64(100), pmt.from_double(0.25)))
        # A later rx_time comes out at the first output sample at or after it,
        # moved to that sample's time; other tags only move.
        later = -(-1_000_001 // d)
        time = tags[(later, "rx_time")]
        assert pmt.to_uint64(pmt.tuple_ref(time, 0)) == 200
        assert pmt.to_double(pmt.tuple_ref(time, 1)) == pytest.approx(0.5 + (later * d - 1_000_001) / RATE, abs=1e-12)
        assert pmt.to_long(tags[(-(-5_000_003 // d), "burst")]) == 7


def command(channel, freq):
    message = pmt.dict_add(pmt.make_dict(), pmt.intern("channel"), pmt.from_long(channel))
    return pmt.dict_add(message, pmt.intern("freq"), freq)


@pytest.mark.parametrize("commands, offset", [
    ([], -1e6),
    ([command(0, pmt.from_double(-500_000.2))], -500_000),  # to the hertz
    # Refused, with a warning: no such channel, off the band, not a dict.
    ([command(1, pmt.from_double(0)), command(0, pmt.from_double(4.9e6)), pmt.from_long(3)], -1e6),
])
def test_without_tags_the_first_sample_says_rate_and_offset(commands, offset):
    tb = gr.top_block()
    source = analog.sig_source_c(RATE, analog.GR_COS_WAVE, 0, 0.5)
    channelizer = tessaleon.channelizer(RATE, [(-1_000_000, 4)])
    for message in commands:  # taken before the first block
        channelizer.to_basic_block()._post(pmt.intern("command"), message)
    sink = blocks.vector_sink_c()
    tb.connect(source, blocks.head(gr.sizeof_gr_complex, 100_000), channelizer, sink)
    tb.run()
    assert len(sink.data()) == 25_000
    assert sorted((offset, key, pmt.to_double(value)) for offset, key, value in tags_of(sink)) == \
        [(0, "rx_freq", offset), (0, "rx_rate", RATE / 4)]


def test_tags_and_commands_of_other_shapes_pass_or_are_ignored_and_the_graph_runs_on():
    """Tags named rx_time, rx_freq or rx_rate that are not the numbers GNU
    Radio's sources give pass unchanged, as other tags do; a command whose
    frequency is complex is ignored, one whose index is a uint64 is taken."""
    odd = [
        (16, "rx_time", pmt.make_tuple(pmt.intern("noon"), pmt.intern("soon"))),
        (48, "rx_time", pmt.make_tuple(pmt.from_long(-5), pmt.from_double(0.5))),
        (80, "rx_time", pmt.make_tuple(pmt.from_uint64(5), pmt.from_double(float("nan")))),
        (112, "rx_freq", pmt.from_complex(1 + 2j)),
        (144, "rx_rate", pmt.from_complex(3j)),
    ]
    tb = gr.top_block()
    tagger = Tagger(odd)
    channelizer = tessaleon.channelizer(1_000_000, [(0, 8), (100_000, 16)], 16)
    channelizer.to_basic_block()._post(pmt.intern("command"), command(1, pmt.from_complex(1j)))
    channelizer.to_basic_block()._post(pmt.intern("command"), command(0, pmt.from_long(0)))
    message = pmt.dict_add(pmt.make_dict(), pmt.intern("channel"), pmt.from_uint64(0))
    channelizer.to_basic_block()._post(pmt.intern("command"), pmt.dict_add(message, pmt.intern("freq"),
                                                                           pmt.from_double(2000)))
    sinks = [blocks.vector_sink_c() for _ in range(2)]
    tb.connect(analog.sig_source_c(1_000_000, analog.GR_COS_WAVE, 1000, 0.5),
               blocks.head(gr.sizeof_gr_complex, 200_000), tagger, channelizer)
    for k, sink in enumerate(sinks):
        tb.connect((channelizer, k), sink)
    ended = threading.Event()
    threading.Thread(target=lambda: (tb.run(), ended.set()), daemon=True).start()
    assert ended.wait(60), "the graph did not end"
    for (f, d), sink in zip([(2000, 8), (100_000, 16)], sinks):
        assert len(sink.data()) == 200_000 // d
        tags = {(offset, key): value for offset, key, value in tags_of(sink)}
        assert pmt.to_double(tags[(0, "rx_freq")]) == f and pmt.to_double(tags[(0, "rx_rate")]) == 1_000_000 / d
        for sample, key, value in odd:
            assert pmt.equal(tags[(-(-sample // d), key)], value)


def threads_end_at(count):
    """True once the process has no more than `count` threads again (threads
    an earlier test left may end meanwhile; a joined thread may
    take a moment to leave the system's list)."""
    for _ in range(600):
        if len(os.listdir("/proc/self/task")) <= count:
            return True
        time.sleep(0.05)
    return False


def test_live_stream_ends_cleanly_when_a_head_stops_it_and_runs_again():
    """Live from a throttled source: a head behind one output stops the graph,
    whose threads all end (the block's own too), and the graph runs again
    from a fresh start."""
    rate = 2_400_000
    before = len(os.listdir("/proc/self/task"))
    tb = gr.top_block()
    source = analog.sig_source_c(rate, analog.GR_COS_WAVE, 100_000, 0.5)
    throttle = blocks.throttle(gr.sizeof_gr_complex, rate)
    channelizer = tessaleon.channelizer(rate, [(100_000, 32), (-300_000, 16)], threads=2)
    head = blocks.head(gr.sizeof_gr_complex, 1000)
    sink = blocks.vector_sink_c()
    tb.connect(source, throttle, channelizer, head, sink)
    tb.connect((channelizer, 1), blocks.null_sink(gr.sizeof_gr_complex))
    for run in (1, 2):
        ended = threading.Event()
        waiter = threading.Thread(target=lambda: (tb.run(), ended.set()))
        waiter.start()
        # The first block's output comes 3.4 s of samples after the start.
        assert ended.wait(60), "the graph did not stop"
        waiter.join()
        assert len(sink.data()) == 1000 * run
        assert threads_end_at(before)
        head.reset()


class OneBlockThenWait(gr.sync_block):
    """A live source: gives `count` samples of a tone, then none, without
    ending its stream, until the graph is stopped."""

    def __init__(self, count, rate, frequency):
        gr.sync_block.__init__(self, "one block then wait", in_sig=None, out_sig=[numpy.complex64])
        self.tone = (0.5 * numpy.exp(2j * numpy.pi * frequency / rate * numpy.arange(count))).astype(numpy.complex64)

    def work(self, input_items, output_items):
        given = self.nitems_written(0)
        count = min(len(output_items[0]), len(self.tone) - given)
        if count <= 0:
            time.sleep(0.001)
            return 0
        output_items[0][:count] = self.tone[given:given + count]
        return count


def test_live_output_of_a_block_leaves_before_any_later_sample_arrives():
    """block_order 16's first block (63488 samples) is channelized and passed
    on as soon as its last sample is in, while its source stays open and
    gives nothing more: no output waits for samples of the next block."""
    rate = 2_400_000
    block = 63488  # 2^16 - 2^11
    # Outputs of the block's last 1024 samples need the filters' look-ahead
    # into the next block (half the 2048-sample overlap); all the others are due.
    due = block - 1024
    tb = gr.top_block()
    source = OneBlockThenWait(block, rate, 100_000)
    channelizer = tessaleon.channelizer(rate, [(100_000, 32), (-300_000, 16)], 16)
    first, second = blocks.vector_sink_c(), blocks.vector_sink_c()
    tb.connect(source, channelizer, first)
    tb.connect((channelizer, 1), second)
    tb.start()
    try:
        # Not a speed limit: only how long a hung graph may take to fail.
        deadline = time.monotonic() + 30
        while (len(first.data()) < due // 32 or len(second.data()) < due // 16) and time.monotonic() < deadline:
            time.sleep(0.005)
    finally:
        tb.stop()
        tb.wait()
    assert source.nitems_written(0) == block
    assert len(first.data()) == due // 32, "the first block's samples did not come out while the source waited"
    assert len(second.data()) == due // 16
    # The tone at the channel's centre comes out at 0 Hz, at its level.
    assert numpy.allclose(numpy.abs(numpy.array(first.data())[len(first.data()) // 2:]), 0.5, atol=0.01)
