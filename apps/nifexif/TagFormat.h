// TagFormat - the text forms of tags that `nifexif tags` prints.
//
// One line per tag, fields separated by one tab: location (IFD0, EXIF, INTEROP, GPS, IFD1, APP3),
// the tag as 0x and four lower-case hex digits, the type name, the count, and the values:
// numbers in decimal separated by single spaces, rationals as numerator/denominator, ASCII as a
// double-quoted string up to its first zero byte (with \", \\ and non-printable bytes as \xHH),
// BYTE and UNDEFINED as lower-case hex digits without spaces.
#ifndef NIFEXIF_TOOL_TAG_FORMAT_H
#define NIFEXIF_TOOL_TAG_FORMAT_H

#include <string>
#include <string_view>
#include <vector>

#include "ExifTagEntry.h"
#include "ExifTagList.h"
#include "nifexif.h"

// "IFD0", "EXIF", "INTEROP", "GPS", "IFD1", "APP3"; "LOC<n>" for anything else.
std::string locationName(ExifTagLocation location);
// The type name ("BYTE" ... "DOUBLE"), or the number for an unknown type.
std::string typeName(uint16_t type);
// The values field of one entry.
std::string formatValues(const ExifTagEntry& entry);
// The whole line (without the newline).
std::string formatTagLine(const ExifTagEntry& entry);
// Appends the whole line and its newline to `out`.
void appendTagLine(const ExifTagEntry& entry, std::string& out);
// The line (without the newline) that heads a file's lines when `nifexif tags` lists several
// files: "FILE", a tab, and the path as given, with a backslash written as \\ and control
// characters (0x00-0x1f, 0x7f) as \xHH, so that a name holding a newline or a tab stays on its
// line and can be read back. A tag line never begins with "FILE\t".
std::string tagsHeading(std::string_view path);
// The entries of a tag list in printing order: by directory in the order they are read (IFD0,
// EXIF, INTEROP, GPS, IFD1, APP3), within a directory by tag number (stable), each entry followed
// by the entries of its sub-directory.
std::vector<const ExifTagEntry*> printingOrder(const ExifTagList& list);

#endif  // NIFEXIF_TOOL_TAG_FORMAT_H
