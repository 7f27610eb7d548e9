// The gallery's web pages (HTML) and its software-update list (an XML property list).
#pragma once

#include "Store.h"

#include <optional>
#include <string>
#include <vector>

namespace gallery {

std::string htmlEscape(const std::string& text);

// Fixed pages by name: "home", "tos", "forgot_password", "premium_intro", "download" and the
// informational page types handed out by the locator and the user-address request. None for an
// unknown name.
std::optional<std::string> staticPage(const std::string& name, const std::string& baseUrl);

// One album as a gallery: a grid of thumbnails (movies as a tile with a play symbol linking to
// the file), captions, favorites marked, each photo opening at full size in a lightbox drawn by
// CSS alone (:target). No scripts and no address outside this service. Each item is one
// <figure id="photo-ID"> (class="favorite" on favorites, no other class) whose <figcaption>
// holds its caption and nothing else: scripts count the figures and read the captions.
std::string albumPage(const Album& album, const std::vector<Photo>& photos,
                      const std::string& baseUrl);
// The picture shown in place of a thumbnail that cannot be made (SVG).
std::string noPreviewImage();
std::string userPage(const Account& account, const std::string& type,
                     const std::vector<Album>& albums, const std::string& baseUrl);

// The default update list: one entry, for `bundleName`, offering version 1.0.0 build 1 with the
// service's download page. `minOS` may be empty (no system requirement).
std::string defaultUpdateList(const std::string& bundleName, const std::string& baseUrl);
// Checks that `text` is an XML property list whose top level is a dictionary.
bool isUpdateList(const std::string& text);

}  // namespace gallery
