// The settings panel's controller: makes the panel's controls, shows the saved choices and the
// version, follows the host showing and hiding the panel, offers the host's album names for a new
// album, fills the gallery album popup from the service, and runs the album-source and favorites
// controls.
//
// The exporter owns one and keeps the names its callers use (viewWillBeActivated, awakeFromNib,
// refreshAlbumList, performGetAlbums, resumeGalleryAlbumList, myAlbumSourceAction, ...), each
// handed to the method of the same name here. The controls stay the exporter's fields, since the
// export reads them (album, favorites, view when done); the controller works on them through it.
#pragma once

#include "Platform/UI/Controls.h"

class OrvaneGallery_iPhotoExporter;

class OVPanelController {
 public:
  explicit OVPanelController(OrvaneGallery_iPhotoExporter& exporter) : ex_(exporter) {}
  OVPanelController(const OVPanelController&) = delete;
  OVPanelController& operator=(const OVPanelController&) = delete;

  // Makes the panel with its controls and actions (the exporter's actions).
  void load();
  void awakeFromNib();
  void setVersionString();
  void viewWillBeActivated();
  void viewWillBeDeactivated();
  void getSelectedIphotoAlbums();
  void getSelectedIphotoAlbumsByIndex();
  void getAllIphotoAlbums();
  void performGetAlbums();
  void refreshAlbumList();
  void resumeGalleryAlbumList(bool signIn);
  void myAlbumSourceAction(Platform::UI::Control* sender);
  void myGalleryPopupAction(Platform::UI::Control* sender);
  void myNewAlbumAction(Platform::UI::Control* sender);
  void myTagPicturesAction(Platform::UI::Control* sender);
  void myRankingMatrixAction(Platform::UI::Control* sender);
  // A text field of the panel or of the account sheets changed.
  void textDidChange(Platform::UI::TextField& field);

 private:
  OrvaneGallery_iPhotoExporter& ex_;
};
