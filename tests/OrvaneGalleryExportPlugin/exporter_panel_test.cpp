// The settings panel: saved choices and their defaults, the favorites and ranking controls, the
// version string, the new album's name choices from the host (selected albums, albums by index,
// the album database "AlbumData.xml"), the gallery album popup and the album-source actions, the
// promo button, the service-locator window, showing and hiding the panel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExporterTestSupport.h"
#include "Platform/Bundle.h"
#include "Platform/Logger.h"

namespace {

using Platform::Plist;
using Platform::UI::Button;
using Platform::UI::Checkbox;
using Platform::UI::ComboBox;
using Platform::UI::Matrix;
using Platform::UI::PopUpButton;
using Platform::UI::TextColor;
using Platform::UI::TextField;
using Platform::UI::Window;

using ovtest::text;
using ovtest::count;

// Each test seeds its inputs first (these preferences, the offers and names of `host_`, the album
// database file), then builds an exporter with make() and reads its controls by identifier. The
// panel is set up on showing and not again until it is hidden or name() is called, so tests that
// change the host's answers call one of those before the next viewWillBeActivated(). The first
// fixture runs with no service to answer; the second starts a service process with one account and
// checks sign-in and album listing through it.
Platform::Preferences& prefs() { return Platform::Preferences::shared(kOVGalleryApplicationID); }

// Finds a control by identifier and by type, so asking for a control as the wrong T fails like an
// unknown identifier. The identifier is streamed into the failure, because the lookups of all
// tests end up here.
template <typename T>
T& control(Window& window, const std::string& id) {
  T* found = window.find<T>(id);
  EXPECT_NE(found, nullptr) << id;
  return *found;
}

// The host's album database: albums as (name, type, master) with "" for an absent key.
struct AlbumEntry {
  const char* name;
  const char* type;
  bool master = false;
};
// Writes the property list the panel reads: a top dictionary whose "List of Albums" holds one
// dictionary per album. An empty name or type leaves its key out instead of writing an empty
// string, which is how a test describes an album without a type.
std::string albumData(const std::vector<AlbumEntry>& albums) {
  Plist list = Plist::array();
  for (const AlbumEntry& a : albums) {
    Plist album = Plist::dictionary();
    if (a.name[0]) album.set("AlbumName", Plist::string(a.name));
    if (a.type[0]) album.set("Album Type", Plist::string(a.type));
    if (a.master) album.set("Master", Plist::boolean(true));
    // Entries share the same id, so the names a test expects cannot depend on ids being distinct.
    album.set("AlbumId", Plist::integer(7));
    list.append(album);
  }
  Plist top = Plist::dictionary();
  top.set("Application Version", Plist::string("9.1"));
  top.set("List of Albums", list);
  return top.toXml();
}

// A panel without a service behind it (the locator address answers nothing).
class Panel : public ::testing::Test {
 protected:
  // The new exporter is built before the assignment destroys the previous one. Any window or
  // control reference taken from the earlier exporter must not be used after this call, which is
  // why loops fetch their controls again after each make().
  OrvaneGallery_iPhotoExporter& make() {
    exporter_ = std::make_unique<OrvaneGallery_iPhotoExporter>(&host_);
    return *exporter_;
  }
  // Dereferences `exporter_`, so make() has to run before this and before names() or shownNames().
  Window& panel() { return exporter_->settingsView(); }
  ComboBox& names() { return control<ComboBox>(panel(), "myAlbumNewName"); }
  std::vector<std::string> shownNames() { return names().items(); }
  // Returns void because the fatal ASSERT macros can only be used in a function that does. A
  // failed write leaves this helper but not the calling test.
  void writeAlbumData(const std::string& xml) {
    ASSERT_TRUE(ovtest::writeText(libraryDir() + "/AlbumData.xml", xml));
  }

  // The host's photo library folder when it names none: the home folder's.
  std::string libraryDir() const { return world_.folder("home/Pictures/iPhoto Library"); }

  // Declaration order matters here: `host_`, `ui_` and the library folder are all initialized from
  // `world_`, so it comes first. `exporter_` comes last and is therefore destroyed first, while
  // the host it was given a pointer to still exists.
  ovtest::ExporterWorld world_{std::string("http://127.0.0.1:9/xmi/locator")};
  ovtest::TestExportMgr& host_ = world_.host;
  Platform::UI::ScriptedUserInterface& ui_ = world_.ui;
  // The initializer is there for its effect: the library folder exists before a test body runs, so
  // writeAlbumData() has somewhere to write.
  bool libraryMade_ = std::filesystem::create_directories(libraryDir());
  std::unique_ptr<OrvaneGallery_iPhotoExporter> exporter_;
};

// Two rows show what overrides what. Without a rating operation a saved "true" still gives an
// unchecked, disabled checkbox, yet the saved rating 3 is kept. A saved rating of 9 lies outside
// the six columns 0 to 5 and gives 4, the same as no saved rating.
TEST_F(Panel, ChoicesDefaultWhenNothingIsSavedAndFollowWhatIs) {
  struct Case {
    const char* what;
    bool ratings;                      // the host offers a rating operation
    std::optional<bool> tagFavorites;  // saved choices; none: absent
    std::optional<std::int64_t> minRating;
    std::optional<bool> view;
    std::optional<bool> remember;
    bool favoritesOn, favoritesEnabled;
    int ranking;
    bool viewOn, rememberOn;
  } cases[] = {
      {"defaults", true, {}, {}, {}, {}, true, true, 4, true, true},
      {"saved", true, false, 2, false, false, false, true, 2, false, false},
      {"no ratings from the host", false, true, 3, true, true, false, false, 3, true, true},
      {"a saved rating out of range", true, true, 9, true, true, true, true, 4, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Offers are rebuilt for each case; otherwise the rating operation of an earlier row would
    // still be offered in the row that needs it gone.
    host_.offered.clear();
    if (c.ratings) host_.offered.insert(ExportMgrOperation::imageRatingAtIndex);
    auto put = [](const char* key, Plist value) { prefs().set(key, value); };
    // An empty optional removes the key instead of skipping it, since the preferences are shared
    // by the cases and a value from the previous row would otherwise hide the default.
    c.tagFavorites ? put(kOVTagFavoritesKey, Plist::boolean(*c.tagFavorites)) : prefs().remove(kOVTagFavoritesKey);
    c.minRating ? put(kOVMinFavoriteRatingKey, Plist::integer(*c.minRating)) : prefs().remove(kOVMinFavoriteRatingKey);
    c.view ? put(kOVViewGalleryWhenDoneKey, Plist::boolean(*c.view)) : prefs().remove(kOVViewGalleryWhenDoneKey);
    c.remember ? put(kOVRememberGalleryPasswordKey, Plist::boolean(*c.remember))
               : prefs().remove(kOVRememberGalleryPasswordKey);

    OrvaneGallery_iPhotoExporter& exporter = make();
    auto& favorites = control<Checkbox>(panel(), "myFavoriteCheckbox");
    EXPECT_EQ(favorites.state(), c.favoritesOn);
    EXPECT_EQ(favorites.isEnabled(), c.favoritesEnabled);
    // The tooltip is the user's only hint at why the checkbox is disabled, so it must be empty
    // when ratings are available.
    EXPECT_EQ(favorites.toolTip(), c.ratings ? "" : text("NeedIphotoUpgrade"));
    EXPECT_EQ(exporter.ranking(), c.ranking);
    // The ranking follows whether favorites are checked, not whether the checkbox is enabled: in
    // the "saved" row the checkbox is enabled but off, and the matrix is disabled.
    EXPECT_EQ(control<Matrix>(panel(), "myRankingMatrix").isEnabled(), c.favoritesOn);
    EXPECT_EQ(control<TextField>(panel(), "myFavoritesExplanation").textColor(),
              c.favoritesOn ? TextColor::Black : TextColor::Gray);
    EXPECT_EQ(control<Checkbox>(panel(), "myViewCheckbox").state(), c.viewOn);
    // One saved choice sets the checkbox in both account sheets, so the two are checked against
    // the same expected value.
    EXPECT_EQ(control<Checkbox>(exporter.newAccountSheet(), "myNewAccountSheetRememberCheckbox").state(), c.rememberOn);
    EXPECT_EQ(control<Checkbox>(exporter.existingAccountSheet(), "myExistingAccountSheetRememberCheckbox").state(),
              c.rememberOn);
  }
}

TEST_F(Panel, TheSavedAccountIsShownAndPutIntoTheSheet) {
  prefs().set(kOVGalleryUserAccountKey, Plist::string("ann@example.com"));
  OrvaneGallery_iPhotoExporter& exporter = make();
  EXPECT_EQ(control<TextField>(panel(), "myAccountTextField").stringValue(), "ann@example.com");
  EXPECT_EQ(control<TextField>(exporter.existingAccountSheet(), "myExistingAccountSheetAddress").stringValue(),
            "ann@example.com");
  // No Secret Service in this test: no password comes back, none is made up.
  EXPECT_EQ(control<TextField>(exporter.existingAccountSheet(), "myExistingAccountSheetPassword").stringValue(), "");
}

TEST_F(Panel, TheFavoritesCheckboxEnablesTheRanking) {
  host_.offered.insert(ExportMgrOperation::imageRankingAtIndex);
  make();
  auto& favorites = control<Checkbox>(panel(), "myFavoriteCheckbox");
  // The first click below is expected to switch favorites off, which only makes sense if they
  // start out on.
  ASSERT_TRUE(favorites.state());
  favorites.performClick();
  EXPECT_FALSE(control<Matrix>(panel(), "myRankingMatrix").isEnabled());
  EXPECT_EQ(control<TextField>(panel(), "myFavoritesExplanation").textColor(), TextColor::Gray);
  favorites.performClick();
  EXPECT_TRUE(control<Matrix>(panel(), "myRankingMatrix").isEnabled());
  EXPECT_EQ(control<TextField>(panel(), "myFavoritesExplanation").textColor(), TextColor::Black);
}

// The matrix has one row of six cells for ratings 0 to 5. A rating n lights columns 0 to n-1 and
// selects column n, so for 2 the cells 0 and 1 are lit and column 2 is selected but dark.
TEST_F(Panel, SetRankingLightsTheCellsBelowTheRating) {
  host_.offered.insert(ExportMgrOperation::imageRankingAtIndex);
  OrvaneGallery_iPhotoExporter& exporter = make();
  auto& matrix = control<Matrix>(panel(), "myRankingMatrix");
  struct Case {
    int rating;
    std::vector<bool> on;
  } cases[] = {
      {0, {false, false, false, false, false, false}},
      {5, {true, true, true, true, true, false}},
      {2, {true, true, false, false, false, false}},
  };
  // The order 0, 5, 2 is deliberate in effect: going from 5 down to 2 shows that cells 2, 3 and 4
  // are switched off again, not just that lower cells are switched on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rating);
    exporter.setRanking(c.rating);
    std::vector<bool> on;
    for (std::size_t column = 0; column < 6; ++column) on.push_back(matrix.cellAt(0, column).state);
    EXPECT_EQ(on, c.on);
    EXPECT_EQ(matrix.selectedColumn(), static_cast<std::size_t>(c.rating));
    EXPECT_EQ(exporter.ranking(), c.rating);
  }
  // A click on a cell is a new minimum rating.
  EXPECT_TRUE(matrix.clickCell(0, 3));
  // Clicking column 3 goes through the same rule as setRanking(3): columns 0 to 2 are lit and the
  // clicked cell itself ends up dark.
  EXPECT_EQ(exporter.ranking(), 3);
  EXPECT_TRUE(matrix.cellAt(0, 2).state);
  EXPECT_FALSE(matrix.cellAt(0, 3).state);
}

TEST_F(Panel, TheVersionStringKeepsTwoOrThreeComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"3.0.0", "3.0"}, {"1.2.3", "1.2.3"}, {"2", "2"}, {"1.2.0.9", "1.2"}, {"4.1.7.2", "4.1.7"}};
  for (const auto& [version, shown] : cases) {
    SCOPED_TRACE(version);
    ovtest::TempDir resources;
    Plist info = Plist::dictionary();
    info.set("CFBundleShortVersionString", Plist::string(version));
    info.set("CFBundleExecutable", Plist::string("OrvaneGalleryExport"));
    ASSERT_TRUE(ovtest::writeText(resources.file("Info.plist"), info.toXml()));
    Platform::Bundle bundle(resources.path());
    // Built directly rather than with make(), because it needs its own bundle. Being declared
    // after the folder and the bundle, it is destroyed before both at the end of each round.
    OrvaneGallery_iPhotoExporter exporter(&host_, &bundle);
    EXPECT_EQ(control<Button>(exporter.settingsView(), "myVersionString").title(), shown);
  }
}

// The names of the selected albums come first. If one of them is the library itself, the whole
// selection is given up for the database: "Trip" is not offered either when it is selected
// together with the library.
TEST_F(Panel, NamesComeFromTheHostsSelectedAlbums) {
  writeAlbumData(albumData({{"From the database", "Regular"}}));
  struct Case {
    const char* what;
    std::vector<std::string> selected;
    std::vector<std::string> expected;
  } cases[] = {
      {"selected albums", {"Trip", "Family"}, {"Trip", "Family"}},
      {"the library itself", {"Trip", text("Library")}, {"From the database"}},
      {"the photo library", {text("Photo Library")}, {"From the database"}},
  };
  host_.offered.insert(ExportMgrOperation::selectedAlbums);
  host_.offered.insert(ExportMgrOperation::albumNameAtIndex);
  // Offered by index but expected in no case: selected albums take precedence over albums by
  // index, and the fallback from a library selection goes to the database, not to this list.
  host_.albumNames = {"Never used"};
  OrvaneGallery_iPhotoExporter& exporter = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.selectedAlbumNames = c.selected;
    exporter.name();  // the next showing sets the panel up again
    exporter.viewWillBeActivated();
    EXPECT_EQ(shownNames(), c.expected);
  }
}

// The byte E9 is an accented e in ISO-8859-1 but an incomplete sequence in UTF-8. The first locale
// therefore converts it, and the second shows the replacement character U+FFFD instead of dropping
// the name. Plain ASCII names come out the same either way.
TEST_F(Panel, NamesThatAreNotUtf8AreReadInTheLocalesCharacterSet) {
  host_.offered.insert(ExportMgrOperation::selectedAlbums);
  host_.selectedAlbumNames = {"Caf\xe9", "Plain"};
  const std::pair<const char*, const char*> cases[] = {{"de_DE.ISO-8859-1", "Caf\u00e9"},
                                                       {"en_US.UTF-8", "Caf\ufffd"}};
  for (const auto& [locale, shown] : cases) {
    SCOPED_TRACE(locale);
    // Set before make(), so that the exporter is both built and shown under the case's locale.
    ovtest::ScopedEnv lang("LANG", locale);
    OrvaneGallery_iPhotoExporter& exporter = make();
    exporter.viewWillBeActivated();
    EXPECT_EQ(shownNames(), (std::vector<std::string>{shown, "Plain"}));
  }
}

// The same fallback for a host that lists albums by index: a single library-wide entry among the
// names means the database is used instead of the list.
TEST_F(Panel, NamesComeFromTheHostsAlbumsByIndex) {
  writeAlbumData(albumData({{"From the database", "Regular"}}));
  host_.offered.insert(ExportMgrOperation::albumNameAtIndex);
  OrvaneGallery_iPhotoExporter& exporter = make();
  const std::vector<std::string> wholeLibrary = {"Library", "Events", "Photos", "Last Viewed Event", "Last Import",
                                                 "Flagged"};
  host_.albumNames = {"Trip", "Family"};
  exporter.viewWillBeActivated();
  EXPECT_EQ(shownNames(), (std::vector<std::string>{"Trip", "Family"}));
  // Each library-wide name is tried alone and between two ordinary albums, so each must be
  // recognized by itself and wherever it stands in the list.
  for (const std::string& key : wholeLibrary) {
    SCOPED_TRACE(key);
    host_.albumNames = {"Trip", text(key), "Family"};
    // Without this call the panel would count as already set up from the previous round, and the
    // new names would not be read.
    exporter.name();
    exporter.viewWillBeActivated();
    EXPECT_EQ(shownNames(), std::vector<std::string>{"From the database"});
  }
}

// What is left out: the master album although it has no type, the smart and special albums, and
// the album without a name. An album whose type is absent counts as regular, so "Untyped" stays.
// The order of the file is kept.
TEST_F(Panel, TheAlbumDatabaseOffersRegularAlbumsOnly) {
  writeAlbumData(albumData({
      {"Library", "", true},
      {"Summer", "Regular"},
      {"Five stars", "Smart"},
      {"Untyped", ""},
      {"", "Regular"},
      {"Last Import", "Special"},
      {"Winter", "Regular"},
  }));
  // A host that names none of its albums: the panel reads its database.
  host_.offer(ExportMgrOperation::albumNameAtIndex, false);
  OrvaneGallery_iPhotoExporter& exporter = make();
  exporter.viewWillBeActivated();
  EXPECT_EQ(shownNames(), (std::vector<std::string>{"Summer", "Untyped", "Winter"}));
}

// Each failure stops at its own stage and is told apart by its log text: no file, a file that
// gives no dictionary (broken XML and a valid top-level array log the same), and a dictionary
// without the album list.
TEST_F(Panel, ABadAlbumDatabaseIsLoggedAndLeavesNoNames) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    const char* logged;
  } cases[] = {
      {"missing", std::nullopt, "file does not exist: "},
      {"not a property list", std::string("<plist><dict><key>List"), "albumDataDict does not exist"},
      {"an array at the top", Plist::array().toXml(), "albumDataDict does not exist"},
      {"no album list", Plist::dictionary().toXml(), "albumListArray does not exist"},
  };
  OrvaneGallery_iPhotoExporter& exporter = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file of the previous case, so that "missing" and the cases after it start from
    // the same state.
    std::filesystem::remove(libraryDir() + "/AlbumData.xml");
    if (c.content) writeAlbumData(*c.content);
    // Puts a name in the list beforehand, because an empty list afterwards would otherwise not
    // show that a failed reading clears the old names.
    names().addItem("stale");
    Platform::LogCapture log;
    exporter.getAllIphotoAlbums();
    EXPECT_TRUE(shownNames().empty());
    EXPECT_TRUE(log.contains(c.logged));
  }
}

// Tests both sides of the limit: 15 names fit without a scroller, while 16 are all in the list but
// only 15 rows show and the scroller appears.
TEST_F(Panel, MoreThanFifteenNamesScroll) {
  host_.offered.insert(ExportMgrOperation::selectedAlbums);
  OrvaneGallery_iPhotoExporter& exporter = make();
  for (const std::size_t count : {std::size_t{15}, std::size_t{16}}) {
    SCOPED_TRACE(count);
    host_.selectedAlbumNames.clear();
    for (std::size_t i = 0; i < count; ++i) host_.selectedAlbumNames.push_back("Album " + std::to_string(i));
    exporter.name();
    exporter.viewWillBeActivated();
    EXPECT_EQ(names().numberOfItems(), count);
    EXPECT_EQ(names().numberOfVisibleItems(), 15u);
    EXPECT_EQ(names().hasVerticalScroller(), count > 15);
  }
}

// The count goes 1, 1, 2, 3: a second activation in a row adds nothing, while hiding the panel or
// asking for name() makes the next activation log again.
TEST_F(Panel, ShowingLogsAnActivationOncePerShowing) {
  OrvaneGallery_iPhotoExporter& exporter = make();
  // Reads the log file's text afresh on each call and counts the entries by their plug-in field,
  // so the results are running totals, not the entries since the last call.
  auto activations = [&] {
    const std::string log = world_.activityLog();
    std::size_t n = 0;
    for (std::size_t at = log.find("\tPlug-in: "); at != std::string::npos; at = log.find("\tPlug-in: ", at + 1)) {
      ++n;
    }
    return n;
  };
  exporter.viewWillBeActivated();
  const std::size_t once = activations();
  EXPECT_EQ(once, 1u);
  EXPECT_NE(world_.activityLog().find("\tiPhoto Version 9.4.1"), std::string::npos);
  exporter.viewWillBeActivated();  // already set up: nothing happens
  EXPECT_EQ(activations(), once);
  exporter.viewWillBeDeactivated();
  exporter.viewWillBeActivated();
  EXPECT_EQ(activations(), 2u);
  // The panel is still showing here. Asking for the name is enough by itself to have the next
  // activation set the panel up again, without a deactivation in between.
  EXPECT_EQ(exporter.name(), "OrvaneGalleryExport");
  exporter.viewWillBeActivated();
  EXPECT_EQ(activations(), 3u);
  EXPECT_EQ(exporter.description(), text("PluginDescription"));
}

// A host may drop the exporter from inside a user's close of one of its windows (its observers
// hear Closed while the close is under way): the exporter goes at once, its windows once the
// close has returned, so the close finishes on a whole window and every observer hears it.
TEST_F(Panel, TheHostMayDropTheExporterWhileOneOfItsWindowsIsBeingClosed) {
  using WindowOf = Window& (*)(OrvaneGallery_iPhotoExporter&);
  const std::pair<const char*, WindowOf> cases[] = {
      {"panel", [](OrvaneGallery_iPhotoExporter& e) -> Window& { return e.settingsView(); }},
      {"progress sheet", [](OrvaneGallery_iPhotoExporter& e) -> Window& { return e.progressSheet(); }},
      {"new-account sheet", [](OrvaneGallery_iPhotoExporter& e) -> Window& { return e.newAccountSheet(); }},
      {"existing-account sheet", [](OrvaneGallery_iPhotoExporter& e) -> Window& { return e.existingAccountSheet(); }},
      {"service-locator window", [](OrvaneGallery_iPhotoExporter& e) -> Window& { return e.serviceLocatorWindow(); }},
  };
  for (const auto& [name, windowOf] : cases) {
    SCOPED_TRACE(name);
    // A new exporter for each case, since the close in the previous round destroyed the last one.
    // `window` is a plain reference that does not keep the window alive, so nothing below touches
    // it once performClose() has returned.
    Window& window = windowOf(make());
    window.orderFront();
    (void)window.addObserver([&](Window&, Platform::UI::WindowProperty what) {
      // Destroys the exporter while the window's own close is still on the call stack; this is the
      // situation the test is about.
      if (what == Platform::UI::WindowProperty::Closed) exporter_.reset();
    });
    // Registered after the observer that drops the exporter, to see that the notification still
    // goes on to the remaining observers and hands them a usable window.
    bool laterObserverTold = false;
    (void)window.addObserver([&](Window& closed, Platform::UI::WindowProperty what) {
      if (what != Platform::UI::WindowProperty::Closed) return;
      laterObserverTold = true;
      EXPECT_FALSE(closed.isVisible());
      EXPECT_EQ(closed.useCount(), 1) << "the close still uses the window";
    });
    window.performClose();
    EXPECT_EQ(exporter_, nullptr);
    EXPECT_TRUE(laterObserverTold) << "the window went while its close was under way";
  }
}

// Language and region both have to match: en_GB fails on the region and fr_US on the language.
TEST_F(Panel, ThePromoButtonShowsForAmericanEnglishOnly) {
  const std::pair<const char*, bool> cases[] = {{"en_US.UTF-8", true}, {"en_GB.UTF-8", false}, {"fr_US.UTF-8", false}};
  for (const auto& [locale, shown] : cases) {
    SCOPED_TRACE(locale);
    ovtest::ScopedEnv lang("LANG", locale);
    OrvaneGallery_iPhotoExporter& exporter = make();
    exporter.viewWillBeActivated();
    EXPECT_EQ(!control<Button>(panel(), "myPromoButton").isHidden(), shown);
  }
}

TEST_F(Panel, TheAlbumSourceActionsPickTheirRow) {
  OrvaneGallery_iPhotoExporter& exporter = make();
  auto& source = control<Matrix>(panel(), "myAlbumSource");
  auto& popup = control<PopUpButton>(panel(), "myAlbumGalleryPopup");
  // Until the list is read the popup holds its placeholder.
  ASSERT_EQ(popup.numberOfItems(), 1u);
  EXPECT_EQ(popup.items()[0].tag, kOVGalleryPopupPlaceholderTag);

  // Starts from the other row, so that the action has a selection to change. selectCellAt() only
  // moves the selection; the tests use clickCell() where the matrix's action should run as well.
  source.selectCellAt(1, 0);
  exporter.myNewAlbumAction(nullptr);
  EXPECT_EQ(source.selectedRow(), 0u);
  // With row 0 disabled the same action must leave row 1 selected; the row is enabled again below
  // for the popup check.
  source.cellAt(0, 0).enabled = false;
  source.selectCellAt(1, 0);
  exporter.myNewAlbumAction(nullptr);
  EXPECT_EQ(source.selectedRow(), 1u) << "a disabled row is not picked";
  source.cellAt(0, 0).enabled = true;

  // Once the popup holds real items, choosing one picks the gallery-album row.
  popup.removeAllItems();
  popup.addItem("Summer");
  source.selectCellAt(0, 0);
  EXPECT_TRUE(popup.chooseItem(0));
  EXPECT_EQ(source.selectedRow(), 1u);
}

// ---- With the service ----------------------------------------------------------------------

class PanelWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started()) << service_.error();
    ASSERT_EQ(service_.addAccount("ann@example.com", "secret99").exitCode, 0);
  }
  OrvaneGallery_iPhotoExporter& make() {
    exporter_ = std::make_unique<OrvaneGallery_iPhotoExporter>(&host_);
    return *exporter_;
  }
  Window& panel() { return exporter_->settingsView(); }
  // The upload client belongs to the shared services manager, not to the exporter, so tests can
  // ask about the login state from outside the panel.
  OVLumzaUpload& client() { return *OrvaneGalleryServices::appServicesPluginManager().lumzaUploadObject(); }
  // Fills in the sheet's fields without showing the sheet. A later sign-in takes account and
  // password from there, and an empty password makes the panel show the sheet first.
  void enterAccount(const std::string& password) {
    control<TextField>(exporter_->existingAccountSheet(), "myExistingAccountSheetAddress").setStringValue("ann@example.com");
    control<TextField>(exporter_->existingAccountSheet(), "myExistingAccountSheetPassword").setStringValue(password);
  }

  // Must come before `world_`, which is given its locator address. Destruction runs the other way,
  // so the service outlives the exporter and the world.
  ovtest::GalleryServiceProcess service_;
  ovtest::ExporterWorld world_{service_.locator()};
  ovtest::TestExportMgr& host_ = world_.host;
  Platform::UI::ScriptedUserInterface& ui_ = world_.ui;
  std::unique_ptr<OrvaneGallery_iPhotoExporter> exporter_;
};

TEST_F(PanelWithService, PickingTheGalleryAlbumSourceSignsInAndListsEachTitleOnce) {
  ASSERT_TRUE(ovtest::createAlbums("ann@example.com", "secret99", {"Trip", "Winter", "Trip"}));
  OrvaneGallery_iPhotoExporter& exporter = make();
  exporter.viewWillBeActivated();
  enterAccount("secret99");
  auto& source = control<Matrix>(panel(), "myAlbumSource");
  ASSERT_TRUE(source.clickCell(1, 0));

  auto& popup = control<PopUpButton>(panel(), "myAlbumGalleryPopup");
  std::vector<std::string> titles;
  for (const auto& item : popup.items()) titles.push_back(item.title);
  // Sorted before comparing, so that the test checks which titles are listed, with "Trip" once for
  // two albums, but not their order.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Trip", "Winter"}));
  // A negative index means no item has the tag: the placeholder has been replaced, not merely
  // joined by the real titles.
  EXPECT_LT(popup.indexOfItemWithTag(kOVGalleryPopupPlaceholderTag), 0);
  EXPECT_TRUE(popup.selectedItem() != nullptr);
  EXPECT_EQ(source.selectedRow(), 1u);
  EXPECT_TRUE(source.cellAt(1, 0).enabled);
  EXPECT_TRUE(client().loggedIn());

  // The list has been read: picking the row again sends nothing more.
  const std::string before = service_.recorded();
  source.selectCellAt(0, 0);
  ASSERT_TRUE(source.clickCell(1, 0));
  // Compares the complete record of requests, so any further request, be it a sign-in or a
  // listing, would show up here.
  EXPECT_EQ(service_.recorded(), before);

  // Hiding the panel signs out.
  exporter.viewWillBeDeactivated();
  EXPECT_FALSE(client().loggedIn());
}

// The second way to the same listing: choosing the placeholder in the popup, with the new-album
// row still selected, also signs in, and then moves the source to row 1.
TEST_F(PanelWithService, ChoosingThePlaceholderSignsInAndLists) {
  ASSERT_TRUE(ovtest::createAlbums("ann@example.com", "secret99", {"Trip"}));
  OrvaneGallery_iPhotoExporter& exporter = make();
  exporter.viewWillBeActivated();
  enterAccount("secret99");
  auto& source = control<Matrix>(panel(), "myAlbumSource");
  auto& popup = control<PopUpButton>(panel(), "myAlbumGalleryPopup");
  ASSERT_EQ(popup.items()[0].tag, kOVGalleryPopupPlaceholderTag);
  ASSERT_EQ(source.selectedRow(), 0u);
  ASSERT_TRUE(popup.chooseItem(0));
  EXPECT_EQ(popup.titleOfSelectedItem(), "Trip");
  EXPECT_EQ(source.selectedRow(), 1u);
  EXPECT_TRUE(client().loggedIn());
}

TEST_F(PanelWithService, AnExpiredSessionWhileListingSignsInAgainAndListsAgain) {
  ASSERT_TRUE(service_.scriptingEnabled());
  ASSERT_TRUE(ovtest::createAlbums("ann@example.com", "secret99", {"Trip"}));
  OrvaneGallery_iPhotoExporter& exporter = make();
  exporter.viewWillBeActivated();
  enterAccount("secret99");
  // Makes one album listing fail with an expired session. The expected count of two requests below
  // is this failed one and the one after the new sign-in; the user sees no alert.
  ASSERT_TRUE(service_.script(R"({"family":"query","action":"get_albums","status":"sessionid_timed_out"})").ok());
  auto& source = control<Matrix>(panel(), "myAlbumSource");
  ASSERT_TRUE(source.clickCell(1, 0));
  auto& popup = control<PopUpButton>(panel(), "myAlbumGalleryPopup");
  EXPECT_EQ(popup.titleOfSelectedItem(), "Trip");
  EXPECT_EQ(source.selectedRow(), 1u);
  EXPECT_TRUE(source.cellAt(1, 0).enabled);
  EXPECT_TRUE(ui_.alerts().empty());
  EXPECT_TRUE(client().loggedIn());
  const std::string requests = service_.recorded();
  EXPECT_EQ(count(requests, "\"action\":\"get_albums\""), 2u) << requests;
}

// Each reading of the album list has its own new sign-ins after an expired session: a list read
// again successfully gives the next one the same chances. A list whose every new session expires
// ends with the reason shown.
TEST_F(PanelWithService, EveryExpiredAlbumListGetsItsOwnNewSignIns) {
  ASSERT_TRUE(service_.scriptingEnabled());
  ASSERT_TRUE(ovtest::createAlbums("ann@example.com", "secret99", {"Trip"}));
  OrvaneGallery_iPhotoExporter& exporter = make();
  exporter.viewWillBeActivated();
  enterAccount("secret99");
  // Row 1 stands for an existing account, so the setup button opens the existing-account sheet.
  control<Matrix>(panel(), "myAccountSetupType").selectCellAt(1, 0);
  auto& source = control<Matrix>(panel(), "myAlbumSource");
  auto& popup = control<PopUpButton>(panel(), "myAlbumGalleryPopup");
  // The user signs in in the existing-account sheet, which reads the list.
  auto signInInTheSheet = [&] {
    // The answer is registered before the button is clicked, so it is in place when the sheet
    // appears.
    ui_.respondToSheet("myExistingAccountSheet", [](Window& sheet) {
      sheet.find<Button>("myExistingAccountSigninButton")->performClick();
    });
    // One showing adds two events, a beginning and an end. Waiting for two more than before, with
    // the last one an end, means this round's sheet has closed; the end of an earlier round cannot
    // be mistaken for it.
    const std::size_t before = ui_.sheetEvents().size();
    ASSERT_TRUE(control<Button>(panel(), "myAccountSetupButton").performClick());
    ASSERT_TRUE(ovtest::runLoopUntil([&] {
      return ui_.sheetEvents().size() >= before + 2 && !ui_.sheetEvents().back().began;
    }, 20));
  };
  // Five rounds with one expired session each. Were the new sign-ins counted across lists instead
  // of per list, the allowance would run out in a later round and an alert would appear.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(service_.script(R"({"family":"query","action":"get_albums","status":"sessionid_timed_out"})").ok());
    signInInTheSheet();
    EXPECT_EQ(popup.titleOfSelectedItem(), "Trip");
    EXPECT_TRUE(source.cellAt(1, 0).enabled);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(ui_.alerts().empty()) << ui_.alerts().front().alert.title;
  }

  // Every new session expires at once: after a few new sign-ins the list is given up, and why is
  // shown once.
  ASSERT_TRUE(
      service_.script(R"({"family":"query","action":"get_albums","count":50,"status":"sessionid_timed_out"})").ok());
  // The fifty scripted expiries outlast the allowed sign-ins, so this listing has to end by giving
  // up: one alert in total, "NotAvailable" in the popup and a disabled gallery row.
  signInInTheSheet();
  ASSERT_EQ(ui_.alerts().size(), 1u);
  EXPECT_EQ(ui_.alerts()[0].alert.title, text("CouldntLoginTitle"));
  EXPECT_EQ(ui_.alerts()[0].alert.message, text("eUpload_sessionid_timed_out"));
  EXPECT_EQ(popup.titleOfSelectedItem(), text("NotAvailable"));
  EXPECT_FALSE(source.cellAt(1, 0).enabled);
}

// An empty list is not an error but leaves nothing to choose: the selection goes back to the
// new-album row and the gallery row is disabled. The remaining item does not carry the
// placeholder's tag, the one that starts a sign-in when chosen.
TEST_F(PanelWithService, WithoutAlbumsTheGallerySourceIsDisabled) {
  OrvaneGallery_iPhotoExporter& exporter = make();
  exporter.viewWillBeActivated();
  enterAccount("secret99");
  auto& source = control<Matrix>(panel(), "myAlbumSource");
  ASSERT_TRUE(source.clickCell(1, 0));
  auto& popup = control<PopUpButton>(panel(), "myAlbumGalleryPopup");
  ASSERT_EQ(popup.numberOfItems(), 1u);
  EXPECT_EQ(popup.titleOfSelectedItem(), text("NotAvailable"));
  EXPECT_NE(popup.items()[0].tag, kOVGalleryPopupPlaceholderTag);
  EXPECT_EQ(source.selectedRow(), 0u);
  EXPECT_FALSE(source.cellAt(1, 0).enabled);
}

TEST_F(PanelWithService, WithoutAPasswordTheSheetComesFirst) {
  ASSERT_TRUE(ovtest::createAlbums("ann@example.com", "secret99", {"Trip"}));
  OrvaneGallery_iPhotoExporter& exporter = make();
  exporter.viewWillBeActivated();
  enterAccount("");
  control<Matrix>(panel(), "myAccountSetupType").selectCellAt(1, 0);
  // The user types the password into the sheet and signs in.
  ui_.respondToSheet("myExistingAccountSheet", [](Window& sheet) {
    sheet.find<TextField>("myExistingAccountSheetPassword")->setStringValue("secret99");
    sheet.find<Button>("myExistingAccountSigninButton")->performClick();
  });
  auto& source = control<Matrix>(panel(), "myAlbumSource");
  ASSERT_TRUE(source.clickCell(1, 0));
  // Only the beginning of the sheet is recorded at this point: the click returns while the sheet
  // is still open, and the sign-in and listing happen later.
  ASSERT_EQ(ui_.sheetEvents().size(), 1u);
  EXPECT_EQ(ui_.sheetEvents()[0].identifier, "myExistingAccountSheet");

  auto& popup = control<PopUpButton>(panel(), "myAlbumGalleryPopup");
  // Lets the sheet's answer, the sign-in and the listing run, and stops as soon as "Trip" is in
  // the popup or the time is up.
  Platform::RunLoop::current().runFor(10, [&] { return popup.indexOfItemWithTitle("Trip") >= 0; });
  EXPECT_EQ(popup.titleOfSelectedItem(), "Trip");
  EXPECT_EQ(source.selectedRow(), 1u);
}

TEST_F(PanelWithService, TheLocatorWindowShowsOnlyWhenLocatingTakesLongerThanTwoSeconds) {
  ASSERT_TRUE(service_.scriptingEnabled());
  // One delay is well below the two-second limit and one, 2600 ms, is above it.
  for (const int delayMs : {0, 2600}) {
    SCOPED_TRACE(delayMs);
    // Forgets the modal sessions of the previous round, since the comparison below is with the
    // whole record.
    ui_.clear();
    // A fresh cache each time, so that the locator is asked (the exporter that borrowed the old
    // manager's client goes first).
    exporter_.reset();
    std::filesystem::remove(OrvaneGalleryServices::locatedServicesFilePath());
    OrvaneGalleryServices::resetSharedInstance();
    if (delayMs > 0) {
      // The pieces join to {"family":"locator","delay_ms":2600}.
      ASSERT_TRUE(service_.script(R"({"family":"locator","delay_ms":)" + std::to_string(delayMs) + "}").ok());
    }
    OrvaneGallery_iPhotoExporter& exporter = make();
    exporter.viewWillBeActivated();
    const std::vector<std::string> expected =
        delayMs > 0 ? std::vector<std::string>{"myServiceLocatorWindow"} : std::vector<std::string>{};
    EXPECT_EQ(ui_.modalSessions(), expected);
    // In both rounds the window is gone and its spinner stopped by the time activation returns,
    // and the service counts as available, so a slow answer is waited for rather than given up.
    EXPECT_FALSE(exporter.serviceLocatorWindow().isVisible());
    EXPECT_FALSE(control<Platform::UI::ProgressIndicator>(exporter.serviceLocatorWindow(), "myServiceLocatorSpinner")
                     .isAnimating());
    EXPECT_TRUE(OrvaneGalleryServices::appServicesPluginManager().isServiceAvailable());
  }
}

}  // namespace
