// The user-interface service of gallery-export-gtk: the exporter's alerts, sheets and modal
// windows as windows of the application, over the main window.
//
// - An alert is a modal dialog with its buttons (the default one taken by Enter, Escape choosing
//   the last button when there are several, else the default); runModalAlert waits for the answer
//   in a nested run of the run loop, whose passes deliver GTK's events, so the window keeps being
//   drawn and transfers go on.
// - A sheet is a modal dialog over the main window while it is attached, its controls bound to the
//   sheet's models (ControlBinding.h); closing it (Escape, the close button) is the sheet's
//   performClose, a Cancel. A modal session's window (the service locator) is shown the same way.
// - Addresses open with the desktop's default application, without waiting.
//
// Every window shown is also kept as a file of its rendering when GALLERY_EXPORT_GTK_SNAPSHOTS
// names a folder (the tests look at them).
//
// Ownership: refers to the main window (held by GTK). Threading: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "ControlBinding.h"
#include "Platform/UI/UserInterface.h"

namespace gallery_export_gtk {

class WindowUserInterface : public Platform::UI::UserInterface {
 public:
  explicit WindowUserInterface(GtkWindow* main) : main_(main) {}
  ~WindowUserInterface() override;
  WindowUserInterface(const WindowUserInterface&) = delete;
  WindowUserInterface& operator=(const WindowUserInterface&) = delete;

  std::size_t runModalAlert(const Platform::UI::Alert& alert) override;
  void beep() override;
  bool openURL(const std::string& url) override;
  void setFieldEditorSelection(Platform::UI::TextRange range) override;
  void sheetDidBegin(Platform::UI::Window& sheet) override;
  void sheetDidEnd(Platform::UI::Window& sheet, int returnCode) override;
  void modalSessionDidBegin(Platform::UI::Window& window) override;
  void modalSessionDidEnd(Platform::UI::Window& window) override;

  // Writes a PNG of `widget` as drawn now into the snapshot folder, as NAME.png (nothing without
  // the folder or before the widget has a size).
  static void snapshot(GtkWidget* widget, const std::string& name);

 private:
  struct Shown {
    GtkWidget* dialog = nullptr;
    std::unique_ptr<WindowBinding> binding;
  };
  void present(Platform::UI::Window& window);
  void dismiss(Platform::UI::Window& window);

  GtkWindow* main_;
  std::map<Platform::UI::Window*, Shown> shown_;
};

}  // namespace gallery_export_gtk
