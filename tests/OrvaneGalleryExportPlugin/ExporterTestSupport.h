// Test surroundings for the exporter: a host (ExportMgr) over files with switchable optional
// operations, a scripted user interface, a private environment (XDG folders, TMPDIR, HOME,
// language) with the preferences read afresh, gallery-service on loopback named as the locator,
// and readers for what the service stored (its database and photo files).
//
// Typical use:
//   ovtest::ExporterWorld world(service);          // env, preferences, services manager
//   world.host.items = {...};
//   auto exporter = world.makeExporter(email, password);
//   world.runExport(*exporter);                    // startExport, then the run loop until the
//                                                  // host's export has ended
#pragma once

#include <sqlite3.h>
#include <vips/vips.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ExportMgr.h"
#include "OVEnvironment.h"
#include "OVLumzaUpload.h"
#include "OVSoftwareUpdate.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Plist.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/UserInterface.h"
#include "support/GalleryServiceProcess.h"
#include "nifexif.h"
#include "support/TestEnv.h"
#include "support/Skip.h"

namespace ovtest {

// One selected item of the test host.
struct TestItem {
  std::string path;                         // imagePathAtIndex (the displayed image)
  std::optional<std::string> sourcePath;    // sourcePathAtIndex (a movie's file); path when none
  bool movie = false;
  std::string extension = "jpg";            // the format's extension
  float rotation = 0;                       // imageRotationAtIndex
  std::optional<std::string> caption;       // imageCaptionAtIndex
  std::optional<std::string> title;         // imageTitleAtIndex
  int rating = 0;                           // imageRankingAtIndex / imageRatingAtIndex
  std::optional<ExportImageDictionary> dictionary;
};

// A picture item.
inline TestItem pictureItem(std::string path, float rotation = 0, std::optional<std::string> caption = std::nullopt,
                            std::string extension = "jpg") {
  TestItem item;
  item.path = std::move(path);
  item.rotation = rotation;
  item.caption = std::move(caption);
  item.extension = std::move(extension);
  return item;
}

// The host: items in a vector, the optional operations it offers in a set.
class TestExportMgr : public ExportMgr {
 public:
  std::vector<TestItem> items;
  std::set<ExportMgrOperation> offered = {
      ExportMgrOperation::imagePathAtIndex,  ExportMgrOperation::originalIsMovieAtIndex,
      ExportMgrOperation::imageRotationAtIndex, ExportMgrOperation::imageDictionaryAtIndex,
      ExportMgrOperation::imageCaptionAtIndex,  ExportMgrOperation::imageRankingAtIndex,
      ExportMgrOperation::albumNameAtIndex,
  };
  std::vector<std::string> albumNames;
  std::vector<std::string> selectedAlbumNames;
  Platform::UI::Window exportWindow{"exportWindow"};
  int exportEnded = 0;  // calls of cancelExportBeforeBeginning
  std::map<std::string, std::string> hostTexts = {
      {"CantCreateFolder", "Cannot create folder"},
      {"CantCreateFile", "Cannot create file"},
      {"FolderCheckPermissions", "Check the permissions of %@."}};

  void offer(ExportMgrOperation op, bool on) {
    if (on) offered.insert(op);
    else offered.erase(op);
  }
  bool respondsTo(ExportMgrOperation operation) const override { return offered.count(operation) != 0; }
  std::uint32_t imageCount() const override { return static_cast<std::uint32_t>(items.size()); }
  // Called with the index each time the exporter asks for an item's path (while it prepares the
  // batch): a test's stand-in for what the user does meanwhile.
  std::function<void(std::uint32_t)> onPathAsked;

  std::optional<std::string> imagePathAtIndex(std::uint32_t i) const override {
    if (onPathAsked) onPathAsked(i);
    if (i >= items.size()) return std::nullopt;
    return items[i].path;
  }
  std::optional<std::string> sourcePathAtIndex(std::uint32_t i) const override {
    if (i >= items.size()) return std::nullopt;
    return items[i].sourcePath.value_or(items[i].path);
  }
  bool originalIsMovieAtIndex(std::uint32_t i) const override { return i < items.size() && items[i].movie; }
  // The format code is the index (the test host knows no four-character codes); the extension
  // comes from the item.
  ExportImageFormat imageFormatAtIndex(std::uint32_t i) const override { return i; }
  std::string getExtensionForImageFormat(ExportImageFormat format) const override {
    return format < items.size() ? items[format].extension : std::string();
  }
  float imageRotationAtIndex(std::uint32_t i) const override { return i < items.size() ? items[i].rotation : 0.0f; }
  std::optional<ExportImageDictionary> imageDictionaryAtIndex(std::uint32_t i) const override {
    if (i >= items.size()) return std::nullopt;
    return items[i].dictionary;
  }
  std::optional<std::string> imageCaptionAtIndex(std::uint32_t i) const override {
    if (i >= items.size()) return std::nullopt;
    return items[i].caption;
  }
  std::optional<std::string> imageTitleAtIndex(std::uint32_t i) const override {
    if (i >= items.size()) return std::nullopt;
    return items[i].title;
  }
  int imageRankingAtIndex(std::uint32_t i) const override { return i < items.size() ? items[i].rating : 0; }
  std::vector<std::string> selectedAlbums() const override { return selectedAlbumNames; }
  std::uint32_t albumCount() const override { return static_cast<std::uint32_t>(albumNames.size()); }
  std::optional<std::string> albumNameAtIndex(std::uint32_t i) const override {
    if (i >= albumNames.size()) return std::nullopt;
    return albumNames[i];
  }
  Platform::UI::Window& window() override { return exportWindow; }
  void cancelExportBeforeBeginning() override { ++exportEnded; }
  std::string hostBundleIdentifier() const override { return "com.example.TestPhotos"; }
  std::string hostShortVersionString() const override { return "9.4.1"; }
  std::string hostLocalizedString(const std::string& key) const override {
    auto found = hostTexts.find(key);
    return found == hostTexts.end() ? key : found->second;
  }
};

// ---- Pictures made for a test (nothing binary is kept in the repository) ---------------------

// A w x h picture whose red rises from left to right and green from top to bottom (so a turn
// shows), saved in the format of `path`'s suffix. JPEGs get EXIF: orientation, ImageDescription
// `description` and Make "TestCam". False when it could not be written.
inline bool makePicture(const std::string& path, int width, int height, int orientation = 1,
                        const std::string& description = "") {
  static const bool started = VIPS_INIT("exporter-tests") == 0;
  if (!started) return false;
  VipsImage* xyz = nullptr;
  VipsImage* rgb = nullptr;
  VipsImage* bytes = nullptr;
  VipsImage* out = nullptr;
  bool ok = vips_xyz(&xyz, width, height, nullptr) == 0 && vips_bandjoin_const1(xyz, &rgb, 0, nullptr) == 0 &&
            vips_cast_uchar(rgb, &bytes, nullptr) == 0 && vips_copy(bytes, &out, nullptr) == 0;
  if (ok) {
    vips_image_set_int(out, "orientation", orientation);
    if (!description.empty()) vips_image_set_string(out, "exif-ifd0-ImageDescription", description.c_str());
    vips_image_set_string(out, "exif-ifd0-Make", "TestCam");
    ok = vips_image_write_to_file(out, path.c_str(), nullptr) == 0;
  }
  for (VipsImage* image : {xyz, rgb, bytes, out}) {
    if (image) g_object_unref(image);
  }
  return ok;
}

// What the image library and libvips tell of a stored JPEG.
struct JpegFacts {
  bool opened = false;  // the image library opened it as a JPEG
  std::uint32_t width = 0, height = 0;
  short orientation = 0;  // 1 for an EXIF JPEG without the tag, 0 for a plain JPEG
  std::string description;  // EXIF ImageDescription as libvips shows it ("text (text, ASCII, ...)")
  std::string make;
};

inline JpegFacts inspectJpeg(const std::string& path) {
  JpegFacts facts;
  NIFExifFileType type{};
  NIFExifImageInfo info;
  NIFExifImageHandle handle;
  if (NIFEXIF_OpenByFileName(path.c_str(), &type, &info, NIFOpenModeReadOnly, &handle) == 0) {
    facts.opened = true;
    facts.width = info.width;
    facts.height = info.height;
    (void)NIFEXIF_GetRotation(&handle, facts.orientation);
  }
  (void)NIFEXIF_Close(&handle, nullptr);
  if (VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr)) {
    const char* text = nullptr;
    if (vips_image_get_string(image, "exif-ifd0-ImageDescription", &text) == 0 && text) facts.description = text;
    if (vips_image_get_string(image, "exif-ifd0-Make", &text) == 0 && text) facts.make = text;
    g_object_unref(image);
  } else {
    vips_error_clear();
  }
  return facts;
}

// The file's bytes (empty when it cannot be read).
inline std::string fileBytes(const std::string& path) { return readText(path).value_or(""); }

// The English text of a key of the plug-in's table.
inline std::string text(const std::string& key) { return Platform::Bundle::main().localizedString(key); }

// How often `needle` stands in `haystack` (overlapping occurrences counted).
inline std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Runs the current run loop until `done` holds or `seconds` have passed; returns `done()`.
inline bool runLoopUntil(const std::function<bool()>& done, double seconds = 30) {
  Platform::RunLoop& loop = Platform::RunLoop::current();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) loop.runFor(0.05, done);
  return done();
}

// A photo the service stored, as its database lists it.
struct StoredPhoto {
  std::string album;
  std::string caption;
  std::string fileType;
  std::string originalName;
  std::string file;  // full path of the stored file
  bool favorite = false;
};

// Every photo in the service's database, oldest first (read-only connection).
inline std::vector<StoredPhoto> storedPhotos(const GalleryServiceProcess& service) {
  std::vector<StoredPhoto> out;
  const std::string db = service.dataDir() + "/gallery.sqlite";
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(handle);
    return out;
  }
  sqlite3_busy_timeout(handle, 2000);
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT a.title, p.caption, p.file_type, p.original_name, p.stored_name, p.favorite "
      "FROM photos p JOIN albums a ON a.id = p.album_id ORDER BY p.id";
  if (sqlite3_prepare_v2(handle, sql, -1, &st, nullptr) == SQLITE_OK) {
    auto text = [&](int column) {
      const unsigned char* t = sqlite3_column_text(st, column);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back({text(0), text(1), text(2), text(3), service.dataDir() + "/photos/" + text(4),
                     sqlite3_column_int(st, 5) != 0});
    }
  } else {
    ADD_FAILURE() << "cannot read the photos: " << sqlite3_errmsg(handle);
  }
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return out;
}

// Titles of the albums of the service (all accounts), oldest first.
inline std::vector<std::string> storedAlbumTitles(const GalleryServiceProcess& service) {
  std::vector<std::string> out;
  const std::string db = service.dataDir() + "/gallery.sqlite";
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT title FROM albums ORDER BY id", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(handle);
  return out;
}

// The exporter's surroundings for one test: private folders and language, the preferences read
// afresh from them, the services manager made anew over the plug-in's own bundle with
// `locator` as the service locator, the software-update check put off, the scripted user
// interface installed.
class ExporterWorld {
 public:
  explicit ExporterWorld(const std::optional<std::string>& locator)
      : home_("HOME", root_.file("home")),
        config_("XDG_CONFIG_HOME", root_.file("config")),
        data_("XDG_DATA_HOME", root_.file("data")),
        state_("XDG_STATE_HOME", root_.file("state")),
        cache_("XDG_CACHE_HOME", root_.file("cache")),
        tmp_("TMPDIR", root_.file("tmp")),
        lang_("LANG", std::string("en_US.UTF-8")),
        lcAll_("LC_ALL", std::nullopt),
        lcMessages_("LC_MESSAGES", std::nullopt),
        language_("LANGUAGE", std::nullopt),
        scoped_(ui) {
    for (const char* folder : {"home", "config", "data", "state", "cache", "tmp"}) {
      (void)Platform::makeDirectories(root_.file(folder), 0700);
    }
    Platform::Preferences& p = prefs();
    p.reload();
    if (locator) p.set(kOVAlternateServiceLocatorKey, Platform::Plist::string(*locator));
    p.set(kOVSoftwareUpdateNextCheckDateKey, Platform::Plist::date(Platform::RunLoop::current().now() + 86400.0 * 365));
    p.set(kOVRememberGalleryPasswordKey, Platform::Plist::boolean(false));
    (void)p.synchronize();
    OrvaneGalleryServices::resetSharedInstance(nullptr);
  }
  ~ExporterWorld() {
    OrvaneGalleryServices::releaseSharedInstance();
    Platform::RunLoop::current().runFor(0);
  }
  ExporterWorld(const ExporterWorld&) = delete;
  ExporterWorld& operator=(const ExporterWorld&) = delete;

  static Platform::Preferences& prefs() { return Platform::Preferences::shared(kOVGalleryApplicationID); }

  // An exporter for `host`, its existing-account fields filled, its panel shown (which brings
  // the service information up to date), a new album named `albumName` chosen.
  std::unique_ptr<OrvaneGallery_iPhotoExporter> makeExporter(const std::string& email, const std::string& password,
                                                             const std::string& albumName = "Holiday") {
    auto exporter = std::make_unique<OrvaneGallery_iPhotoExporter>(&host);
    exporter->existingAccountSheet().find<Platform::UI::TextField>("myExistingAccountSheetAddress")->setStringValue(email);
    exporter->existingAccountSheet().find<Platform::UI::TextField>("myExistingAccountSheetPassword")->setStringValue(password);
    exporter->viewWillBeActivated();
    panel<Platform::UI::Matrix>(*exporter, "myAlbumSource").selectCellAt(0, 0);
    panel<Platform::UI::ComboBox>(*exporter, "myAlbumNewName").setStringValue(albumName);
    return exporter;
  }

  template <typename T>
  static T& panel(OrvaneGallery_iPhotoExporter& exporter, const char* identifier) {
    T* control = exporter.settingsView().find<T>(identifier);
    if (control == nullptr) throw std::runtime_error(std::string("no control ") + identifier);
    return *control;
  }

  // startExport, then the run loop until the host's export has ended (or `seconds` passed).
  bool runExport(OrvaneGallery_iPhotoExporter& exporter, double seconds = 60) {
    const int before = host.exportEnded;
    exporter.startExport("");
    return runLoopUntil([&] { return host.exportEnded > before; }, seconds);
  }

  // The activity log's text (empty when there is none).
  std::string activityLog() const {
    return readText(root_.file("state/Orvane/iPhotoPlugins.log")).value_or("");
  }
  std::string workingFolder() const { return root_.file("tmp/OVGallery"); }
  std::string folder(const std::string& name) const { return root_.file(name); }

  TestExportMgr host;
  Platform::UI::ScriptedUserInterface ui;

 private:
  // Destroyed last: the shared preferences are read again once the variables are back.
  struct ReloadPreferencesAtEnd {
    ~ReloadPreferencesAtEnd() { prefs().reload(); }
  } reloadAtEnd_;
  TempDir root_;
  ScopedEnv home_, config_, data_, state_, cache_, tmp_, lang_, lcAll_, lcMessages_, language_;
  Platform::UI::ScopedUserInterface scoped_;
};

// ---- fe-panel: helpers of the panel, account and link tests ------------------------------------

// Signs in on a client of its own (the service located first) and creates empty albums with
// these titles; false when a step failed.
inline bool createAlbums(const std::string& email, const std::string& password,
                         const std::vector<std::string>& titles) {
  struct Handler : OVLumzaCallbackHandler {
    std::vector<int32_t> statuses;
    void completeOperation(int32_t, int32_t status) override { statuses.push_back(status); }
    bool progressPercent(int32_t, bool, const OVUploadItemRef&, const OVUploadItemRef&) override { return true; }
  } handler;
  OrvaneGalleryServices& services = OrvaneGalleryServices::appServicesPluginManager();
  services.serviceLocatorInfoNeedsUpdating();
  std::unique_ptr<OVLumzaUpload> client = services.newLumzaUploader();
  if (!client || client->setCallback(&handler) != 0) return false;
  auto wait = [&](int32_t started) {
    if (started != 0) return false;
    const std::size_t before = handler.statuses.size();
    Platform::RunLoop::current().runFor(15, [&] { return handler.statuses.size() > before; });
    return handler.statuses.size() > before && handler.statuses.back() == 0;
  };
  if (!wait(client->userLogin(email, password))) return false;
  for (const std::string& title : titles) {
    if (!wait(client->createAlbumNamed(title, std::string(), std::nullopt))) return false;
  }
  return true;
}

// One gallery-service for the whole suite (movies up to kMaxVideo bytes), a new account and a
// fresh world (folders, variables, services manager, scripted interface) for each test.
class ExporterServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "secret-pw";
  static constexpr int kMaxVideo = 4000;

  static void SetUpTestSuite() {
    service_ = new GalleryServiceProcess({"--max-video-size", std::to_string(kMaxVideo)});
  }
  static void TearDownTestSuite() {
    service_->stop();
    EXPECT_EQ(service_->sanitizerReport(), "");
    delete service_;
    service_ = nullptr;
  }
  // `accountPrefix` names the suite's accounts ("batch1@example.com", ...).
  explicit ExporterServiceTest(std::string accountPrefix) : accountPrefix_(std::move(accountPrefix)) {}

  void SetUp() override {
    if (!GalleryServiceProcess::available()) OV_SKIP_OUTSIDE_CI("gallery-service is not built");
    ASSERT_TRUE(service_->started()) << service_->error();
    static int accounts = 0;
    email_ = accountPrefix_ + std::to_string(++accounts) + "@example.com";
    ASSERT_EQ(service_->addAccount(email_, kPassword).exitCode, 0);
    freshWorld();
  }
  void TearDown() override { world_.reset(); }
  // A new world for the next case of a table: the old one's folders and variables go first, and
  // the service forgets its scripted answers.
  void freshWorld() {
    world_.reset();
    ASSERT_TRUE(service_->resetScripts().ok());
    world_ = std::make_unique<ExporterWorld>(service_->locator());
    pictures_ = world_->folder("pictures");
    std::filesystem::create_directories(pictures_);
  }

  // A 64 x 32 JPEG in the pictures folder.
  std::string picture(const std::string& name, int orientation = 1, const std::string& description = "") {
    const std::string path = pictures_ + "/" + name;
    EXPECT_TRUE(makePicture(path, 64, 32, orientation, description));
    return path;
  }
  // `count` upright JPEGs "photo N.jpg" with descriptions "item N" and captions "caption N".
  std::vector<TestItem> jpegs(int count) {
    std::vector<TestItem> items;
    for (int i = 1; i <= count; ++i) {
      const std::string n = std::to_string(i);
      items.push_back(pictureItem(picture("photo " + n + ".jpg", 1, "item " + n), 0, "caption " + n));
    }
    return items;
  }
  std::vector<StoredPhoto> photosOf(const std::string& album) const {
    std::vector<StoredPhoto> out;
    for (auto& photo : storedPhotos(*service_)) {
      if (photo.album == album) out.push_back(photo);
    }
    return out;
  }
  void script(const std::string& json) { ASSERT_TRUE(service_->script(json).ok()) << json; }

  inline static GalleryServiceProcess* service_ = nullptr;
  std::unique_ptr<ExporterWorld> world_;
  std::string email_;
  std::string pictures_;

 private:
  std::string accountPrefix_;
};

}  // namespace ovtest
