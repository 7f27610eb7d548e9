// Binds the exporter's control models (Platform/UI/Controls.h) to GTK 4 widgets, both ways: a
// user's edit, toggle, choice or click goes to the model as a user's action (typeText,
// performClick, chooseItem, clickCell), and every change the model tells its observers shows in
// the widget. A widget is taken from the GtkBuilder file by the control's identifier when the file
// has one; otherwise one is made and appended to `extras`. A combo box's items are offered by a
// menu button beside its field (the file's object "<identifier>Choices", else one made).
//
// Titles get access keys (Alt and the underlined letter) unique within the window, leaving out
// `reservedKeys` (lower case: the keys of the window's own buttons); the accessible names are the
// titles without the marks.
//
// Ownership: the binding refers to the window model and the widgets (held by GTK); it removes its
// observers when destroyed. Threading: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/UI/Controls.h"

namespace gallery_export_gtk {

class WindowBinding {
 public:
  WindowBinding(Platform::UI::Window& model, GtkBuilder* builder, GtkBox* extras, std::set<char> reservedKeys = {});
  ~WindowBinding();
  WindowBinding(const WindowBinding&) = delete;
  WindowBinding& operator=(const WindowBinding&) = delete;

  // The widget bound to a control (null when none).
  GtkWidget* widgetFor(const std::string& identifier) const;

  struct Bound;
  // `title` with an access key for slot `slot` of a bound control (a matrix has one per cell).
  std::string accessKeyed(Bound& b, std::size_t slot, const std::string& title);

 private:
  Platform::UI::Window& model_;
  std::set<char> reserved_;
  std::vector<std::unique_ptr<Bound>> bound_;
};

// Sets the accessible name of a widget.
void setAccessibleName(GtkWidget* widget, const std::string& name);
// Names a button by its title, mnemonic marks left out. (GTK 4.8 otherwise joins the button's
// label and the text of the label inside it into one name, the marks kept.)
void nameButton(GtkWidget* button, const std::string& title);

}  // namespace gallery_export_gtk
