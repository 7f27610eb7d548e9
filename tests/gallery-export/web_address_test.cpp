// Which album addresses from the service may be handed to the browser opener.
#include <gtest/gtest.h>

#include <string>

#include "ExportHost.h"

namespace {

TEST(OpenableWebAddress, OnlyHttpAndHttpsWithoutSpacesOrControls) {
  struct Case {
    std::string address;
    bool openable;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/album/abc", true},
      {"https://gallery.example/album/abc?x=1#y", true},
      {"HTTP://GALLERY.EXAMPLE/A", true},
      {"http://", false},                       // nothing after the scheme
      {"", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},                        // would read as an option of the opener
      {"ftp://gallery.example/a", false},
      {"/album/abc", false},
      {"http://gallery.example/a b", false},
      {"http://gallery.example/a\nhttp://x", false},
      {std::string("http://gallery.example/\x1b[2J"), false},
      {std::string("http://gallery.example/\x7f"), false},
      {"httpx://gallery.example/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(gallery_export::isOpenableWebAddress(c.address), c.openable);
  }
}

}  // namespace
