#!/usr/bin/env python3
"""Writes a scene of GNU Radio's own signal sources as cf32_le at 2 MHz:
usage: gnuradio_scene.py OUTPUT SAMPLES.

Noise at -40 dBFS; tones at -700 kHz and +650 kHz; QPSK of 250k symbols/s
(root raised cosine, excess bandwidth 0.35) at -250 kHz; NBFM of low-passed
noise (2.5 kHz rms deviation, 3 kHz audio) at +300 kHz. Every source has a
fixed seed, so the file is the same from run to run.
"""
import sys

import numpy
from gnuradio import analog, blocks, digital, filter, gr

RATE = 2e6


def shifted(top, source, frequency):
    """The source moved to `frequency` by a complex oscillator."""
    mixer = blocks.multiply_cc()
    top.connect(source, (mixer, 0))
    top.connect(analog.sig_source_c(RATE, analog.GR_COS_WAVE, frequency, 1.0), (mixer, 1))
    return mixer


def main():
    output, samples = sys.argv[1], int(sys.argv[2])
    top = gr.top_block()
    parts = [
        analog.noise_source_c(analog.GR_GAUSSIAN, 0.01, 1),
        analog.sig_source_c(RATE, analog.GR_COS_WAVE, -700e3, 0.02),
        analog.sig_source_c(RATE, analog.GR_COS_WAVE, 650e3, 0.005),
    ]

    bits = blocks.vector_source_b(numpy.random.default_rng(2).integers(0, 256, 1 << 16).tolist(), True)
    qpsk = digital.generic_mod(digital.constellation_qpsk().base(), differential=False,
                               samples_per_symbol=8, excess_bw=0.35)
    level = blocks.multiply_const_cc(0.05)
    top.connect(bits, qpsk, level)
    parts.append(shifted(top, level, -250e3))

    audio = analog.noise_source_f(analog.GR_GAUSSIAN, 1.0, 3)
    lowpass = filter.fir_filter_fff(1, filter.firdes.low_pass(1.0, RATE, 3e3, 1e3))
    # The filtered noise has about 0.055 rms: 2.5 kHz rms deviation.
    modulator = analog.frequency_modulator_fc(2 * numpy.pi * 2500 / 0.055 / RATE)
    nbfm = blocks.multiply_const_cc(0.01)
    top.connect(audio, lowpass, modulator, nbfm)
    parts.append(shifted(top, nbfm, 300e3))

    total = blocks.add_cc()
    for index, part in enumerate(parts):
        top.connect(part, (total, index))
    top.connect(total, blocks.head(gr.sizeof_gr_complex, samples), blocks.file_sink(gr.sizeof_gr_complex, output))
    top.run()


if __name__ == "__main__":
    main()
