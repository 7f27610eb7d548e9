// Commands - the `nifexif` commands (info, tags, rotate, thumbnail, convert), writing to the given
// streams.
//
// Every command checks its input before the library opens it: a missing, unreadable or folder
// path, and (except for convert) a file whose first bytes are not those of the formats the
// command reads, end with "nifexif: PATH: REASON" on err and status 1; a failure of the library
// prints "nifexif: PATH: error CODE: MEANING" and gives status 1.
#ifndef NIFEXIF_TOOL_COMMANDS_H
#define NIFEXIF_TOOL_COMMANDS_H

#include <ostream>
#include <string>
#include <string_view>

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

// Exit status of `nifexif thumbnail` for a file without thumbnail (nothing written): the same
// "nothing to do" status as rotate's.
inline constexpr int kNoThumbnail = 3;
// Writes the EXIF thumbnail of `in` to `out` as a JPEG file (replaced atomically): the stored
// bytes of a JPEG thumbnail, an uncompressed one compressed at quality 90. Returns 0 (and prints
// "written: OUT WIDTHxHEIGHT"), kNoThumbnail (a JPEG without thumbnail or without EXIF data,
// printed to err), or 1 after printing the reason to err.
int runThumbnail(const std::string& in, const std::string& out, std::ostream& output,
                 std::ostream& err);

// The program that does `nifexif convert`'s work, installed beside nifexif.
inline constexpr std::string_view kConverterName = "nifexif-convert";
// The converter's path: kConverterName in the folder of the running program.
std::string converterBesideProgram();
// Converts `in` (JPEG, PNG, GIF, TIFF, WebP, HEIF) to the JPEG `out` by running `converter` (no
// shell; the paths are passed as they are). Returns 0 (and prints "written: OUT WIDTHxHEIGHT"),
// or 1 after printing "nifexif: IN: REASON" to err (the converter's reason, or why it could not
// be run).
int runConvert(const std::string& in, const std::string& out, const std::string& converter,
               std::ostream& output, std::ostream& err);

#endif  // NIFEXIF_TOOL_COMMANDS_H
