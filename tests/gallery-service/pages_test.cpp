// The album page's HTML: every text from the database escaped, nothing but the service's own
// addresses and no scripts, one figure per item in the form the export tests and the demo read
// (id, favorite class, caption alone in its figcaption), thumbnails opening in lightboxes that
// step through the pictures, movies as links to their files, and the item count.
#include "Pages.h"
#include "Service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

namespace gallery {
namespace {

const std::string kBase = "http://127.0.0.1:5555";

Album album() {
  Album a;
  a.id = 7;
  a.title = "Summer <script>alert(1)</script> & \"friends\"";
  a.description = "It's <b>hot</b>";
  a.year = 2009;
  a.month = 7;
  a.day = 4;
  a.guid = "0123456789abcdef0123456789abcdef";
  return a;
}

Photo photo(std::int64_t id, std::string caption, std::string type, bool favorite) {
  Photo p;
  p.id = id;
  p.albumId = 7;
  p.caption = std::move(caption);
  p.fileType = std::move(type);
  p.favorite = favorite;
  return p;
}

std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(it->size() > 1 ? (*it)[1].str() : it->str());
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AlbumPage, EscapesEveryTextAndRefersOnlyToTheServiceItself) {
  const std::vector<Photo> photos = {
      photo(1, "<img src=x onerror=alert(2)> 'quoted' & \"double\"", "image/jpeg", false),
      photo(2, "Clip </figcaption><script>", "video/mp4", false)};
  const std::string page = albumPage(album(), photos, kBase);

  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>hot"), std::string::npos);
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_NE(page.find("<title>Summer &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;friends&quot;"
                      "</title>"),
            std::string::npos);
  EXPECT_NE(page.find("It&#39;s &lt;b&gt;hot&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("<figcaption>&lt;img src=x onerror=alert(2)&gt; &#39;quoted&#39; &amp; "
                      "&quot;double&quot;</figcaption>"),
            std::string::npos);
  EXPECT_NE(page.find("alt=\"&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  EXPECT_NE(page.find("<figcaption>Clip &lt;/figcaption&gt;&lt;script&gt;</figcaption>"),
            std::string::npos);

  // Every address is the service's own or a place on the page; the style loads nothing.
  const std::vector<std::string> addresses = matches(page, "(?:src|href)=\"([^\"]*)\"");
  ASSERT_FALSE(addresses.empty());
  for (const std::string& a : addresses) {
    EXPECT_TRUE(a.rfind(kBase + "/album/", 0) == 0 || a.rfind("#", 0) == 0 || a == "/home") << a;
  }
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
}

TEST(AlbumPage, OneFigurePerItemWithThumbnailsLightboxesAndMovieLinks) {
  const std::vector<Photo> photos = {photo(11, "First", "image/jpeg", true),
                                     photo(12, "", "image/png", false),
                                     photo(13, "Movie", "video/quicktime", true),
                                     photo(14, "Last", "image/jpeg", false)};
  const std::string page = albumPage(album(), photos, kBase);
  const std::string files = kBase + "/album/0123456789abcdef0123456789abcdef";

  // What scripts/demo and the export tests read: one figure per item, favorites by their class.
  EXPECT_EQ(count(page, "<figure "), 4u);
  EXPECT_EQ(matches(page, "<figure id=\"photo-([0-9]+)\" class=\"favorite\">"),
            (std::vector<std::string>{"11", "13"}));
  EXPECT_EQ(matches(page, "<figure id=\"photo-([0-9]+)\">"), (std::vector<std::string>{"12", "14"}));
  EXPECT_EQ(matches(page, "<figcaption>([^<]*)</figcaption>"),
            (std::vector<std::string>{"First", "", "Movie", "Last"}));
  EXPECT_EQ(count(page, "class=\"star\""), 2u);
  EXPECT_NE(page.find("4 items (3 photos, 1 movie)"), std::string::npos);

  // Pictures: a thumbnail opening a lightbox with the full file; the lightboxes step through the
  // pictures only.
  EXPECT_EQ(matches(page, "<img src=\"([^\"]*/thumb/[0-9]+)\""),
            (std::vector<std::string>{files + "/thumb/11", files + "/thumb/12", files + "/thumb/14"}));
  EXPECT_EQ(matches(page, "<a class=\"tile\" href=\"#(view-[0-9]+)\""),
            (std::vector<std::string>{"view-11", "view-12", "view-14"}));
  EXPECT_EQ(matches(page, "<div class=\"lightbox\" id=\"(view-[0-9]+)\""),
            (std::vector<std::string>{"view-11", "view-12", "view-14"}));
  EXPECT_EQ(matches(page, "<img src=\"([^\"]*/photo/[0-9]+)\""),
            (std::vector<std::string>{files + "/photo/11", files + "/photo/12", files + "/photo/14"}));
  EXPECT_EQ(matches(page, "class=\"step next\" href=\"#(view-[0-9]+)\""),
            (std::vector<std::string>{"view-12", "view-14"}));
  EXPECT_EQ(matches(page, "class=\"step prev\" href=\"#(view-[0-9]+)\""),
            (std::vector<std::string>{"view-11", "view-12"}));

  // The movie: a tile with a play symbol that is a link to its file.
  const std::vector<std::string> movie =
      matches(page, "<a class=\"tile movie\" href=\"([^\"]*)\"[^>]*><svg");
  EXPECT_EQ(movie, (std::vector<std::string>{files + "/photo/13"}));
  EXPECT_EQ(page.find("/thumb/13"), std::string::npos);
}

TEST(AlbumPage, CountsAndEmptyAlbums) {
  EXPECT_NE(albumPage(album(), {}, kBase).find("0 items</span>"), std::string::npos);
  EXPECT_NE(albumPage(album(), {}, kBase).find("no photos yet"), std::string::npos);
  EXPECT_NE(albumPage(album(), {photo(1, "a", "image/jpeg", false)}, kBase).find("1 item (1 photo)"),
            std::string::npos);
  EXPECT_NE(albumPage(album(), {photo(1, "a", "video/mp4", false), photo(2, "b", "video/mp4", false)},
                      kBase)
                .find("2 items (2 movies)"),
            std::string::npos);
}

}  // namespace
}  // namespace gallery
