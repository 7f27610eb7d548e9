/*
 * Decides whether an export may start by scanning its texts in a fixed order: a new album's name,
 * its description, then the captions in item order. The first hit ends the scan, is logged and is
 * shown in one modal alert, so the user learns of one bad text per attempt. The two helpers in the
 * unnamed namespace ask the host which operations it supports before calling them, since hosts
 * differ in how they hand out captions and paths.
 */
#include "OVSendableText.h"

#include <fmt/format.h>

#include "OVTextFormat.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"
#include "Platform/UI/UserInterface.h"

namespace OVSendableText {

// Works on bytes, not on decoded characters: in UTF-8 the bytes of a multi-byte character are all
// 0x80 or above, so the first test cannot hit the middle of one.
std::optional<std::string> firstControlCharacter(std::string_view text, bool lineBreaksAllowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      if (lineBreaksAllowed && (c == '\t' || c == '\n' || c == '\r')) continue;
      return fmt::format("U+{:04X}", c);
    }
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      // After the lead byte C2 the code point equals the second byte, so C2 85 is reported as
      // "U+0085" without decoding.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return fmt::format("U+{:04X}", next);
    }
  }
  return std::nullopt;
}

namespace {

// The caption the batch will send for an item, asked of the host the same way.
std::optional<std::string> captionOf(const ExportMgr& host, std::uint32_t index) {
  // The first operation the host supports decides, even when it answers with no caption; the later
  // ones are then not asked.
  if (host.respondsTo(ExportMgrOperation::imageCaptionAtIndex)) return host.imageCaptionAtIndex(index);
  if (host.respondsTo(ExportMgrOperation::imageTitleAtIndex)) return host.imageTitleAtIndex(index);
  std::optional<ExportImageDictionary> dictionary;
  if (host.respondsTo(ExportMgrOperation::imageDictionaryAtIndex)) dictionary = host.imageDictionaryAtIndex(index);
  else if (host.respondsTo(ExportMgrOperation::getImageDictionaryAtIndex)) dictionary = host.getImageDictionaryAtIndex(index);
  return dictionary ? dictionary->caption : std::nullopt;
}

std::string itemName(const ExportMgr& host, std::uint32_t index) {
  std::optional<std::string> path;
  if (host.respondsTo(ExportMgrOperation::imagePathAtIndex)) path = host.imagePathAtIndex(index);
  else if (host.respondsTo(ExportMgrOperation::getImagePathAtIndex)) path = host.getImagePathAtIndex(index);
  // Items without a usable path are named by position counted from 1, so index 0 becomes "#1".
  return path && !path->empty() ? Platform::lastPathComponent(*path) : fmt::format("#{}", index + 1);
}

}  // namespace

bool refuseUnsendableText(const ExportMgr& host, const OVAlbumDetails& album, bool newAlbum,
                          const std::function<std::string(const std::string&)>& localized) {
  std::optional<std::string> field;
  std::optional<std::string> character;
  if (newAlbum) {
    if ((character = firstControlCharacter(album.title.value_or(""), false))) {
      field = localized("FieldAlbumName");
    } else if ((character = firstControlCharacter(album.description.value_or(""), true))) {
      field = localized("FieldAlbumDescription");
    }
  }
  const std::uint32_t count = host.imageCount();
  // A hit in the album's own texts leaves field set, so the captions are then not asked for at
  // all.
  for (std::uint32_t i = 0; !field && i < count; ++i) {
    if ((character = firstControlCharacter(captionOf(host, i).value_or(""), true))) {
      field = formatWithObjects(localized("FieldCaption"), {itemName(host, i)});
    }
  }
  if (!field) return false;
  Platform::Logger::logf(Platform::LogLevel::Notice, "export refused: the {} holds the control character {}", *field,
                         *character);
  Platform::UI::Alert alert;
  alert.title = localized("UnsendableTextTitle");
  alert.message = formatWithObjects(localized("UnsendableTextMessage"), {*field, *character});
  (void)Platform::UI::userInterface().runModalAlert(alert);
  return true;
}

}  // namespace OVSendableText
