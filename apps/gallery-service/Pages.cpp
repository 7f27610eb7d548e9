#include "Pages.h"

#include "Service.h"

#include <fmt/format.h>
#include <plist/plist.h>

#include <memory>

namespace gallery {

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string page(const std::string& title, const std::string& body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
      "<body><h1>{0}</h1>\n{1}\n<p><a href=\"/home\">Orvane Gallery home</a></p></body></html>\n",
      htmlEscape(title), body);
}

struct StaticPage {
  const char* name;
  const char* title;
  const char* text;
};

constexpr StaticPage kPages[] = {
    {"tos", "Terms of service",
     "This is a local stand-in of the gallery service. Photos sent here stay on this machine, in "
     "the service's data folder."},
    {"forgot_password", "Forgotten password",
     "This local service sends no mail. Create a new account with <code>gallery-service "
     "add-account</code>."},
    {"premium_intro", "Premium membership", "Every account of this service has every feature."},
    {"download", "Downloads", "The newest version of the export plug-in is the one you built."},
    {"nmi", "New member", "Welcome to the gallery."},
    {"gen_val_prop", "Why the gallery", "Keep and share your photos."},
    {"email_val_prop", "Share by mail", "Send your albums to friends."},
    {"pub_val_prop", "Publish", "Publish albums for everyone."},
    {"returning_member", "Welcome back", "Sign in to see your albums."},
    {"creative_landing", "Create", "Make books and cards from your photos."},
    {"my_projects", "Projects", "Sign in to see your projects."},
    {"gallery_home", "Gallery", "Sign in to see your albums."},
    {"my_account", "Account", "Sign in to manage your account."},
    {"favorite_landing", "Favorites", "Sign in to see your favorites."},
    {"sych_val_prop", "Keep in step", "Keep your albums in step with your library."},
    {"create_val_prop", "Create", "Make something of your photos."},
    {"friends_albums", "Friends' albums", "Sign in to see your friends' albums."},
    {"creative_embed", "Embed", "Show your albums on your own pages."},
};

struct PlistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

}  // namespace

std::optional<std::string> staticPage(const std::string& name, const std::string& baseUrl) {
  if (name == "home") {
    return page("Orvane Gallery",
                fmt::format("<p>A local stand-in of the gallery service.</p>\n"
                            "<p>Service locator: <code>{}</code></p>\n<ul>"
                            "<li><a href=\"/tos\">Terms of service</a></li>"
                            "<li><a href=\"/forgot_password\">Forgotten password</a></li>"
                            "<li><a href=\"/software-update.plist\">Software update list</a></li>"
                            "</ul>",
                            htmlEscape(GalleryService::locatorUrl(baseUrl))));
  }
  for (const auto& p : kPages) {
    if (name == p.name) return page(p.title, fmt::format("<p>{}</p>", p.text));
  }
  return std::nullopt;
}

std::string albumPage(const Album& album, const std::vector<Photo>& photos,
                      const std::string& baseUrl) {
  std::string body = fmt::format("<p class=\"description\">{}</p>\n<p>{:04}-{:02}-{:02}, {} "
                                 "item(s)</p>\n<div class=\"photos\">\n",
                                 htmlEscape(album.description), album.year, album.month,
                                 album.day, photos.size());
  for (const Photo& p : photos) {
    std::string url = photoUrl(baseUrl, album, p.id);
    bool video = p.fileType.rfind("video/", 0) == 0;
    body += fmt::format("<figure id=\"photo-{}\"{}>", p.id, p.favorite ? " class=\"favorite\"" : "");
    if (video) {
      body += fmt::format("<video controls src=\"{}\"></video>", htmlEscape(url));
    } else {
      body += fmt::format("<img src=\"{}\" alt=\"{}\">", htmlEscape(url), htmlEscape(p.caption));
    }
    body += fmt::format("<figcaption>{}</figcaption></figure>\n", htmlEscape(p.caption));
  }
  body += "</div>";
  return page(album.title, body);
}

std::string userPage(const Account& account, const std::string& type,
                     const std::vector<Album>& albums, const std::string& baseUrl) {
  std::string body = fmt::format("<p>{} ({})</p>\n<ul>\n", htmlEscape(account.firstName),
                                 htmlEscape(account.email));
  for (const Album& a : albums) {
    body += fmt::format("<li><a href=\"{}\">{}</a> ({} item(s))</li>\n",
                        htmlEscape(albumPageUrl(baseUrl, a)), htmlEscape(a.title), a.photoCount);
  }
  body += "</ul>";
  return page(type == "gallery_home" ? "Your gallery" : type, body);
}

std::string defaultUpdateList(const std::string& bundleName, const std::string& baseUrl) {
  PlistPtr root(plist_new_dict());
  plist_t entry = plist_new_dict();
  plist_dict_set_item(entry, "Major", plist_new_uint(1));
  plist_dict_set_item(entry, "Minor", plist_new_uint(0));
  plist_dict_set_item(entry, "Sub", plist_new_uint(0));
  plist_dict_set_item(entry, "Build", plist_new_uint(1));
  plist_dict_set_item(entry, "URL", plist_new_string((baseUrl + "/download").c_str()));
  plist_dict_set_item(static_cast<plist_t>(root.get()), bundleName.c_str(), entry);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
  std::string out = xml ? std::string(xml, length) : std::string();
  plist_to_xml_free(xml);
  return out;
}

bool isUpdateList(const std::string& text) {
  if (text.find("<plist") == std::string::npos) return false;
  plist_t parsed = nullptr;
  plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &parsed);
  PlistPtr holder(parsed);
  return parsed && plist_get_node_type(parsed) == PLIST_DICT;
}

}  // namespace gallery
