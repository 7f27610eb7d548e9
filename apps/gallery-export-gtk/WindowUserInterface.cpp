#include "WindowUserInterface.h"

#include <cstdlib>
#include <optional>
#include <set>

#include "Platform/UI/Controls.h"
#include "WindowTexts.h"

namespace gallery_export_gtk {

using namespace Platform::UI;

namespace {

// Snapshots are taken once the widget has been drawn at its size (a tick after it is mapped).
struct PendingSnapshot {
  GtkWidget* widget;
  std::string name;
};

// Renders the widget as drawn now into its PNG; false when nothing was written (before the widget
// has a size, or while it gives no drawing yet), so that the next frame tries again.
bool writeSnapshot(GtkWidget* widget, const std::string& name) {
  const int width = gtk_widget_get_width(widget);
  const int height = gtk_widget_get_height(widget);
  if (width <= 0 || height <= 0) return false;
  const char* folder = std::getenv("GALLERY_EXPORT_GTK_SNAPSHOTS");
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snap = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snap, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snap);
  if (!node) {
    g_object_unref(paintable);
    return false;
  }
  GtkNative* native = gtk_widget_get_native(widget);
  GskRenderer* renderer = native ? gtk_native_get_renderer(native) : nullptr;
  bool written = false;
  if (renderer) {
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    const std::string path = std::string(folder) + "/" + name + ".png";
    written = gdk_texture_save_to_png(texture, path.c_str());
    g_object_unref(texture);
  }
  gsk_render_node_unref(node);
  g_object_unref(paintable);
  return written;
}

constexpr const char* kPendingKey = "ov-pending-snapshot";

gboolean takeSnapshot(GtkWidget* widget, GdkFrameClock*, gpointer data) {
  auto* pending = static_cast<PendingSnapshot*>(data);
  if (!writeSnapshot(widget, pending->name)) return G_SOURCE_CONTINUE;
  g_object_set_data(G_OBJECT(widget), kPendingKey, nullptr);
  return G_SOURCE_REMOVE;
}

// A window going away before its snapshot was taken is taken as it is now.
void finishSnapshot(GtkWidget* widget) {
  const auto id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), kPendingKey));
  if (id == 0) return;
  g_object_set_data(G_OBJECT(widget), kPendingKey, nullptr);
  gtk_widget_remove_tick_callback(widget, id);
}

GtkWidget* newDialog(GtkWindow* parent, const std::string& title) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

}  // namespace

void WindowUserInterface::snapshot(GtkWidget* widget, const std::string& name) {
  const char* folder = std::getenv("GALLERY_EXPORT_GTK_SNAPSHOTS");
  if (!folder || !*folder) return;
  const guint id = gtk_widget_add_tick_callback(widget, takeSnapshot, new PendingSnapshot{widget, name},
                                                [](gpointer data) { delete static_cast<PendingSnapshot*>(data); });
  g_object_set_data(G_OBJECT(widget), kPendingKey, GUINT_TO_POINTER(id));
}

WindowUserInterface::~WindowUserInterface() {
  for (auto& [window, shown] : shown_) {
    shown.binding.reset();
    gtk_window_destroy(GTK_WINDOW(shown.dialog));
  }
}

std::size_t WindowUserInterface::runModalAlert(const Alert& alert) {
  const std::vector<std::string> buttons = alert.shownButtons();
  const std::size_t defaultIndex = alert.effectiveDefault();
  GtkWidget* dialog = newDialog(main_, alert.title);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_set_spacing(GTK_BOX(area), 8);
  gtk_widget_set_margin_start(area, 16);
  gtk_widget_set_margin_end(area, 16);
  gtk_widget_set_margin_top(area, 16);
  GtkWidget* title = gtk_label_new(alert.title.c_str());
  gtk_widget_add_css_class(title, "title-3");
  gtk_label_set_wrap(GTK_LABEL(title), TRUE);
  GtkWidget* message = gtk_label_new(alert.message.c_str());
  gtk_label_set_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
  gtk_box_append(GTK_BOX(area), title);
  gtk_box_append(GTK_BOX(area), message);
  gtk_accessible_update_property(GTK_ACCESSIBLE(dialog), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, alert.message.c_str(), -1);
  std::set<char> keys;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const std::string keyed = withAccessKey(buttons[i], keys);
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), keyed.c_str(), static_cast<int>(i));
    gtk_button_set_use_underline(GTK_BUTTON(button), TRUE);
    nameButton(button, keyed);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(defaultIndex));
  // Escape (and the close button): the last button of a question (its Cancel), else the default.
  const std::size_t escape = buttons.size() > 1 ? buttons.size() - 1 : defaultIndex;
  struct Answer {
    std::optional<std::size_t> chosen;
    std::size_t escape;
  } answer{std::nullopt, escape};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                     auto* a = static_cast<Answer*>(data);
                     a->chosen = response >= 0 ? static_cast<std::size_t>(response) : a->escape;
                   }),
                   &answer);
  static int alerts = 0;
  gtk_window_present(GTK_WINDOW(dialog));
  snapshot(dialog, "alert-" + std::to_string(++alerts));
  runModalLoop([&] { return answer.chosen.has_value(); });
  g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &answer);
  gtk_window_destroy(GTK_WINDOW(dialog));
  return *answer.chosen;
}

void WindowUserInterface::beep() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
}

bool WindowUserInterface::openURL(const std::string& url) { return launchDefaultApplication(url); }

void WindowUserInterface::setFieldEditorSelection(TextRange range) { (void)range; }

void WindowUserInterface::present(Window& window) {
  if (shown_.count(&window)) return;
  GtkWidget* dialog = newDialog(main_, window.title());
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_set_spacing(GTK_BOX(area), 6);
  for (auto side : {&gtk_widget_set_margin_start, &gtk_widget_set_margin_end, &gtk_widget_set_margin_top,
                    &gtk_widget_set_margin_bottom}) {
    side(area, 16);
  }
  Shown shown;
  shown.dialog = dialog;
  shown.binding = std::make_unique<WindowBinding>(window, nullptr, GTK_BOX(area));
  // Enter takes the sheet's sign-in button.
  for (Control* control : window.controls()) {
    const std::string& id = control->identifier();
    if (id.find("SigninButton") != std::string::npos || id.find("StopButton") != std::string::npos) {
      if (GtkWidget* w = shown.binding->widgetFor(id)) gtk_window_set_default_widget(GTK_WINDOW(dialog), w);
    }
  }
  // Escape and the close button are the window's close: a Cancel.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                     if (response == GTK_RESPONSE_DELETE_EVENT) {
                       g_idle_add_once([](gpointer w) { static_cast<Window*>(w)->performClose(); }, data);
                     }
                   }),
                   &window);
  shown_.emplace(&window, std::move(shown));
  gtk_window_present(GTK_WINDOW(dialog));
  snapshot(dialog, window.identifier());
}

void WindowUserInterface::dismiss(Window& window) {
  const auto it = shown_.find(&window);
  if (it == shown_.end()) return;
  GtkWidget* dialog = it->second.dialog;
  if (g_object_get_data(G_OBJECT(dialog), kPendingKey)) {
    writeSnapshot(dialog, window.identifier());
    finishSnapshot(dialog);
  }
  g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &window);
  // The dialog leaves the application's windows at once: hidden and off the toplevel list in one
  // step. A hidden window left on that list has no accessible object any more, and an accessibility
  // client that counted the windows just before asks for it by index; GTK 4.8 then answers with a
  // reference to nothing and crashes. The dialog may be ending from inside one of its own widgets'
  // signals, so the reference held here keeps its widgets until those signals are over.
  g_object_ref(dialog);
  gtk_window_destroy(GTK_WINDOW(dialog));
  auto* gone = new Shown(std::move(it->second));
  shown_.erase(it);
  g_idle_add_once(
      [](gpointer data) {
        auto* shown = static_cast<Shown*>(data);
        shown->binding.reset();
        g_object_unref(shown->dialog);
        delete shown;
      },
      gone);
}

void WindowUserInterface::sheetDidBegin(Window& sheet) { present(sheet); }
void WindowUserInterface::sheetDidEnd(Window& sheet, int returnCode) {
  (void)returnCode;
  dismiss(sheet);
}
void WindowUserInterface::modalSessionDidBegin(Window& window) { present(window); }
void WindowUserInterface::modalSessionDidEnd(Window& window) { dismiss(window); }

}  // namespace gallery_export_gtk
