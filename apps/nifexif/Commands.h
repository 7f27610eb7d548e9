// Commands - the `nifexif info` and `nifexif tags` commands, writing to the given streams.
#ifndef NIFEXIF_TOOL_COMMANDS_H
#define NIFEXIF_TOOL_COMMANDS_H

#include <ostream>
#include <string>

// Prints `key: value` lines about the file: type, width, height, components, orientation,
// thumbnail, and the FlashPix extension entries. Returns the exit status (0, or 1 after printing
// the library's error code and its meaning to err).
int runInfo(const std::string& path, std::ostream& out, std::ostream& err);
// Prints one line per tag of every directory the library reads. Same exit status rule.
int runTags(const std::string& path, std::ostream& out, std::ostream& err);

#endif  // NIFEXIF_TOOL_COMMANDS_H
