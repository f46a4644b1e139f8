#!/usr/bin/env python3
# -*- coding: utf-8 -*-

#
# SPDX-License-Identifier: GPL-3.0
#
# GNU Radio Python Flow Graph
# Title: Three channels from one wideband stream
# Author: Tessaleon developers
# Description: Three channels of a wideband stream, each to a file of complex floats at its own rate
# GNU Radio version: 3.10.5.1

from gnuradio import analog
from gnuradio import blocks
from gnuradio import gr
from gnuradio.filter import firdes
from gnuradio.fft import window
import sys
import signal
from argparse import ArgumentParser
from gnuradio.eng_arg import eng_float, intx
from gnuradio import eng_notation
from gnuradio import tessaleon




class tessaleon_channels(gr.top_block):

    def __init__(self):
        gr.top_block.__init__(self, "Three channels from one wideband stream", catch_exceptions=True)

        ##################################################
        # Variables
        ##################################################
        self.seconds = seconds = 5
        self.samp_rate = samp_rate = 2.4e6
        self.channels = channels = [(300000, 32), (-600000, 32), (850000, 16)]

        ##################################################
        # Blocks
        ##################################################

        self.tessaleon_channelizer_0 = tessaleon.channelizer(samp_rate, channels, 23, 1)
        self.blocks_throttle_0 = blocks.throttle(gr.sizeof_gr_complex*1, samp_rate,True)
        self.blocks_head_0 = blocks.head(gr.sizeof_gr_complex*1, (int(samp_rate * seconds)))
        self.blocks_file_sink_2 = blocks.file_sink(gr.sizeof_gr_complex*1, "{}_{}.cf32".format(*channels[2]), False)
        self.blocks_file_sink_2.set_unbuffered(False)
        self.blocks_file_sink_1 = blocks.file_sink(gr.sizeof_gr_complex*1, "{}_{}.cf32".format(*channels[1]), False)
        self.blocks_file_sink_1.set_unbuffered(False)
        self.blocks_file_sink_0 = blocks.file_sink(gr.sizeof_gr_complex*1, "{}_{}.cf32".format(*channels[0]), False)
        self.blocks_file_sink_0.set_unbuffered(False)
        self.blocks_add_xx_0 = blocks.add_vcc(1)
        self.analog_sig_source_x_2 = analog.sig_source_c(samp_rate, analog.GR_COS_WAVE, 850000, 0.05, 0, 0)
        self.analog_sig_source_x_1 = analog.sig_source_c(samp_rate, analog.GR_COS_WAVE, (-600000), 0.1, 0, 0)
        self.analog_sig_source_x_0 = analog.sig_source_c(samp_rate, analog.GR_COS_WAVE, 300000, 0.2, 0, 0)
        self.analog_noise_source_x_0 = analog.noise_source_c(analog.GR_GAUSSIAN, 0.01, 0)


        ##################################################
        # Connections
        ##################################################
        self.connect((self.analog_noise_source_x_0, 0), (self.blocks_add_xx_0, 3))
        self.connect((self.analog_sig_source_x_0, 0), (self.blocks_add_xx_0, 0))
        self.connect((self.analog_sig_source_x_1, 0), (self.blocks_add_xx_0, 1))
        self.connect((self.analog_sig_source_x_2, 0), (self.blocks_add_xx_0, 2))
        self.connect((self.blocks_add_xx_0, 0), (self.blocks_throttle_0, 0))
        self.connect((self.blocks_head_0, 0), (self.tessaleon_channelizer_0, 0))
        self.connect((self.blocks_throttle_0, 0), (self.blocks_head_0, 0))
        self.connect((self.tessaleon_channelizer_0, 0), (self.blocks_file_sink_0, 0))
        self.connect((self.tessaleon_channelizer_0, 1), (self.blocks_file_sink_1, 0))
        self.connect((self.tessaleon_channelizer_0, 2), (self.blocks_file_sink_2, 0))


    def get_seconds(self):
        return self.seconds

    def set_seconds(self, seconds):
        self.seconds = seconds
        self.blocks_head_0.set_length((int(self.samp_rate * self.seconds)))

    def get_samp_rate(self):
        return self.samp_rate

    def set_samp_rate(self, samp_rate):
        self.samp_rate = samp_rate
        self.analog_sig_source_x_0.set_sampling_freq(self.samp_rate)
        self.analog_sig_source_x_1.set_sampling_freq(self.samp_rate)
        self.analog_sig_source_x_2.set_sampling_freq(self.samp_rate)
        self.blocks_throttle_0.set_sample_rate(self.samp_rate)
        self.blocks_head_0.set_length((int(self.samp_rate * self.seconds)))

    def get_channels(self):
        return self.channels

    def set_channels(self, channels):
        self.channels = channels
        self.blocks_file_sink_0.open("{}_{}.cf32".format(*self.channels[0]))
        self.blocks_file_sink_1.open("{}_{}.cf32".format(*self.channels[1]))
        self.blocks_file_sink_2.open("{}_{}.cf32".format(*self.channels[2]))




def main(top_block_cls=tessaleon_channels, options=None):
    tb = top_block_cls()

    def sig_handler(sig=None, frame=None):
        tb.stop()
        tb.wait()

        sys.exit(0)

    signal.signal(signal.SIGINT, sig_handler)
    signal.signal(signal.SIGTERM, sig_handler)

    tb.start()

    tb.wait()


if __name__ == '__main__':
    main()
