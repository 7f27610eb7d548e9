// The window's own texts (its title, its buttons and labels, the names of the items' controls),
// taken from the bundle's "Localizable" table like the exporter's, and the access keys given to
// the exporter's control titles.
//
// window.ui names its texts as {{Key}} (a key of the table); localizeLayout puts the texts in,
// escaped for XML, before GtkBuilder reads the file. Every key the window uses is listed in
// kWindowTextKeys (the tests check that the table has each).
//
// Threading: main thread (the bundle is the main thread's).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace gallery_export_gtk {

// Keys of the window's texts. A "%@" in a text stands for a value (formatText).
inline constexpr const char* kWindowTextKeys[] = {
    "WindowTitle",              // the main window's title and the application's name
    "WindowItemsLabel",         // the grid of items (its accessible name)
    "WindowAddButton",          // the Add button, with its access key
    "WindowExportButton",       // the Export button, with its access key
    "WindowAddItemsTitle",      // the file chooser's title
    "WindowAddItemsAccept",     // the file chooser's buttons
    "WindowAddItemsCancel",
    "WindowCaptionOf",          // the accessible name of an item's caption ("%@": the file's name)
    "WindowRatingOf",           // the accessible name of an item's rating
    "WindowThumbnailOf",        // the accessible name of an item's thumbnail
    "WindowMovieOf",            // the accessible name of a movie's placeholder
    "WindowUnreadableOf",       // the accessible name of the placeholder of a file that cannot be read
    "WindowPendingOf",          // the accessible name of a thumbnail still being made
    "WindowMetadataPending",    // the placeholder of a caption still being read from its file
    "WindowMetadataPendingOf",  // the accessible description of a caption or rating being read
    "WindowExportedCount",      // the status at the end ("%@ of %@")
    "WindowExportedInto",       // the status with the album's address ("%@: %@")
    "WindowAlbumNameChoices",   // the button that offers the host's album names
    "WindowNoAlbumNames",       // the same button when the host has none
    "WindowGalleryAlbums",      // the popup of the gallery's albums (its accessible name)
    "WindowRatingOneStar",      // a level of the minimum rating
    "WindowRatingStars",        // the other levels ("%@ stars")
    "WindowCollectionLabel",    // the label of the photo library's collections, with its access key
    "WindowCollectionPicker",   // the collections' drop-down (its accessible name)
    "WindowNoCollection",       // the drop-down's first row: the items added in the window
    "WindowCollectionRow",      // a collection's row ("%@ (%@, %@)": name, kind, count)
    "WindowItemCountOne",       // a collection's count of one item
    "WindowItemCount",          // a collection's count ("%@ items")
    "WindowKindEvent",          // the kinds of collection: a Shotwell event
    "WindowKindTag",            // a tag
    "WindowKindFilmRoll",       // a darktable film roll
    "WindowReadingCollection",  // the status while a collection is read ("%@": its name)
    "WindowCollectionItems",    // the status once it is in ("%@: %@": the name, the count)
};

// The text of `key` from the bundle's table (the key itself when no table has it).
std::string windowText(const std::string& key);

// `format` with each "%@" replaced by the next value, in order ("%@" left over stay empty).
std::string formatText(const std::string& format, const std::vector<std::string>& values);

// The layout with every {{Key}} replaced by text(Key), escaped for XML (& < > " '). Keys for
// which text gives the key itself back are added to `missing` (may be null) and left as the key.
// A "{{" without its "}}" is kept as it is.
std::string localizeLayout(std::string_view layout, const std::function<std::string(const std::string&)>& text,
                           std::vector<std::string>* missing = nullptr);

// The keys that a layout names as {{Key}}, in order of appearance.
std::vector<std::string> layoutKeys(std::string_view layout);

// A plain title (no marks) with an access key for a GTK label that shows underlines: a "_" before
// the first letter or digit that starts a word and is not in `taken` (case-insensitive), else
// before any such character, else no key. Its own underscores are doubled so that they show. The
// key's lower-case letter is added to `taken`.
std::string withAccessKey(const std::string& title, std::set<char>& taken);

// The lower-case access key of a marked title ("_Add…": 'a'), 0 when it has none.
char accessKeyOf(const std::string& marked);

// The title without its access-key marks (a "__" shows as one "_").
std::string withoutAccessKey(const std::string& title);

}  // namespace gallery_export_gtk
