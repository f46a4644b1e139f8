"""The channelizer block in flowgraphs of GNU Radio's own blocks, against the tool."""
import os
import subprocess
import tempfile

import pytest
from gnuradio import blocks, gr, tessaleon

RATE = 10_000_000
# Two blocks and a partial third: GNU Radio's chunks cross the block boundaries.
SAMPLES = 17_000_000
CHANNELS = [(1_000_000, 64), (-2_500_000, 8), (2_000_000, 2), (1_234_567, 16)]


@pytest.fixture(scope="module")
def capture():
    """A generated 16-bit capture and the tool's cf32_le files of CHANNELS on 1 and 4 threads."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "capture.iq")
        subprocess.run([os.environ["TESSALEON_MAKE_CAPTURE"], path, str(SAMPLES), str(RATE),
                        "1000000:8000", "-2500000:30000", "2000000:2000", "1234567:300"], check=True)
        # No measured plans from the user's cache: the test's runs plan alike.
        env = dict(os.environ, XDG_CACHE_HOME=folder)
        files = {}
        for jobs in (1, 4):
            out = os.path.join(folder, f"tool-{jobs}")
            subprocess.run([os.environ["TESSALEON_TOOL"], "-q", "-j", str(jobs), "--no-metadata",
                            "--output-type", "cf32_le", "-r", str(RATE), "-o", out, path]
                           + [f"{f}:{d}" for f, d in CHANNELS], check=True, env=env)
            files[jobs] = [os.path.join(out, f"{f}_{d}.dat") for f, d in CHANNELS]
        yield {"path": path, "folder": folder, "files": files}


def read(path):
    with open(path, "rb") as stored:
        return stored.read()


@pytest.mark.parametrize("jobs, max_items", [(1, None), (4, 4099)])
def test_outputs_are_byte_identical_to_the_tools_cf32_files(capture, jobs, max_items):
    tb = gr.top_block()
    source = blocks.file_source(gr.sizeof_short, capture["path"], False)
    to_complex = blocks.interleaved_short_to_complex(False, False, 32768.0)
    channelizer = tessaleon.channelizer(RATE, CHANNELS)
    tb.connect(source, to_complex, channelizer)
    outputs = []
    for k, (f, d) in enumerate(CHANNELS):
        outputs.append(os.path.join(capture["folder"], f"block-{jobs}-{f}_{d}.cf32"))
        sink = blocks.file_sink(gr.sizeof_gr_complex, outputs[-1], False)
        sink.set_unbuffered(False)
        tb.connect((channelizer, k), sink)
    # An odd bound on the items per call gives chunks of every size.
    if max_items is None:
        tb.run()
    else:
        tb.run(max_items)
    del tb, source, to_complex, channelizer
    for (f, d), produced, expected in zip(CHANNELS, outputs, capture["files"][jobs]):
        assert os.path.getsize(produced) == SAMPLES // d * 8, (f, d)
        assert read(produced) == read(expected), (f, d)
        os.remove(produced)
