// The Python module gnuradio.tessaleon.tessaleon_python: the block's class
// for flowgraphs written in Python and those GRC generates.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <gnuradio/tessaleon/channelizer.h>

namespace py = pybind11;

PYBIND11_MODULE(tessaleon_python, m)
{
    // gr.block and gr.basic_block, the bases of the block's class.
    py::module::import("gnuradio.gr");

    using gr::tessaleon::channelizer;
    py::class_<channelizer, gr::block, gr::basic_block, std::shared_ptr<channelizer>>(
        m,
        "channelizer",
        "Many narrowband channels from one wideband complex stream, in one pass.\n\n"
        "channelizer(sample_rate, channels, block_order=23, threads=1): one complex input at\n"
        "sample_rate on the scale of 1; one complex output per channel of channels,\n"
        "a list of (offset_hz, decimation), each at sample_rate / decimation;\n"
        "block_order 16 to 23 sets the block length (shorter blocks, output sooner).")
        .def(py::init(&channelizer::make),
             py::arg("sample_rate"),
             py::arg("channels"),
             py::arg("block_order") = 23,
             py::arg("threads") = 1);
}
