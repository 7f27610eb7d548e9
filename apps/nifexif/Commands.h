// Commands - the `nifexif info`, `nifexif tags` and `nifexif rotate` commands, writing to the given streams.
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

// Exit status of `nifexif rotate` when there was nothing to turn (nothing written).
inline constexpr int kRotateNothingToDo = 3;
// Writes `in` turned losslessly to `out`: rotation 0 as the orientation tag says, 1..3 clockwise
// quarter turns; trim false refuses a turn that would drop partial edge blocks. Returns 0 (and
// prints "written: OUT WIDTHxHEIGHT"), kRotateNothingToDo (nothing to do, printed to err), or 1
// after printing the library's error code and its meaning to err.
int runRotate(const std::string& in, const std::string& out, int rotation, bool trim,
              std::ostream& output, std::ostream& err);

#endif  // NIFEXIF_TOOL_COMMANDS_H
