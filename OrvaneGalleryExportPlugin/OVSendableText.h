// The texts of an export that go into its requests (the new album's name and description, every
// item's caption) checked before anything is sent: a control character would go into the request
// as it stands, and the gallery cannot read a request that holds one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ExportMgr.h"
#include "OVLumzaCallbackHandler.h"

namespace OVSendableText {

// The first control character of `text` (C0, DEL or C1) as "U+0007", or none. Tab, line feed and
// carriage return count as text when `lineBreaksAllowed` is set.
std::optional<std::string> firstControlCharacter(std::string_view text, bool lineBreaksAllowed);

// Checks the new album's name and description (when `newAlbum` is set) and the caption of every
// item as the host gives it. On the first text that cannot be sent, shows an alert naming the
// field and the character (texts through `localized`) and answers true: the export does not start.
bool refuseUnsendableText(const ExportMgr& host, const OVAlbumDetails& album, bool newAlbum,
                          const std::function<std::string(const std::string&)>& localized);

}  // namespace OVSendableText
