"""Tessaleon's channelizer as a GNU Radio block.

channelizer(sample_rate, channels, block_order=23) takes one complex stream
at sample_rate (full scale 1.0) and gives one complex output per channel,
channels being a list of (offset_hz, decimation): the channel shifted to 0 Hz
at sample_rate / decimation, output sample j standing for input sample
j * decimation.
"""

from .tessaleon_python import channelizer

__all__ = ["channelizer"]
