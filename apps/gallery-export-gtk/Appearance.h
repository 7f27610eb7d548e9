// The desktop's colour scheme for a window without libadwaita: GTK 4.8 follows the theme's
// dark variant only through GtkSettings:gtk-application-prefer-dark-theme, so the window reads
// the scheme and sets that.
//
// Where from, first that answers: the settings portal (org.freedesktop.portal.Settings, key
// org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer dark, 2 prefer light), whose
// SettingChanged signal is followed; else GNOME's own setting (org.gnome.desktop.interface
// color-scheme: "default", "prefer-dark", "prefer-light") when that schema is installed, followed
// through GSettings. Without either nothing is set (the theme's default).
//
// Ownership: the follower holds the bus connection and the settings object; its callback is never
// called after it is gone. Threading: main thread; the calls are asynchronous (the D-Bus answers
// arrive on the thread-default GLib context).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

extern "C" {
typedef struct _GVariant GVariant;
}

namespace gallery_export_gtk {

// Whether the portal's value means dark: the reply of Read ((v) holding the value, which some
// portal versions wrap in one more variant) or the body of SettingChanged ((ssv)) holding a u.
// None when the value is not a u (an unknown reply).
std::optional<bool> portalSchemeIsDark(GVariant* reply);
// Whether GNOME's color-scheme value means dark.
bool gnomeSchemeIsDark(const std::string& value);

class ColorSchemeFollower {
 public:
  // `apply` gets true for dark, false otherwise, at the first answer and at every change.
  explicit ColorSchemeFollower(std::function<void(bool dark)> apply);
  ~ColorSchemeFollower();
  ColorSchemeFollower(const ColorSchemeFollower&) = delete;
  ColorSchemeFollower& operator=(const ColorSchemeFollower&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace gallery_export_gtk
