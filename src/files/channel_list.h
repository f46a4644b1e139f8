// Channel lists: the channels of a run kept in a file, one a line.
#pragma once

#include <string>
#include <vector>

namespace tessaleon::files {

// One channel of a list: its request as the command line takes it
// (FREQ:DECIM, @FREQ:DECIM) and the name that {name} in an output name
// template stands for; empty when the line gives none.
struct ChannelEntry {
    std::string signal;
    std::string name;
    // A row of a survey's detections gives FREQ alone and the band the
    // channel must hold (Hz); its decimation is chosen once the capture's
    // rate is known. 0: the signal names its decimation.
    double bandwidth = 0;
    std::string origin;  // "channel list SOURCE line N", for messages about it
};

// The channels that the text of a list holds: one a line, "SIGNAL [NAME]",
// with blank lines and '#' comments (to the end of a line) left out; or, when
// its first line is the header of `tessaleon survey --detect`, one a row,
// at center_hz with the band bandwidth_hz (the other columns unused). Throws
// InputError "channel list SOURCE line N: ..." for a line it cannot take.
// Only the form of a line is checked here; its signal is checked with those
// of the command line.
std::vector<ChannelEntry> ParseChannelList(const std::string& text, const std::string& source);

// The list in the file `path`, or on standard input for "-".
std::vector<ChannelEntry> ReadChannelList(const std::string& path);

// Why `name` cannot stand in an output's file name (empty when it can): a
// name is letters, digits and . _ + -, and not "." or "..".
std::string ChannelNameProblem(const std::string& name);

}  // namespace tessaleon::files
