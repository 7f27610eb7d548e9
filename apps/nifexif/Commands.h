// Commands - the `nifexif` commands (info, tags, rotate, thumbnail, convert), writing to the given
// streams.
//
// Every command checks its input before the library opens it: a missing, unreadable or folder
// path, and (except for convert) a file whose first bytes are not those of the formats the
// command reads, end with "nifexif: PATH: REASON" on err and status 1; a failure of the library
// prints "nifexif: PATH: error CODE: MEANING" and gives status 1.
#ifndef NIFEXIF_TOOL_COMMANDS_H
#define NIFEXIF_TOOL_COMMANDS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "nifexif.h"

// Prints `key: value` lines about the file: type, width, height, components, orientation,
// thumbnail, and the FlashPix extension entries. Returns the exit status (0, or 1 after printing
// the library's error code and its meaning to err).
int runInfo(const std::string& path, std::ostream& out, std::ostream& err);
// Prints one line per tag of every directory the library reads. Same exit status rule.
int runTags(const std::string& path, std::ostream& out, std::ostream& err);
// The tags of several files in one run. One path prints exactly what runTags prints. Several
// paths print, for each file read, a heading line "FILE<TAB>NAME" (tagsHeading) followed by the
// lines runTags would print for it, in the order given; a file that cannot be read prints only
// its error line on err, and the others are still listed. Returns 1 when any file failed, else 0.
// Both print "nifexif: cannot write the tags: REASON" and return 1 when `out` fails (the rest of
// the files are then not read).
int runTagsOfFiles(const std::vector<std::string>& paths, std::ostream& out, std::ostream& err);

// Exit status of `nifexif rotate` when there was nothing to turn (nothing written).
inline constexpr int kRotateNothingToDo = 3;
// Exit status of `nifexif rotate` when the copy was written from a damaged source (the decoder
// warned about corrupt data; the count is printed to err).
inline constexpr int kRotateDamagedSource = 2;
// Writes `in` turned losslessly to `out`: rotation 0 as the orientation tag says, 1..3 clockwise
// quarter turns; trim false refuses a turn that would drop partial edge blocks. Returns 0 (and
// prints "written: OUT WIDTHxHEIGHT"), kRotateDamagedSource (written, the warnings counted on
// err), kRotateNothingToDo (nothing to do, printed to err), or 1 after printing the library's
// error code and its meaning to err (an `out` that is `in` under any name is refused before
// anything is read).
int runRotate(const std::string& in, const std::string& out, int rotation, bool trim,
              std::ostream& output, std::ostream& err);

// Prints "nifexif: PATH: N unwritable entries left out (...)" to err when entries is not 0
// (NIFEXIF_GetUnwritableEntryCount: a field type of unknown size cannot be written).
void reportLeftOut(const std::string& path, uint32_t entries, std::ostream& err);

// Exit status of `nifexif thumbnail` for a file without thumbnail (nothing written): the same
// "nothing to do" status as rotate's.
inline constexpr int kNoThumbnail = 3;
// Writes the EXIF thumbnail of `in` to `out` as a JPEG file (writeOutputFile): the stored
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
// Sends `signal` to the converter runConvert is waiting for, if any. Async-signal-safe: for the
// program's handler of the signals that end it. (The converter also ends by itself when this
// process dies.)
void forwardSignalToConverter(int signal);

// Compresses the 8-bit RGB rows described by `desc` (width x height) into a JPEG of quality 90.
// 0 or the library's code.
int compressRgbToJpeg(NIFImageDesc& desc, uint32_t width, uint32_t height, std::string& jpeg);

// ---- FlashPix data (FlashPixCommands.cpp) ----
// The in-place commands (insert, delete, create) rewrite FILE as NIFOutputFile.h describes (its
// owner, mode, links and place kept); on any failure FILE is left as it was. Exit status: 0 done
// (a line on output), 1 an error (the reason on err), kFlashPixNothingToDo when there is nothing
// to extract or delete (nothing written, the reason on err).
inline constexpr int kFlashPixNothingToDo = 3;
// Writes the audio of `in` (without its stream header) to `out` (writeOutputFile).
int runAudioExtract(const std::string& in, const std::string& out, std::ostream& output,
                    std::ostream& err);
// Puts the bytes of `audio` into `file` as its audio, replacing any audio it had.
int runAudioInsert(const std::string& file, const std::string& audio, std::ostream& output,
                   std::ostream& err);
int runAudioDelete(const std::string& file, std::ostream& output, std::ostream& err);
int runScreenNailDelete(const std::string& file, std::ostream& output, std::ostream& err);
// Writes the extended image data of `in` to `out` as a JPEG file (quality 90), through
// writeOutputFile.
int runExtendedExtract(const std::string& in, const std::string& out, std::ostream& output,
                       std::ostream& err);
// Makes extended image data from the picture of `file`, fitted into 640 x 480 (never enlarged).
// A grey image without EXIF data is turned into an RGB image instead.
int runExtendedCreate(const std::string& file, std::ostream& output, std::ostream& err);

#endif  // NIFEXIF_TOOL_COMMANDS_H
