/*
 * Reports whether the desktop prefers a dark look, asking the settings portal over D-Bus first and
 * falling back to GNOME's setting. With a session bus, control runs from the constructor through
 * onBus to onPortalRead, and later changes arrive in onSettingChanged; a failed step leads to
 * followGnomeSetting instead. The callbacks share one State, and State::tell is the single place
 * that calls the user's callback. Pending calls hold State by shared ownership, so it can outlive
 * the follower until they finish.
 */
#include "Appearance.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

namespace gallery_export_gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
// A portal that stays silent this long makes the Read call fail, which leads onPortalRead to
// GNOME's setting.
constexpr int kPortalTimeoutMs = 2000;

// GIO would otherwise try to start a session bus of its own (X11 autolaunch).
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A set address is enough; whether the bus answers shows only in onBus, which has its own
  // fallback.
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::optional<bool> portalSchemeIsDark(GVariant* reply) {
  if (reply == nullptr) return std::nullopt;
  // The value is the last child of the tuple ((v) from Read, (ssv) from SettingChanged).
  GVariant* value = nullptr;
  // For a reply (<<uint32 1>>) the last child is a variant, the loop below unwraps two levels and
  // the result is true. A uint32 2 gives false and a string gives none. Each step yields a new
  // reference, so the outer one is released as the loop goes inward.
  if (g_variant_is_container(reply) && g_variant_n_children(reply) > 0) {
    value = g_variant_get_child_value(reply, g_variant_n_children(reply) - 1);
  } else {
    value = g_variant_ref(reply);
  }
  // Unwrap the variants (one, or two from portals that wrap Read's answer once more).
  for (int depth = 0; depth < 3 && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<bool> dark;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) dark = g_variant_get_uint32(value) == 1;
  g_variant_unref(value);
  return dark;
}

bool gnomeSchemeIsDark(const std::string& value) { return value == "prefer-dark"; }

// Subscription and settings handlers get a plain pointer to this, not a shared one: a shared one
// would form a cycle and State would never be freed.
struct ColorSchemeFollower::State {
  std::function<void(bool)> apply;
  bool alive = true;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  GSettings* settings = nullptr;

  // The check is needed because a call that had already succeeded can still deliver its answer
  // after the follower is gone.
  void tell(bool dark) const {
    if (alive) apply(dark);
  }
  ~State() {
    // Unsubscribing needs the connection, so it comes before the reference is dropped.
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (bus) g_object_unref(bus);
    if (settings) {
      g_signal_handlers_disconnect_matched(settings, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      g_object_unref(settings);
    }
    g_object_unref(cancellable);
  }
};

namespace {

using State = ColorSchemeFollower::State;
using Held = std::shared_ptr<State>;

// Carries a share of State through a C callback's data pointer. The receiving callback must take
// it back into a unique_ptr exactly once, on each of its paths.
Held* hold(const Held& state) { return new Held(state); }

// GNOME's setting, when its schema is installed and has the key.
void followGnomeSetting(const Held& state) {
  if (!state->alive || state->settings) return;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // g_settings_new aborts the program when the schema is missing, and so does reading an unknown
  // key, so both are looked up first.
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kGnomeInterface, TRUE) : nullptr;
  const bool hasKey = schema && g_settings_schema_has_key(schema, kColorScheme);
  if (schema) g_settings_schema_unref(schema);
  if (!hasKey) return;
  state->settings = g_settings_new(kGnomeInterface);
  g_signal_connect(state->settings, "changed::color-scheme", G_CALLBACK(+[](GSettings* s, const char*, gpointer data) {
                     char* value = g_settings_get_string(s, kColorScheme);
                     static_cast<State*>(data)->tell(gnomeSchemeIsDark(value ? value : ""));
                     g_free(value);
                   }),
                   state.get());
  // This read must follow the connect: GSettings emits "changed" for a key only once it has been
  // read with a handler connected. It also gives the first answer.
  char* value = g_settings_get_string(state->settings, kColorScheme);
  state->tell(gnomeSchemeIsDark(value ? value : ""));
  g_free(value);
}

void onPortalRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Held> state(static_cast<Held*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled || !(*state)->alive) return;
    // No portal (or no such setting): GNOME's own setting, and no portal signal to follow.
    if ((*state)->subscription) {
      // Clearing the id afterwards keeps ~State from unsubscribing a second time.
      g_dbus_connection_signal_unsubscribe((*state)->bus, (*state)->subscription);
      (*state)->subscription = 0;
    }
    followGnomeSetting(*state);
    return;
  }
  if (const std::optional<bool> dark = portalSchemeIsDark(reply)) (*state)->tell(*dark);
  g_variant_unref(reply);
}

void onSettingChanged(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                      gpointer data) {
  const char* ns = nullptr;
  const char* key = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  // The "&s" format borrows the strings from the parameters, so nothing is freed here.
  g_variant_get_child(parameters, 0, "&s", &ns);
  g_variant_get_child(parameters, 1, "&s", &key);
  if (g_strcmp0(ns, kAppearance) != 0 || g_strcmp0(key, kColorScheme) != 0) return;
  if (const std::optional<bool> dark = portalSchemeIsDark(parameters)) static_cast<State*>(data)->tell(*dark);
}

void onBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Held> state(static_cast<Held*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (error) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) followGnomeSetting(*state);
    return;
  }
  State& s = **state;
  if (!s.alive) {
    g_object_unref(bus);
    return;
  }
  s.bus = bus;
  // Subscribing before the Read leaves no gap in which a change could be missed.
  s.subscription = g_dbus_connection_signal_subscribe(bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath,
                                                      kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, onSettingChanged,
                                                      state->get(), nullptr);
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, s.cancellable, onPortalRead, hold(*state));
}

}  // namespace

// Without a session bus, `apply` can be called before this constructor returns, so what it uses
// must be ready by then.
ColorSchemeFollower::ColorSchemeFollower(std::function<void(bool dark)> apply) : state_(std::make_shared<State>()) {
  state_->apply = std::move(apply);
  if (sessionBusConfigured()) {
    g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable, onBus, hold(state_));
  } else {
    followGnomeSetting(state_);
  }
}

// Cancelled calls still run their callbacks, which release their share of State; the last share
// frees it.
ColorSchemeFollower::~ColorSchemeFollower() {
  state_->alive = false;
  g_cancellable_cancel(state_->cancellable);
}

}  // namespace gallery_export_gtk
