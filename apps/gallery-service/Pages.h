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

std::string albumPage(const Album& album, const std::vector<Photo>& photos,
                      const std::string& baseUrl);
std::string userPage(const Account& account, const std::string& type,
                     const std::vector<Album>& albums, const std::string& baseUrl);

// The default update list: one entry, for `bundleName`, offering version 1.0.0 build 1 with the
// service's download page. `minOS` may be empty (no system requirement).
std::string defaultUpdateList(const std::string& bundleName, const std::string& baseUrl);
// Checks that `text` is an XML property list whose top level is a dictionary.
bool isUpdateList(const std::string& text);

}  // namespace gallery
