// gallery-export-gtk: the host of the exporter as a desktop window (README.md). The items come
// from the command line, drag and drop and the Add button; the exporter's settings panel is laid
// out from window.ui, whose object ids are the panel's control identifiers.
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlBinding.h"
#include "ExportItems.h"
#include "FileExportMgr.h"
#include "OrvaneGalleryServices.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "OVEnvironment.h"
#include "Platform/Bundle.h"
#include "Platform/Preferences.h"
#include "Platform/RunLoop.h"
#include "Platform/Secrets.h"
#include "Platform/UI/Controls.h"
#include "WindowLayout.h"
#include "WindowUserInterface.h"


namespace {

using gallery_export::ExportItem;
using gallery_export_gtk::nameButton;
using gallery_export_gtk::setAccessibleName;
using gallery_export_gtk::WindowUserInterface;

constexpr const char* kProgram = "gallery-export-gtk";

void usage(std::ostream& out) {
  out << "Usage: " << kProgram << " [--locator URL] [ITEM...]\n"
      << "Shows the items in a window with the gallery exporter's settings, and exports them.\n\n"
      << "  --locator URL  the address of the gallery's service locator (instead of the saved one)\n"
      << "  --help         prints this help\n"
      << "  --version      prints the version\n";
}

class App {
 public:
  App(std::vector<ExportItem> items) : items_(std::move(items)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  bool build();
  bool closed() const { return closed_; }
  void addPaths(const std::vector<std::string>& paths);

 private:
  void showItems();
  void startExport();
  void exportEnded();
  void setStatus(const std::string& text);
  void chooseFiles();

  std::vector<ExportItem> items_;
  GtkBuilder* builder_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkListBox* list_ = nullptr;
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
};

App::~App() {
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
  setAccessibleName(GTK_WIDGET(status_), text);
}

bool App::build() {
  GError* error = nullptr;
  builder_ = gtk_builder_new();
  if (!gtk_builder_add_from_string(builder_, kWindowLayout, -1, &error)) {
    std::cerr << kProgram << ": the window's layout: " << error->message << '\n';
    g_error_free(error);
    return false;
  }
  window_ = GTK_WINDOW(gtk_builder_get_object(builder_, "mainWindow"));
  list_ = GTK_LIST_BOX(gtk_builder_get_object(builder_, "itemList"));
  exportButton_ = GTK_WIDGET(gtk_builder_get_object(builder_, "exportButton"));
  status_ = GTK_LABEL(gtk_builder_get_object(builder_, "statusLabel"));
  nameButton(exportButton_, gtk_button_get_label(GTK_BUTTON(exportButton_)));
  GtkWidget* add = GTK_WIDGET(gtk_builder_get_object(builder_, "addButton"));
  nameButton(add, gtk_button_get_label(GTK_BUTTON(add)));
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
  exporter_ = std::make_unique<OrvaneGallery_iPhotoExporter>(mgr_.get());
  exporter_->viewWillBeActivated();
  panel_ = std::make_unique<gallery_export_gtk::WindowBinding>(exporter_->settingsView(), builder_,
                                                               GTK_BOX(gtk_builder_get_object(builder_, "panelExtras")));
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
  showItems();
  setStatus("");
  gtk_window_present(window_);
  WindowUserInterface::snapshot(GTK_WIDGET(window_), "main-window");
  return true;
}

void App::showItems() {
  while (GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(list_))) gtk_list_box_remove(list_, row);
  for (std::size_t index = 0; index < items_.size(); ++index) {
    ExportItem& item = items_[index];
    gallery_export::readEmbeddedMetadata(item);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    char* base = g_path_get_basename(item.path.c_str());
    const std::string name = base;
    g_free(base);
    GtkWidget* label = gtk_label_new(name.c_str());
    gtk_widget_set_hexpand(label, TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* caption = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(caption), item.caption.value_or("").c_str());
    const std::string captionName = "Caption of " + name;
    setAccessibleName(caption, captionName);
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
    setAccessibleName(rating, "Rating of " + name);
    g_object_set_data(G_OBJECT(rating), "index", GSIZE_TO_POINTER(index));
    g_signal_connect(rating, "value-changed", G_CALLBACK(+[](GtkSpinButton* s, gpointer data) {
                       auto* app = static_cast<App*>(data);
                       const auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(s), "index"));
                       if (i < app->items_.size()) app->items_[i].rating = gtk_spin_button_get_value_as_int(s);
                     }),
                     this);
    gtk_box_append(GTK_BOX(row), label);
    gtk_box_append(GTK_BOX(row), caption);
    gtk_box_append(GTK_BOX(row), rating);
    gtk_list_box_append(list_, row);
  }
  gtk_widget_set_sensitive(exportButton_, !items_.empty() && !exporting_);
}

void App::addPaths(const std::vector<std::string>& paths) {
  if (exporting_) return;
  gallery_export::ItemsResult more = gallery_export::itemsFromPaths(paths);
  for (const std::string& error : more.errors) std::cerr << kProgram << ": " << error << '\n';
  items_.insert(items_.end(), more.items.begin(), more.items.end());
  showItems();
}

void App::chooseFiles() {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Add Items", window_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                              "_Add", "_Cancel");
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
  setStatus("");
  mgr_->keepItems(items_);
  exporter_->startExport(exporter_->getDestinationPath());
}

void App::exportEnded() {
  if (!exporting_) return;
  exporting_ = false;
  gtk_widget_set_sensitive(exportButton_, !items_.empty());
  const std::optional<std::string> address = exporter_->recentAlbumPage();
  std::string text = "Exported " + std::to_string(acknowledged_) + " of " + std::to_string(items_.size());
  if (acknowledged_ > 0 && address) {
    text += ": " + *address;
    std::cout << *address << '\n' << std::flush;
  }
  setStatus(text);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> locator;
  std::vector<std::string> paths;
  bool optionsOver = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsOver && arg == "--") {
      optionsOver = true;
    } else if (!optionsOver && (arg == "--help" || arg == "-h")) {
      usage(std::cout);
      return 0;
    } else if (!optionsOver && arg == "--version") {
      std::cout << kProgram << ' ' << gallery_export::kHostShortVersion << '\n';
      return 0;
    } else if (!optionsOver && arg == "--locator") {
      if (i + 1 >= argc) {
        std::cerr << kProgram << ": --locator needs an address\n";
        return 2;
      }
      locator = argv[++i];
    } else if (!optionsOver && arg.rfind("--locator=", 0) == 0) {
      locator = arg.substr(std::strlen("--locator="));
    } else if (!optionsOver && arg.size() > 1 && arg[0] == '-') {
      std::cerr << kProgram << ": unknown option " << arg << '\n';
      usage(std::cerr);
      return 2;
    } else {
      paths.push_back(arg);
    }
  }
  if (const Platform::Status resources = Platform::Bundle::checkResources(); !resources.ok()) {
    std::cerr << kProgram << ": " << resources.message() << '\n';
    return 1;
  }
  gallery_export::ItemsResult items = gallery_export::itemsFromPaths(paths);
  for (const std::string& error : items.errors) std::cerr << kProgram << ": " << error << '\n';
  g_set_prgname(kProgram);
  g_set_application_name("Gallery Export");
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
    App app(std::move(items.items));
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
