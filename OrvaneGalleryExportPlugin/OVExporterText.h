// Text that comes from outside (an album name typed or passed on a command line, a caption read
// from a file's metadata) made fit for the service, which takes UTF-8 only.
#pragma once

#include <string>
#include <string_view>

namespace OVExporterText {

// `text` when it is valid UTF-8. Otherwise it is read in the locale's character set (the codeset
// of LC_ALL, LC_CTYPE or LANG, the first set, e.g. "de_DE.ISO-8859-1") when that is not UTF-8 and
// the conversion succeeds; else every byte that is not part of a valid sequence becomes U+FFFD.
std::string validUtf8(std::string_view text);

// The codeset named by a locale identifier ("de_DE.ISO-8859-1@euro" -> "ISO-8859-1"); empty when
// it names none.
std::string codesetOfLocale(std::string_view locale);

}  // namespace OVExporterText
