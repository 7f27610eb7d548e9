// Files - what the commands check about their input before the library opens it, and the write
// of an output file.
#ifndef NIFEXIF_TOOL_FILES_H
#define NIFEXIF_TOOL_FILES_H

#include <string>
#include <string_view>

// What an input must be for a command.
enum class InputKind {
  JpegOrTiff,  // info, tags: FF D8, or a TIFF header (II*\0 / MM\0*)
  Jpeg,        // rotate, thumbnail: FF D8
  Any,         // convert: any regular file (the converter looks at the contents)
};

// Checks that `path` names a regular file this process can read whose first bytes fit `kind`.
// Returns an empty string when it does, otherwise the reason to print after "nifexif: PATH: ":
// the system's text for a missing, unreadable or folder path ("No such file or directory",
// "Permission denied", "Is a directory"), "not a regular file", "not a JPEG or TIFF file"
// ("a BigTIFF file, which is not read" for the 64-bit TIFF variant), "not a JPEG file".
std::string checkInput(const std::string& path, InputKind kind);

// True when the file begins as a TIFF file (II*\0 or MM\0*).
bool hasTiffHeader(const std::string& path);

// True when both paths name the same existing file.
bool sameFile(const std::string& a, const std::string& b);

// Writes `data` as the content of the file `path` names (NIFOutputFile.h): a new or single-linked
// file is replaced atomically, keeping its owner, group and mode; a symbolic link's target is the
// one written; a file with other hard links, in a folder this process may not change, or whose
// owner cannot be kept is written back in place; a device or FIFO is written as such. Returns an
// empty string on success; otherwise the reason (the file then as it was).
std::string writeOutputFile(const std::string& path, std::string_view data);

#endif  // NIFEXIF_TOOL_FILES_H
