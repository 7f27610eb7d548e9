/*
 * Builds the service's HTML pages as strings, and writes and checks the update list through
 * libplist. Stored text passes through htmlEscape before it enters the markup, while the fixed
 * page texts go in as they are because some of them hold tags. The small pages share one frame,
 * page(); an album page writes its own document, whose grid and lightboxes refer to each other by
 * fragment ids made from photo ids. Nothing here keeps state between calls, so a result depends on
 * its arguments alone.
 */
#include "Pages.h"

#include "Service.h"

#include <fmt/format.h>
#include <plist/plist.h>

#include <algorithm>
#include <memory>

namespace gallery {

// Replaces the characters that could start markup or end a quoted attribute, so the result fits
// both element text and attributes in either kind of quotes. The added ampersands go to a new
// string and are not seen again in this pass, but a second call on the result would escape them
// once more, so each text must be escaped exactly once.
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

// The title is escaped here and used twice through {0}; the body goes in unchanged, so a caller
// must escape whatever data it puts there. A title that was already escaped would show its
// entities as text.
std::string page(const std::string& title, const std::string& body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
      "<body><h1>{0}</h1>\n{1}\n<p><a href=\"/home\">Orvane Gallery home</a></p></body></html>\n",
      htmlEscape(title), body);
}

// The title is plain text that page() escapes, whereas the text is HTML placed inside a paragraph:
// inline tags work in it, and a literal ampersand or angle bracket must be written as an entity.
struct StaticPage {
  const char* name;
  const char* title;
  const char* text;
};

// Searched in order by exact name. "home" is absent because staticPage builds it from the base
// address. The address types in Service.cpp use the same spellings, so a name changed here must be
// changed there too.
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

// Lets a unique_ptr own a plist tree. plist_free releases a node with all its children, so only
// the root needs an owner.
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
  // These pages ignore baseUrl. The text is not escaped, since table entries are HTML already.
  for (const auto& p : kPages) {
    if (name == p.name) return page(p.title, fmt::format("<p>{}</p>", p.text));
  }
  return std::nullopt;
}

namespace {

// The album page's style: a grid of square tiles that reflows with the window, the picture
// whole inside its tile, and a lightbox shown when its id is the address's fragment.
constexpr const char* kAlbumStyle = R"css(
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,sans-serif;background:#f3f1ed;color:#222}
header{padding:24px 24px 4px}
h1{margin:0 0 4px;font-size:26px;font-weight:600}
header p{margin:0 0 4px}
.meta{color:#666;font-size:13px}
.photos{display:grid;grid-template-columns:repeat(auto-fill,minmax(160px,1fr));gap:16px;padding:16px 24px 28px}
figure{position:relative;margin:0;background:#fff;border-radius:8px;overflow:hidden;box-shadow:0 1px 3px rgba(0,0,0,.15)}
figure:target{outline:3px solid #777}
figure.favorite{box-shadow:0 0 0 2px #c9a227,0 1px 3px rgba(0,0,0,.15)}
.tile{display:flex;align-items:center;justify-content:center;aspect-ratio:1/1;background:#e6e3dd;color:#fff;text-decoration:none}
.tile img{display:block;width:100%;height:100%;object-fit:contain}
.movie{flex-direction:column;gap:6px;background:#333}
.movie svg{width:72px;height:72px;fill:#fff;opacity:.85}
.movie span{font-size:13px;color:#ddd}
figcaption{min-height:2.6em;padding:8px 40px 8px 10px;font-size:14px;overflow-wrap:anywhere}
.star{position:absolute;right:10px;bottom:10px;width:20px;height:20px}
.star svg{width:20px;height:20px;fill:#c9a227}
.empty{color:#666}
.lightbox{display:none;position:fixed;inset:0;z-index:10;padding:48px 64px 24px;background:rgba(15,15,15,.94);flex-direction:column;align-items:center;justify-content:center}
.lightbox:target{display:flex}
.lightbox .backdrop{position:absolute;inset:0}
.lightbox img{position:relative;max-width:100%;max-height:calc(100vh - 120px);object-fit:contain}
.lightbox p{position:relative;margin:12px 0 0;color:#eee;text-align:center}
.lightbox a{color:#fff}
.lightbox .close,.lightbox .step{position:absolute;color:#fff;text-decoration:none;font-size:34px;line-height:1}
.lightbox .close{top:10px;right:18px}
.lightbox .step{top:50%;transform:translateY(-50%)}
.lightbox .prev{left:16px}
.lightbox .next{right:16px}
footer{padding:0 24px 24px;font-size:13px;color:#666}
)css";

// Both symbols are inline SVG, so they take their colour from the fill rules of the style above
// and the page needs no icon files.
constexpr const char* kPlaySymbol =
    "<svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M8 5v14l11-7z\"/></svg>";
constexpr const char* kStarSymbol =
    "<svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M12 2l3.1 6.3 6.9 1-5 4.9 "
    "1.2 6.8L12 17.8 5.8 21l1.2-6.8-5-4.9 6.9-1z\"/></svg>";

// A prefix test: rfind with start position 0 can match only at the beginning, so "video/mp4" gives
// 0 and "image/png" gives npos. It is case-sensitive and relies on uploadPhoto storing types in
// lower case.
bool isMovie(const Photo& p) { return p.fileType.rfind("video/", 0) == 0; }

// Only 1 takes the singular, so an empty album reads "0 items".
std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

// Goes over the items twice: first one figure for each, in the order given, then one lightbox for
// each picture. A tile links to view-ID and the lightbox's closing links lead back to photo-ID, so
// the ids written by the two loops must stay in step.
std::string albumPage(const Album& album, const std::vector<Photo>& photos,
                      const std::string& baseUrl) {
  // Movies are a subset of the photos, so the subtraction cannot wrap below zero. Five items with
  // two movies read "5 items (3 photos, 2 movies)"; with no movies, the comma and the second part
  // are dropped.
  const auto movies = static_cast<std::size_t>(std::count_if(photos.begin(), photos.end(), isMovie));
  const std::size_t pictures = photos.size() - movies;
  std::string count = plural(photos.size(), "item", "items");
  // Without this test an empty album would show an empty pair of parentheses after its count.
  if (!photos.empty()) {
    count += fmt::format(" ({}{}{})", pictures ? plural(pictures, "photo", "photos") : "",
                         pictures && movies ? ", " : "",
                         movies ? plural(movies, "movie", "movies") : "");
  }
  const std::string title = htmlEscape(album.title);
  // The style is passed as an argument and not written into the format string, where fmt would
  // take its braces for replacement fields.
  std::string out = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{0}</title>\n<style>{1}</style></head>\n<body>\n<header><h1>{0}</h1>\n",
      title, kAlbumStyle);
  if (!album.description.empty()) {
    out += fmt::format("<p class=\"description\">{}</p>\n", htmlEscape(album.description));
  }
  // The time element has no datetime attribute, so its text must itself be a valid date. Hence the
  // padding: year 2024, month 3, day 7 gives 2024-03-07.
  out += fmt::format("<p class=\"meta\"><time>{:04}-{:02}-{:02}</time> &middot; "
                     "<span class=\"count\">{}</span></p></header>\n<main class=\"photos\">\n",
                     album.year, album.month, album.day, count);
  if (photos.empty()) out += "<p class=\"empty\">This album has no photos yet.</p>\n";

  // Lightboxes step through the pictures only; movies open as files.
  std::vector<const Photo*> shown;
  // The pointers refer into the caller's vector, which does not change during the call. With photo
  // 1, movie 2 and photo 3, the list holds 1 and 3, so they become direct neighbours.
  for (const Photo& p : photos) {
    if (!isMovie(p)) shown.push_back(&p);
  }
  for (const Photo& p : photos) {
    const std::string caption = htmlEscape(p.caption);
    const std::string file = htmlEscape(photoUrl(baseUrl, album, p.id));
    // Closing a lightbox makes this id the address's fragment, which scrolls back to the figure
    // and outlines it through the figure:target rule.
    out += fmt::format("<figure id=\"photo-{}\"{}>", p.id, p.favorite ? " class=\"favorite\"" : "");
    if (isMovie(p)) {
      out += fmt::format("<a class=\"tile movie\" href=\"{}\" title=\"Play the movie\">{}"
                         "<span>Movie</span></a>",
                         file, kPlaySymbol);
    } else {
      // The image is the link's only content, so a missing caption is replaced by "Photo" in the
      // alt text; otherwise the link would have no name for a screen reader.
      out += fmt::format("<a class=\"tile\" href=\"#view-{}\"><img src=\"{}\" alt=\"{}\" "
                         "loading=\"lazy\"></a>",
                         p.id, htmlEscape(thumbnailUrl(baseUrl, album, p.id)),
                         caption.empty() ? "Photo" : caption);
    }
    if (p.favorite) out += fmt::format("<span class=\"star\" title=\"Favorite\">{}</span>", kStarSymbol);
    // Written even when the caption is empty, so figures and captions keep matching one to one.
    out += fmt::format("<figcaption>{}</figcaption></figure>\n", caption);
  }
  out += "</main>\n";

  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Photo& p = *shown[i];
    const std::string caption = htmlEscape(p.caption);
    const std::string file = htmlEscape(photoUrl(baseUrl, album, p.id));
    // The backdrop link covers the whole box and comes first, so the picture and the text,
    // positioned too, lie above it and a click beside them closes the box. The picture is the full
    // file here, and lazy loading lets a browser put off fetching it while the box is hidden.
    out += fmt::format("<div class=\"lightbox\" id=\"view-{0}\"><a class=\"backdrop\" "
                       "href=\"#photo-{0}\" aria-label=\"Close\"></a>"
                       "<img src=\"{1}\" alt=\"{2}\" loading=\"lazy\">"
                       "<p>{3}<a href=\"{1}\">Full size</a></p>",
                       p.id, file, caption.empty() ? "Photo" : caption,
                       caption.empty() ? "" : caption + " &middot; ");
    // The steps do not wrap around: the first picture has no Previous link, the last no Next link,
    // and a single picture has neither.
    if (i > 0) {
      out += fmt::format("<a class=\"step prev\" href=\"#view-{}\" aria-label=\"Previous\">"
                         "&#8249;</a>", shown[i - 1]->id);
    }
    if (i + 1 < shown.size()) {
      out += fmt::format("<a class=\"step next\" href=\"#view-{}\" aria-label=\"Next\">"
                         "&#8250;</a>", shown[i + 1]->id);
    }
    out += fmt::format("<a class=\"close\" href=\"#photo-{}\" aria-label=\"Close\">&times;</a>"
                       "</div>\n", p.id);
  }
  out += "<footer><a href=\"/home\">Orvane Gallery home</a></footer>\n</body></html>\n";
  return out;
}

// Unlike the inline symbols of the album page, this is a complete image of its own, which is why
// it carries the xmlns attribute and a fixed size.
std::string noPreviewImage() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 120 120\" width=\"120\" "
         "height=\"120\"><rect width=\"120\" height=\"120\" fill=\"#d9d6d0\"/>"
         "<rect x=\"30\" y=\"36\" width=\"60\" height=\"48\" rx=\"4\" fill=\"none\" "
         "stroke=\"#8a8780\" stroke-width=\"4\"/><path d=\"M36 78l16-18 12 12 8-8 12 14z\" "
         "fill=\"#8a8780\"/><path d=\"M26 94L94 26\" stroke=\"#8a8780\" stroke-width=\"4\"/>"
         "</svg>\n";
}

// The item counts come from the album records and are not counted here. Without albums the list is
// simply empty.
std::string userPage(const Account& account, const std::string& type,
                     const std::vector<Album>& albums, const std::string& baseUrl) {
  std::string body = fmt::format("<p>{} ({})</p>\n<ul>\n", htmlEscape(account.firstName),
                                 htmlEscape(account.email));
  for (const Album& a : albums) {
    body += fmt::format("<li><a href=\"{}\">{}</a> ({} item(s))</li>\n",
                        htmlEscape(albumPageUrl(baseUrl, a)), htmlEscape(a.title), a.photoCount);
  }
  body += "</ul>";
  // Types other than "gallery_home" appear as the heading under their raw name, which page()
  // escapes.
  return page(type == "gallery_home" ? "Your gallery" : type, body);
}

// Builds the tree in memory and lets libplist write the XML, so the names and the address need no
// escaping here.
std::string defaultUpdateList(const std::string& bundleName, const std::string& baseUrl) {
  PlistPtr root(plist_new_dict());
  plist_t entry = plist_new_dict();
  plist_dict_set_item(entry, "Major", plist_new_uint(1));
  plist_dict_set_item(entry, "Minor", plist_new_uint(0));
  plist_dict_set_item(entry, "Sub", plist_new_uint(0));
  plist_dict_set_item(entry, "Build", plist_new_uint(1));
  plist_dict_set_item(entry, "URL", plist_new_string((baseUrl + "/download").c_str()));
  // The root takes over the entry at this point, so the entry must not be freed separately.
  plist_dict_set_item(static_cast<plist_t>(root.get()), bundleName.c_str(), entry);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
  // The buffer belongs to libplist: it is copied by its length and then given back through the
  // library's own free function. If no XML was produced, the result is an empty string.
  std::string out = xml ? std::string(xml, length) : std::string();
  plist_to_xml_free(xml);
  return out;
}

bool isUpdateList(const std::string& text) {
  // Text without a plist tag is turned away before any parsing.
  if (text.find("<plist") == std::string::npos) return false;
  plist_t parsed = nullptr;
  plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &parsed);
  // Takes ownership before the type is tested, so the tree is freed whichever answer is returned.
  // A failed parse leaves the pointer null, which gives false, as does a top level that is an
  // array or a string.
  PlistPtr holder(parsed);
  return parsed && plist_get_node_type(parsed) == PLIST_DICT;
}

}  // namespace gallery
