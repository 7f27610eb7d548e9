// The settings panel as the exporter's callers name it: each of its operations and actions is
// handed to the panel's controller (OVPanelController); the exporter answers its name, its
// description and the minimum rating itself.
#include <memory>
#include <string>

#include "OVPanelController.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/Bundle.h"

using Platform::UI::Control;

namespace {

// Number of cells of the ranking matrix (ratings 0 to 5).
constexpr int kRankingCells = 6;

}  // namespace

// ---- Loading ---------------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::loadSettingsBox() {
  // The other methods here call through myPanel without testing it, so this has to run before
  // them. Loading again replaces the controller with a new one.
  myPanel = std::make_unique<OVPanelController>(*this);
  myPanel->load();
}

// ---- Panel loaded ------------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::awakeFromNib() { myPanel->awakeFromNib(); }

void OrvaneGallery_iPhotoExporter::setVersionString() { myPanel->setVersionString(); }

// ---- Shown and hidden --------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::viewWillBeActivated() { myPanel->viewWillBeActivated(); }

void OrvaneGallery_iPhotoExporter::viewWillBeDeactivated() { myPanel->viewWillBeDeactivated(); }

std::string OrvaneGallery_iPhotoExporter::name() {
  // Asking for the name also marks the view as not activated, so this call is more than a getter
  // and changes what later readers of the flag see.
  myViewIsActivated = false;
  return myPluginBundle->infoString("CFBundleExecutable").value_or("");
}

std::string OrvaneGallery_iPhotoExporter::description() const { return localized("PluginDescription"); }

// ---- Host album names ------------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::getSelectedIphotoAlbums() { myPanel->getSelectedIphotoAlbums(); }

void OrvaneGallery_iPhotoExporter::getSelectedIphotoAlbumsByIndex() { myPanel->getSelectedIphotoAlbumsByIndex(); }

void OrvaneGallery_iPhotoExporter::getAllIphotoAlbums() { myPanel->getAllIphotoAlbums(); }

// ---- Gallery album list --------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::performGetAlbums() { myPanel->performGetAlbums(); }

void OrvaneGallery_iPhotoExporter::refreshAlbumList() { myPanel->refreshAlbumList(); }

void OrvaneGallery_iPhotoExporter::resumeGalleryAlbumList(bool signIn) { myPanel->resumeGalleryAlbumList(signIn); }

// ---- Album source controls ---------------------------------------------------------------


void OrvaneGallery_iPhotoExporter::myAlbumSourceAction(Control* sender) { myPanel->myAlbumSourceAction(sender); }

void OrvaneGallery_iPhotoExporter::myGalleryPopupAction(Control* sender) { myPanel->myGalleryPopupAction(sender); }

void OrvaneGallery_iPhotoExporter::myNewAlbumAction(Control* sender) { myPanel->myNewAlbumAction(sender); }

// ---- Favorites controls --------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::myTagPicturesAction(Control* sender) { myPanel->myTagPicturesAction(sender); }

void OrvaneGallery_iPhotoExporter::myRankingMatrixAction(Control* sender) { myPanel->myRankingMatrixAction(sender); }

// The column index is the rating itself: column 0 stands for rating 0 and column 5 for rating 5.
int OrvaneGallery_iPhotoExporter::ranking() const { return static_cast<int>(myRankingMatrix->selectedColumn()); }

// Lights the cells left of the rating and then selects the rating's own cell. With r = 3 the loop
// turns cells 5, 4 and 3 off and 2, 1 and 0 on, and column 3 is selected, which is the column
// ranking() reads back. With r = 0 the loop turns all six off and column 0 is selected.
void OrvaneGallery_iPhotoExporter::setRanking(int r) {
  for (int c = kRankingCells - 1; c >= 0; --c) {
    myRankingMatrix->cellAt(0, static_cast<std::size_t>(c)).state = r > c;
  }
  // A negative rating has no column: the loop has turned the cells off, and the selection stays
  // where it was. The test also keeps a negative number from turning into a huge std::size_t.
  if (r >= 0) myRankingMatrix->selectCellAt(0, static_cast<std::size_t>(r));
}

// ---- Text-field delegate ---------------------------------------------------------------------

void OrvaneGallery_iPhotoExporter::controlTextDidChange(Platform::UI::TextField& field) { myPanel->textDidChange(field); }
