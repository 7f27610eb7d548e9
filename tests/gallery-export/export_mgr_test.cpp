// The host's export manager over files: which probed operations it offers, the format of each item
// by its contents, the caption and rating (list first, then the file's metadata), and the check of
// each path at its turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FileExportMgr.h"
#include "PhotoLibrary.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/UI/Controls.h"
#include "SampleMedia.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using gallery_export::ExportItem;
using gallery_export::FileExportMgr;
using gallery_export::MediaKind;

namespace {

class FileExportMgrTest : public ::testing::Test {
 protected:
  // The size is fixed here, so a size set by the caller is overwritten. A failed write is a
  // non-fatal expectation, because a fatal one can't be used in a function that returns a value.
  std::string jpeg(const std::string& name, gallery_export::SampleJPEG sample = {}) {
    sample.width = 16;
    sample.height = 12;
    const std::string path = temp_.file(name);
    std::string error;
    EXPECT_TRUE(gallery_export::writeSampleJPEG(path, sample, &error)) << error;
    return path;
  }
  ovtest::TempDir temp_;
};

TEST_F(FileExportMgrTest, OffersPathMovieRotationCaptionAndRatingOnly) {
  // With no items each index is out of range, which the last checks use: index 0 has no path and
  // index 7 has rating 0.
  FileExportMgr mgr({}, {});
  for (auto op : {ExportMgrOperation::imagePathAtIndex, ExportMgrOperation::originalIsMovieAtIndex,
                  ExportMgrOperation::imageRotationAtIndex, ExportMgrOperation::imageCaptionAtIndex,
                  ExportMgrOperation::imageRatingAtIndex}) {
    EXPECT_TRUE(mgr.respondsTo(op));
  }
  // Offering the ranking or the title would shadow the rating and the caption.
  for (auto op : {ExportMgrOperation::imageRankingAtIndex, ExportMgrOperation::imageTitleAtIndex,
                  ExportMgrOperation::imageDictionaryAtIndex, ExportMgrOperation::getImagePathAtIndex,
                  ExportMgrOperation::selectedAlbums, ExportMgrOperation::albumNameAtIndex}) {
    EXPECT_FALSE(mgr.respondsTo(op));
  }
  EXPECT_EQ(mgr.imagePathAtIndex(0), std::nullopt) << "an index out of range gets the empty answer";
  EXPECT_EQ(mgr.imageRatingAtIndex(7), 0);
  EXPECT_NE(mgr.hostLocalizedString("FolderCheckPermissions").find("%@"), std::string::npos) << "a format with the folder";
  EXPECT_EQ(mgr.hostLocalizedString("NoSuchKey"), "NoSuchKey");
}

TEST_F(FileExportMgrTest, AnswersFromTheListThenFromTheFile) {
  gallery_export::SampleJPEG described;
  described.description = "From EXIF";
  described.rating = 4;
  const std::string png = temp_.file("named.jpg");  // a PNG under a JPEG's name
  ASSERT_TRUE(gallery_export::writeSamplePNG(png, 8, 8, 0));
  const std::string avi = temp_.file("clip.avi");
  ASSERT_TRUE(gallery_export::writeSampleAVI(avi, 16, 16, 2, 2));
  std::vector<ExportItem> items = {
      {jpeg("a.jpg", described), {}, {}, {}, 90.0, MediaKind::Picture, {}},
      {jpeg("b.jpg", described), "Listed", {}, 1, -90.0, MediaKind::Picture, {}},
      {png, {}, {}, {}, {}, MediaKind::Picture, {}},
      {avi, {}, {}, {}, {}, MediaKind::Movie, {}},
  };
  FileExportMgr mgr(items, {});
  EXPECT_EQ(mgr.getExtensionForImageFormat(mgr.imageFormatAtIndex(0)), "jpg");
  EXPECT_EQ(mgr.getExtensionForImageFormat(mgr.imageFormatAtIndex(2)), "png") << "by contents, not by name";
  EXPECT_EQ(mgr.imageCaptionAtIndex(0), "From EXIF");
  EXPECT_EQ(mgr.imageRatingAtIndex(0), 4);
  EXPECT_EQ(mgr.imageCaptionAtIndex(1), "Listed");
  EXPECT_EQ(mgr.imageRatingAtIndex(1), 1);
  EXPECT_FLOAT_EQ(mgr.imageRotationAtIndex(0), 90.0f);
  EXPECT_FLOAT_EQ(mgr.imageRotationAtIndex(1), -90.0f);
  EXPECT_FLOAT_EQ(mgr.imageRotationAtIndex(2), 0.0f);
  EXPECT_EQ(mgr.imageCaptionAtIndex(2), std::nullopt);
  EXPECT_FALSE(mgr.originalIsMovieAtIndex(0));
  EXPECT_TRUE(mgr.originalIsMovieAtIndex(3));
  EXPECT_EQ(mgr.sourcePathAtIndex(3), avi);
  EXPECT_EQ(mgr.getExtensionForImageFormat(mgr.imageFormatAtIndex(3)), "avi");
}

TEST_F(FileExportMgrTest, APathIsCheckedAtItsTurnAndAGoneFileIsReportedOnce) {
  const std::string kept = jpeg("kept.jpg");
  const std::string gone = jpeg("gone\nname.jpg");
  std::vector<std::string> reports;
  int asked = 0;
  FileExportMgr mgr({{kept, {}, {}, {}, {}, MediaKind::Picture, {}}, {gone, {}, {}, {}, {}, MediaKind::Picture, {}}},
                    [&](const std::string& m) { reports.push_back(m); });
  mgr.setItemHook([&] { ++asked; });
  fs::remove(gone);
  EXPECT_EQ(mgr.imagePathAtIndex(0), kept);
  EXPECT_EQ(mgr.imagePathAtIndex(1), std::nullopt);
  EXPECT_EQ(mgr.imagePathAtIndex(1), std::nullopt);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("gone\\nname.jpg: no such file or folder; left out"), std::string::npos) << reports[0];
  EXPECT_EQ(mgr.leftOutCount(), 1u);
  EXPECT_EQ(asked, 3) << "the host hears of every question about an item";
  bool ended = false;
  mgr.setEndHook([&] { ended = true; });
  mgr.cancelExportBeforeBeginning();
  EXPECT_TRUE(ended && mgr.exportEnded());
}

}  // namespace

namespace {

// A photo manager's collections are the host's album names: offered by index and taken by the
// exporter as the new album's name choices, in the manager's order.
TEST_F(FileExportMgrTest, ALibrarysCollectionsAreTheNewAlbumsNameChoices) {
  FileExportMgr mgr({}, {});
  EXPECT_FALSE(mgr.respondsTo(ExportMgrOperation::albumNameAtIndex)) << "files alone have no albums";
  mgr.setAlbumNames({"Trip", "Sun Mar 8, 2026", "family/Kids"});
  ASSERT_TRUE(mgr.respondsTo(ExportMgrOperation::albumNameAtIndex));
  EXPECT_EQ(mgr.albumCount(), 3u);
  EXPECT_EQ(mgr.albumNameAtIndex(2), std::optional<std::string>("family/Kids"));
  EXPECT_EQ(mgr.albumNameAtIndex(3), std::nullopt);
  OrvaneGallery_iPhotoExporter exporter(&mgr);
  exporter.getSelectedIphotoAlbumsByIndex();
  auto* names = exporter.settingsView().find<Platform::UI::ComboBox>("myAlbumNewName");
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->items(), (std::vector<std::string>{"Trip", "Sun Mar 8, 2026", "family/Kids"}));
}

}  // namespace

namespace {

// A photo manager's item: its caption and rating are the manager's (the file's own are not read),
// and its turn goes over as the rotation when the degrees can carry it, else as an orientation.
TEST_F(FileExportMgrTest, AManagersItemAnswersWithTheManagersDataAndTurn) {
  gallery_export::SampleJPEG described;
  described.description = "From the file";
  described.rating = 5;
  auto managed = [&](const std::string& name, int shown) {
    ExportItem item;
    item.path = jpeg(name, described);
    if (shown != 1) item.title = "From the manager";
    item.rating = 2;
    item.manager.emplace();
    item.manager->shownOrientation = shown;
    return item;
  };
  FileExportMgr mgr({managed("quarter.jpg", 6), managed("mirror.jpg", 2), managed("upright.jpg", 1)}, {});
  EXPECT_TRUE(mgr.respondsTo(ExportMgrOperation::imageOrientationAtIndex));
  EXPECT_EQ(mgr.imageCaptionAtIndex(0), std::optional<std::string>("From the manager"));
  EXPECT_EQ(mgr.imageRatingAtIndex(0), 2);
  EXPECT_EQ(mgr.imageCaptionAtIndex(2), std::nullopt) << "the manager has none: the file's is not taken";
  // A quarter turn clockwise of an untagged file: the degrees the exporter negates.
  EXPECT_EQ(mgr.imageRotationAtIndex(0), 270.0f);
  EXPECT_EQ(mgr.imageOrientationAtIndex(0), std::nullopt);
  EXPECT_EQ(mgr.imageRotationAtIndex(1), 0.0f);
  EXPECT_EQ(mgr.imageOrientationAtIndex(1), std::optional<int>(2));
  EXPECT_EQ(mgr.imageRotationAtIndex(2), 0.0f);
  EXPECT_EQ(mgr.imageOrientationAtIndex(2), std::nullopt);
  EXPECT_EQ(gallery_export::recordTurn(mgr.resolved(0)), 366);
  EXPECT_EQ(gallery_export::recordTurn(mgr.resolved(2)), 0);
}

}  // namespace
