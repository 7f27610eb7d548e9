// gallery-export-gtk: the host of the exporter as a desktop window (README.md). The items come
// from the command line, drag and drop, the Add button and the collections of the user's photo
// library (LibraryPicker.h), and are shown as a grid of thumbnails
// made off the main thread; the exporter's settings panel is laid out from window.ui, whose object
// ids are the panel's control identifiers. The window's texts come from the bundle's strings table.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Appearance.h"
#include "ControlBinding.h"
#include "ExportItems.h"
#include "FileExportMgr.h"
#include "ItemMetadata.h"
#include "LibraryPicker.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "OVEnvironment.h"
#include "PhotoLibrary.h"
#include "Platform/Bundle.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/Secrets.h"
#include "Platform/UI/Controls.h"
#include "Thumbnails.h"
#include "WindowLayout.h"
#include "WindowTexts.h"
#include "WindowUserInterface.h"


namespace {

using gallery_export::ExportItem;
using gallery_export::LibraryCollection;
using gallery_export::LibrarySource;
using gallery_export_gtk::CollectionRead;
using gallery_export_gtk::CollectionReader;
using gallery_export_gtk::formatText;
using gallery_export_gtk::ItemMetadataFiller;
using gallery_export_gtk::MetadataFilled;
using gallery_export_gtk::nameButton;
using gallery_export_gtk::setAccessibleName;
using gallery_export_gtk::Thumbnail;
using gallery_export_gtk::ThumbnailQueue;
using gallery_export_gtk::windowText;
using gallery_export_gtk::WindowUserInterface;

constexpr const char* kProgram = "gallery-export-gtk";
// The side of an item's thumbnail, in logical pixels (the pixels are made for the display's scale).
constexpr int kThumbnailSide = 128;

void usage(std::ostream& out) {
  out << "Usage: " << kProgram
      << " [--locator URL] [--library shotwell[:DATADIR] | darktable[:LIBRARY.db]] [--collection NAME]\n"
      << "       [--include-rejected] [ITEM...]\n"
      << "Shows the items in a window with the gallery exporter's settings, and exports them.\n\n"
      << "  --locator URL        the address of the gallery's service locator (instead of the saved one)\n"
      << "  --library SOURCE     the photo manager's library whose collections the window offers: shotwell,\n"
      << "                       shotwell:DATADIR, darktable or darktable:LIBRARY.db (default: Shotwell's own\n"
      << "                       library when there is one, else darktable's)\n"
      << "  --collection NAME    the event, tag or film roll whose items the window shows first\n"
      << "  --include-rejected   the photos the manager marks rejected too\n"
      << "  --help               prints this help\n"
      << "  --version            prints the version\n";
}

// The photo library the window offers, read before the window shows.
struct LibraryChoice {
  std::optional<LibrarySource> source;
  std::vector<LibraryCollection> collections;
  std::optional<std::string> collection;  // shown first
  bool includeRejected = false;
};

class App {
 public:
  App(std::vector<ExportItem> items, LibraryChoice library) : items_(std::move(items)), library_(std::move(library)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  bool build();
  bool closed() const { return closed_; }
  void addPaths(const std::vector<std::string>& paths);

 private:
  void showItems(std::size_t from);
  void showThumbnail(std::size_t ticket, Thumbnail thumbnail);
  void showFileMetadata(std::size_t index, MetadataFilled filled);
  void startExport();
  void exportEnded();
  void setStatus(const std::string& text);
  void chooseFiles();
  void buildPicker(std::set<char>& ownKeys);
  void collectionPicked();
  void collectionRead(CollectionRead read);
  void replaceItems(std::vector<ExportItem> items);
  void newThumbnailQueue();
  void newMetadataReads();

  std::vector<ExportItem> items_;
  LibraryChoice library_;
  std::vector<gallery_export_gtk::PickerRow> rows_;
  std::unique_ptr<CollectionReader> reader_;
  GtkDropDown* picker_ = nullptr;
  GtkBuilder* builder_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkFlowBox* grid_ = nullptr;
  std::vector<GtkWidget*> pictures_;   // each item's thumbnail (or placeholder), by index
  std::vector<std::string> names_;     // each item's file name
  std::vector<std::size_t> ticketItem_;  // the item each thumbnail ticket is for
  std::unique_ptr<ThumbnailQueue> thumbnails_;
  std::vector<GtkWidget*> captions_;   // each item's caption entry, by index
  std::vector<GtkWidget*> ratings_;    // each item's rating, by index
  std::unique_ptr<ItemMetadataFiller> fileMetadata_;
  std::unique_ptr<gallery_export_gtk::ColorSchemeFollower> scheme_;
  GtkWidget* exportButton_ = nullptr;
  GtkLabel* status_ = nullptr;
  std::unique_ptr<WindowUserInterface> ui_;
  std::unique_ptr<Platform::UI::ScopedUserInterface> scopedUI_;
  std::unique_ptr<gallery_export::FileExportMgr> mgr_;
  std::unique_ptr<OrvaneGallery_iPhotoExporter> exporter_;
  std::unique_ptr<gallery_export_gtk::WindowBinding> panel_;
  Platform::UI::ObserverHandle progressObserver_;
  bool exporting_ = false;
  bool progressShown_ = false;
  std::uint32_t acknowledged_ = 0;
  bool closed_ = false;
  bool thumbnailsShot_ = false;
};

App::~App() {
  // No thumbnail or file caption is delivered to widgets that are going.
  thumbnails_.reset();
  fileMetadata_.reset();
  reader_.reset();
  scheme_.reset();
  if (exporter_) {
    exporter_->progressSheet().removeObserver(progressObserver_);
    exporter_->viewWillBeDeactivated();
  }
  panel_.reset();
  exporter_.reset();
  scopedUI_.reset();
  ui_.reset();
  if (window_ && !closed_) gtk_window_destroy(window_);
  if (builder_) g_object_unref(builder_);
}

void App::setStatus(const std::string& text) {
  gtk_label_set_text(status_, text.c_str());
  // Selectable (so the album's address can be copied), and so in the focus chain, only with a text.
  gtk_label_set_selectable(status_, !text.empty());
  setAccessibleName(GTK_WIDGET(status_), text);
}

bool App::build() {
  GError* error = nullptr;
  builder_ = gtk_builder_new();
  std::vector<std::string> missing;
  const std::string layout = gallery_export_gtk::localizeLayout(kWindowLayout, windowText, &missing);
  for (const std::string& key : missing) std::cerr << kProgram << ": no text for " << key << " in the strings table\n";
  if (!gtk_builder_add_from_string(builder_, layout.c_str(), -1, &error)) {
    std::cerr << kProgram << ": the window's layout: " << error->message << '\n';
    g_error_free(error);
    return false;
  }
  window_ = GTK_WINDOW(gtk_builder_get_object(builder_, "mainWindow"));
  grid_ = GTK_FLOW_BOX(gtk_builder_get_object(builder_, "itemList"));
  exportButton_ = GTK_WIDGET(gtk_builder_get_object(builder_, "exportButton"));
  status_ = GTK_LABEL(gtk_builder_get_object(builder_, "statusLabel"));
  nameButton(exportButton_, gtk_button_get_label(GTK_BUTTON(exportButton_)));
  GtkWidget* add = GTK_WIDGET(gtk_builder_get_object(builder_, "addButton"));
  nameButton(add, gtk_button_get_label(GTK_BUTTON(add)));
  // The window's own access keys, which the exporter's titles leave to them.
  std::set<char> ownKeys;
  for (GtkWidget* button : {add, exportButton_}) {
    if (const char key = gallery_export_gtk::accessKeyOf(gtk_button_get_label(GTK_BUTTON(button)))) ownKeys.insert(key);
  }
  buildPicker(ownKeys);

  // The desktop's dark style (GTK 4.8 without libadwaita follows it only through this setting).
  scheme_ = std::make_unique<gallery_export_gtk::ColorSchemeFollower>([](bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  });
  newThumbnailQueue();
  newMetadataReads();
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     static_cast<App*>(data)->closed_ = true;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(exportButton_, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer data) { static_cast<App*>(data)->startExport(); }), this);
  g_signal_connect(gtk_builder_get_object(builder_, "addButton"), "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer data) { static_cast<App*>(data)->chooseFiles(); }), this);

  // Files dropped on the window are added to the items.
  GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  g_signal_connect(drop, "drop", G_CALLBACK(+[](GtkDropTarget*, const GValue* value, double, double, gpointer data) -> gboolean {
                     std::vector<std::string> paths;
                     for (GSList* l = static_cast<GSList*>(g_value_get_boxed(value)); l; l = l->next) {
                       if (char* path = g_file_get_path(G_FILE(l->data))) {
                         paths.emplace_back(path);
                         g_free(path);
                       }
                     }
                     static_cast<App*>(data)->addPaths(paths);
                     return TRUE;
                   }),
                   this);
  gtk_widget_add_controller(GTK_WIDGET(window_), GTK_EVENT_CONTROLLER(drop));

  ui_ = std::make_unique<WindowUserInterface>(window_);
  scopedUI_ = std::make_unique<Platform::UI::ScopedUserInterface>(*ui_);
  mgr_ = std::make_unique<gallery_export::FileExportMgr>(items_, [this](const std::string& message) {
    std::cerr << kProgram << ": " << message << '\n';
  });
  mgr_->setAckHook([this](std::uint32_t, const std::optional<std::string>&, const std::string&, const std::string&) {
    ++acknowledged_;
  });
  mgr_->setEndHook([this] { exportEnded(); });
  // The library's collections are the album names offered for a new album.
  mgr_->setAlbumNames(gallery_export_gtk::albumNames(library_.collections));
  exporter_ = std::make_unique<OrvaneGallery_iPhotoExporter>(mgr_.get());
  exporter_->viewWillBeActivated();
  panel_ = std::make_unique<gallery_export_gtk::WindowBinding>(exporter_->settingsView(), builder_,
                                                               GTK_BOX(gtk_builder_get_object(builder_, "panelExtras")),
                                                               ownKeys);
  // The gallery popup's button (inside the drop-down, where Tab stops) has the popup's name.
  if (GtkWidget* popup = panel_->widgetFor("myAlbumGalleryPopup")) {
    for (GtkWidget* w = gtk_widget_get_first_child(popup); w; w = gtk_widget_get_next_sibling(w)) {
      if (GTK_IS_TOGGLE_BUTTON(w)) setAccessibleName(w, windowText("WindowGalleryAlbums"));
    }
  }
  // The end of the progress sheet is the end of the export.
  progressObserver_ = exporter_->progressSheet().addObserver([this](Platform::UI::Window& sheet, Platform::UI::WindowProperty what) {
    if (what != Platform::UI::WindowProperty::Sheet) return;
    if (sheet.sheetParent()) {
      progressShown_ = true;
    } else if (progressShown_) {
      progressShown_ = false;
      exportEnded();
    }
  });
  showItems(0);
  setStatus("");
  // The collection named on the command line is read as if picked.
  if (picker_ && library_.collection) {
    for (std::size_t row = 1; row < rows_.size(); ++row) {
      if (rows_[row].collection == *library_.collection) {
        gtk_drop_down_set_selected(picker_, static_cast<guint>(row));
        break;
      }
    }
  }
  gtk_window_present(window_);
  WindowUserInterface::snapshot(GTK_WIDGET(window_), "main-window");
  return true;
}

void App::newThumbnailQueue() {
  thumbnails_.reset();  // its thumbnails not made yet are dropped, and none delivered
  ticketItem_.clear();
  thumbnails_ = std::make_unique<ThumbnailQueue>(
      ThumbnailQueue::defaultThreads(), gallery_export_gtk::makeThumbnail,
      [this](std::size_t ticket, Thumbnail thumbnail) { showThumbnail(ticket, std::move(thumbnail)); });
}

void App::newMetadataReads() {
  fileMetadata_.reset();  // its reads not made yet are dropped, and none delivered
  fileMetadata_ = std::make_unique<ItemMetadataFiller>(
      items_, ThumbnailQueue::defaultThreads(), gallery_export_gtk::readFileMetadata,
      [this](std::size_t index, MetadataFilled filled) { showFileMetadata(index, filled); });
}

// The drop-down of the library's collections, shown when there is a library.
void App::buildPicker(std::set<char>& ownKeys) {
  GtkWidget* box = GTK_WIDGET(gtk_builder_get_object(builder_, "librarySource"));
  if (!library_.source) {
    gtk_widget_set_visible(box, FALSE);
    return;
  }
  picker_ = GTK_DROP_DOWN(gtk_builder_get_object(builder_, "collectionPicker"));
  GtkLabel* label = GTK_LABEL(gtk_builder_get_object(builder_, "collectionLabel"));
  if (const char key = gallery_export_gtk::accessKeyOf(gtk_label_get_label(label))) ownKeys.insert(key);
  rows_ = gallery_export_gtk::pickerRows(library_.collections);
  GtkStringList* labels = gtk_string_list_new(nullptr);
  for (const gallery_export_gtk::PickerRow& row : rows_) gtk_string_list_append(labels, row.label.c_str());
  gtk_drop_down_set_model(picker_, G_LIST_MODEL(labels));
  g_object_unref(labels);
  gtk_drop_down_set_selected(picker_, 0);
  // The drop-down is named by its label; its button, where Tab stops, has the same name.
  for (GtkWidget* w = gtk_widget_get_first_child(GTK_WIDGET(picker_)); w; w = gtk_widget_get_next_sibling(w)) {
    if (GTK_IS_TOGGLE_BUTTON(w)) setAccessibleName(w, windowText("WindowCollectionPicker"));
  }
  reader_ = std::make_unique<CollectionReader>(*library_.source, library_.includeRejected,
                                               [this](CollectionRead read) { collectionRead(std::move(read)); });
  g_signal_connect(picker_, "notify::selected", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     static_cast<App*>(data)->collectionPicked();
                   }),
                   this);
}

// A collection picked: its items are read (in a worker) and take the place of the items shown.
// The first row keeps the items as they are (and drops a read not ended yet).
void App::collectionPicked() {
  const guint row = gtk_drop_down_get_selected(picker_);
  if (exporting_) return;
  if (row == 0 || row >= rows_.size()) {
    // The window's own items: a collection still being read does not replace them.
    if (reader_->reading()) {
      reader_->cancel();
      setStatus("");
      gtk_widget_set_sensitive(exportButton_, !items_.empty());
    }
    return;
  }
  const std::string& name = rows_[row].collection;
  setStatus(formatText(windowText("WindowReadingCollection"), {gallery_export::textAsUtf8(name)}));
  gtk_widget_set_sensitive(exportButton_, FALSE);
  reader_->read(name);
}

void App::collectionRead(CollectionRead read) {
  if (exporting_) return;
  if (!read.ok) {
    std::cerr << kProgram << ": " << read.error << '\n';
    setStatus(read.error);
    gtk_widget_set_sensitive(exportButton_, !items_.empty());
    return;
  }
  for (const std::string& line : read.selection.leftOut) std::cerr << kProgram << ": " << line << '\n';
  if (read.selection.otherEdits > 0) {
    std::cerr << kProgram << ": " << read.selection.otherEdits << " of the items have edits in the photo manager "
              << "other than turns (crops, exposure and the like), which are not applied\n";
  }
  const std::string name = gallery_export::textAsUtf8(read.collection);
  const std::size_t count = read.selection.items.size();
  replaceItems(std::move(read.selection.items));
  // The collection's name proposed for the new album, as the user would type it.
  Platform::UI::Window& panel = exporter_->settingsView();
  if (auto* source = panel.find<Platform::UI::Matrix>("myAlbumSource")) source->selectCellAt(0, 0);
  if (auto* field = panel.find<Platform::UI::TextField>("myAlbumNewName")) {
    std::optional<std::string> why;
    if (!field->typeText(name, &why) && why) std::cerr << kProgram << ": the album name: " << *why << '\n';
  }
  setStatus(formatText(windowText("WindowCollectionItems"),
                       {name, count == 1 ? windowText("WindowItemCountOne")
                                         : formatText(windowText("WindowItemCount"), {std::to_string(count)})}));
}

// The items shown (and handed to the export manager at Export) become `items`.
void App::replaceItems(std::vector<ExportItem> items) {
  newThumbnailQueue();
  newMetadataReads();
  while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(grid_))) gtk_flow_box_remove(grid_, child);
  pictures_.clear();
  names_.clear();
  captions_.clear();
  ratings_.clear();
  thumbnailsShot_ = false;
  items_ = std::move(items);
  showItems(0);
}

// Adds the widgets of the items from `from` on (caption and rating editable, a placeholder until
// the thumbnail is made) and asks for their thumbnails and for the captions and ratings their
// files hold, both read off the main thread. Until a file's values arrive, its caption and rating
// say they are pending; what the user enters meanwhile stays.
void App::showItems(std::size_t from) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  for (std::size_t index = from; index < items_.size(); ++index) {
    ExportItem& item = items_[index];
    // A photo manager's item shows the manager's caption and rating, never the file's.
    const bool readFile = gallery_export_gtk::readsFileMetadata(item);
    char* base = g_path_get_basename(item.path.c_str());
    const std::string name = base;
    g_free(base);
    GtkWidget* cell = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_size_request(cell, kThumbnailSide + 32, -1);

    GtkWidget* picture = gtk_image_new_from_icon_name("image-x-generic-symbolic");
    gtk_image_set_pixel_size(GTK_IMAGE(picture), kThumbnailSide);
    gtk_widget_add_css_class(picture, "dim-label");
    gtk_accessible_update_property(GTK_ACCESSIBLE(picture), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   formatText(windowText("WindowPendingOf"), {name}).c_str(), -1);
    GtkWidget* label = gtk_label_new(name.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 18);
    gtk_widget_set_tooltip_text(label, name.c_str());

    GtkWidget* caption = gtk_entry_new();
    gtk_editable_set_width_chars(GTK_EDITABLE(caption), 12);
    // The caption sent: the item's caption, else its title (a photo manager's title alone).
    gtk_editable_set_text(GTK_EDITABLE(caption), gallery_export::captionFor(item).value_or("").c_str());
    setAccessibleName(caption, formatText(windowText("WindowCaptionOf"), {name}));
    if (readFile) {
      gtk_entry_set_placeholder_text(GTK_ENTRY(caption), windowText("WindowMetadataPending").c_str());
      gtk_accessible_update_property(GTK_ACCESSIBLE(caption), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                     windowText("WindowMetadataPendingOf").c_str(), -1);
    }
    g_object_set_data(G_OBJECT(caption), "index", GSIZE_TO_POINTER(index));
    g_signal_connect(caption, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer data) {
                       auto* app = static_cast<App*>(data);
                       const auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(e), "index"));
                       const std::string text = gtk_editable_get_text(e);
                       if (i < app->items_.size()) app->items_[i].caption = text;
                     }),
                     this);
    GtkWidget* rating = gtk_spin_button_new_with_range(0, 5, 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(rating), item.rating.value_or(0));
    gtk_widget_set_halign(rating, GTK_ALIGN_CENTER);
    setAccessibleName(rating, formatText(windowText("WindowRatingOf"), {name}));
    if (readFile) {
      gtk_accessible_update_property(GTK_ACCESSIBLE(rating), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                     windowText("WindowMetadataPendingOf").c_str(), -1);
    }
    g_object_set_data(G_OBJECT(rating), "index", GSIZE_TO_POINTER(index));
    g_signal_connect(rating, "value-changed", G_CALLBACK(+[](GtkSpinButton* s, gpointer data) {
                       auto* app = static_cast<App*>(data);
                       const auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(s), "index"));
                       if (i < app->items_.size()) app->items_[i].rating = gtk_spin_button_get_value_as_int(s);
                     }),
                     this);
    gtk_box_append(GTK_BOX(cell), picture);
    gtk_box_append(GTK_BOX(cell), label);
    gtk_box_append(GTK_BOX(cell), caption);
    gtk_box_append(GTK_BOX(cell), rating);
    gtk_flow_box_append(grid_, cell);
    // The cell itself takes no focus: Tab goes from one item's caption and rating to the next's.
    if (GtkWidget* child = gtk_widget_get_parent(cell)) {
      gtk_widget_set_focusable(child, FALSE);
      setAccessibleName(child, name);
    }
    pictures_.push_back(picture);
    names_.push_back(name);
    captions_.push_back(caption);
    ratings_.push_back(rating);
    if (readFile) fileMetadata_->add(index);

    gallery_export_gtk::ThumbnailRequest request =
        gallery_export_gtk::thumbnailRequestFor(item, static_cast<std::uint32_t>(kThumbnailSide * scale));
    const std::size_t ticket = thumbnails_->request(std::move(request));
    if (ticketItem_.size() <= ticket) ticketItem_.resize(ticket + 1);
    ticketItem_[ticket] = index;
  }
  gtk_widget_set_sensitive(exportButton_, !items_.empty() && !exporting_);
}

// A made thumbnail takes its placeholder's place; a movie or an unreadable file keeps a placeholder
// that says so.
void App::showThumbnail(std::size_t ticket, Thumbnail thumbnail) {
  if (ticket >= ticketItem_.size() || ticketItem_[ticket] >= pictures_.size()) return;
  const std::size_t index = ticketItem_[ticket];
  GtkWidget* picture = pictures_[index];
  const std::string& name = names_[index];
  std::string accessible;
  if (thumbnail.kind == Thumbnail::Kind::Picture && thumbnail.width > 0 && thumbnail.height > 0) {
    GBytes* bytes = g_bytes_new(thumbnail.pixels.data(), thumbnail.pixels.size());
    GdkTexture* texture = gdk_memory_texture_new(static_cast<int>(thumbnail.width), static_cast<int>(thumbnail.height),
                                                 thumbnail.channels == 4 ? GDK_MEMORY_R8G8B8A8 : GDK_MEMORY_R8G8B8,
                                                 bytes, std::size_t{thumbnail.width} * thumbnail.channels);
    g_bytes_unref(bytes);
    gtk_image_set_from_paintable(GTK_IMAGE(picture), GDK_PAINTABLE(texture));
    g_object_unref(texture);
    gtk_widget_remove_css_class(picture, "dim-label");
    accessible = formatText(windowText("WindowThumbnailOf"), {name});
  } else if (thumbnail.kind == Thumbnail::Kind::Movie) {
    gtk_image_set_from_icon_name(GTK_IMAGE(picture), "video-x-generic-symbolic");
    accessible = formatText(windowText("WindowMovieOf"), {name});
  } else {
    gtk_image_set_from_icon_name(GTK_IMAGE(picture), "image-missing-symbolic");
    accessible = formatText(windowText("WindowUnreadableOf"), {name});
  }
  gtk_accessible_update_property(GTK_ACCESSIBLE(picture), GTK_ACCESSIBLE_PROPERTY_LABEL, accessible.c_str(), -1);
  // The window as it looks with every thumbnail in (for the tests' screenshots).
  if (thumbnails_->outstanding() == 0 && !thumbnailsShot_) {
    thumbnailsShot_ = true;
    WindowUserInterface::snapshot(GTK_WIDGET(window_), "main-window-thumbnails");
  }
}

// A file's caption and rating fill the item's fields the user has left alone (an edit made before
// they arrived stays, and is what is sent); the fields no longer say they are pending.
void App::showFileMetadata(std::size_t index, MetadataFilled filled) {
  if (index >= captions_.size()) return;
  GtkWidget* caption = captions_[index];
  GtkWidget* rating = ratings_[index];
  if (filled.caption) gtk_editable_set_text(GTK_EDITABLE(caption), items_[index].caption->c_str());
  if (filled.rating) gtk_spin_button_set_value(GTK_SPIN_BUTTON(rating), *items_[index].rating);
  gtk_entry_set_placeholder_text(GTK_ENTRY(caption), nullptr);
  gtk_accessible_reset_property(GTK_ACCESSIBLE(caption), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
  gtk_accessible_reset_property(GTK_ACCESSIBLE(rating), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
}

void App::addPaths(const std::vector<std::string>& paths) {
  if (exporting_) return;
  gallery_export::ItemsResult more = gallery_export::itemsFromPaths(paths);
  for (const std::string& error : more.errors) std::cerr << kProgram << ": " << error << '\n';
  const std::size_t from = items_.size();
  items_.insert(items_.end(), more.items.begin(), more.items.end());
  showItems(from);
}

void App::chooseFiles() {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(windowText("WindowAddItemsTitle").c_str(), window_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                  windowText("WindowAddItemsAccept").c_str(), windowText("WindowAddItemsCancel").c_str());
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     if (response == GTK_RESPONSE_ACCEPT) {
                       std::vector<std::string> paths;
                       GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                       for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                         GFile* file = G_FILE(g_list_model_get_item(files, i));
                         if (char* path = g_file_get_path(file)) {
                           paths.emplace_back(path);
                           g_free(path);
                         }
                         g_object_unref(file);
                       }
                       g_object_unref(files);
                       static_cast<App*>(data)->addPaths(paths);
                     }
                     g_object_unref(dialog);
                   }),
                   this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void App::startExport() {
  if (exporting_ || items_.empty()) return;
  exporting_ = true;
  acknowledged_ = 0;
  gtk_widget_set_sensitive(exportButton_, FALSE);
  if (picker_) gtk_widget_set_sensitive(GTK_WIDGET(picker_), FALSE);
  setStatus("");
  // Items whose file values have not arrived yet go with their fields empty: the export manager
  // reads those from the file when the exporter asks for the item, so the file's own caption and
  // rating are sent (the user's edits, made meanwhile, stand before them).
  mgr_->keepItems(items_);
  exporter_->startExport(exporter_->getDestinationPath());
}

void App::exportEnded() {
  if (!exporting_) return;
  exporting_ = false;
  gtk_widget_set_sensitive(exportButton_, !items_.empty());
  if (picker_) gtk_widget_set_sensitive(GTK_WIDGET(picker_), TRUE);
  const std::optional<std::string> address = exporter_->recentAlbumPage();
  std::string text =
      formatText(windowText("WindowExportedCount"), {std::to_string(acknowledged_), std::to_string(items_.size())});
  if (acknowledged_ > 0 && address) {
    text = formatText(windowText("WindowExportedInto"), {text, *address});
    std::cout << *address << '\n' << std::flush;
  }
  setStatus(text);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> locator;
  std::optional<std::string> libraryName;
  LibraryChoice library;
  std::vector<std::string> paths;
  bool optionsOver = false;
  // The value of an option given as "--name VALUE" or "--name=VALUE"; false when `arg` is not it.
  auto valueOf = [&](const std::string& arg, const char* name, int& i, std::optional<std::string>& value,
                     bool& missing) {
    const std::string equals = std::string(name) + "=";
    if (arg.rfind(equals, 0) == 0) {
      value = arg.substr(equals.size());
      return true;
    }
    if (arg != name) return false;
    if (i + 1 >= argc) {
      missing = true;
      return true;
    }
    value = argv[++i];
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    bool missing = false;
    if (!optionsOver && arg == "--") {
      optionsOver = true;
    } else if (!optionsOver && (arg == "--help" || arg == "-h")) {
      usage(std::cout);
      return 0;
    } else if (!optionsOver && arg == "--version") {
      std::cout << kProgram << ' ' << gallery_export::kHostShortVersion << '\n';
      return 0;
    } else if (!optionsOver && arg == "--include-rejected") {
      library.includeRejected = true;
    } else if (!optionsOver && (valueOf(arg, "--locator", i, locator, missing) ||
                                valueOf(arg, "--library", i, libraryName, missing) ||
                                valueOf(arg, "--collection", i, library.collection, missing))) {
      if (missing) {
        std::cerr << kProgram << ": " << arg << " needs a value\n";
        return 2;
      }
    } else if (!optionsOver && arg.size() > 1 && arg[0] == '-') {
      std::cerr << kProgram << ": unknown option " << arg << '\n';
      usage(std::cerr);
      return 2;
    } else {
      paths.push_back(arg);
    }
  }
  // The photo library: its collections are read now, before the window shows (a count in the
  // database); a collection's items later, off the main thread.
  {
    std::string why;
    library.source = gallery_export_gtk::windowLibrarySource(libraryName, &why);
    if (!library.source && libraryName) {
      std::cerr << kProgram << ": " << why << '\n';
      return 2;
    }
    if (library.source) {
      const std::unique_ptr<gallery_export::PhotoLibrary> opened = gallery_export::PhotoLibrary::open(*library.source, &why);
      if (opened) {
        library.collections = opened->collections();
      } else if (libraryName || library.collection) {
        std::cerr << kProgram << ": " << why << '\n';
        return 1;
      } else {
        // The manager's own library found but not readable: the window goes on without it.
        std::cerr << kProgram << ": " << why << " (the photo library is not offered)\n";
        library.source.reset();
      }
    }
    if (library.collection) {
      if (!library.source) {
        std::cerr << kProgram << ": --collection needs a photo library (--library, or Shotwell's or darktable's own "
                  << "library, of which there is none)\n";
        return 2;
      }
      const bool known = std::any_of(library.collections.begin(), library.collections.end(),
                                     [&](const LibraryCollection& c) { return c.name == *library.collection; });
      if (!known) {
        std::string names;
        for (const LibraryCollection& c : library.collections) {
          names += (names.empty() ? "" : ", ") + ("\"" + gallery_export::printableName(c.name) + "\"");
        }
        std::cerr << kProgram << ": the library has no collection \"" << gallery_export::printableName(*library.collection)
                  << "\"" << (names.empty() ? " (it has none)" : "; it has " + names) << '\n';
        return 2;
      }
    }
  }
  if (const Platform::Status resources = Platform::Bundle::checkResources(); !resources.ok()) {
    std::cerr << kProgram << ": " << resources.message() << '\n';
    return 1;
  }
  gallery_export::ItemsResult items = gallery_export::itemsFromPaths(paths);
  for (const std::string& error : items.errors) std::cerr << kProgram << ": " << error << '\n';
  g_set_prgname(kProgram);
  g_set_application_name(windowText("WindowTitle").c_str());
  if (!gtk_init_check()) {
    std::cerr << kProgram << ": the display cannot be opened\n";
    return 1;
  }
  Platform::RunLoop& loop = Platform::RunLoop::main();
  loop.integrateGlibMainContext(g_main_context_default());
  Platform::Preferences& prefs = Platform::Preferences::shared(kOVGalleryApplicationID);
  if (locator) prefs.setOverride(kOVAlternateServiceLocatorKey, Platform::Plist::string(*locator));
  int status = 0;
  {
    const Platform::PasswordHeld passwordHeld;
    App app(std::move(items.items), std::move(library));
    if (!app.build()) {
      status = 1;
    } else {
      while (!app.closed()) loop.runFor(3600, [&] { return app.closed(); });
    }
  }
  prefs.setOverride(kOVAlternateServiceLocatorKey, Platform::Plist());
  loop.integrateGlibMainContext(nullptr);
  return status;
}
