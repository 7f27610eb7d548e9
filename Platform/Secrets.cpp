/*
 * Keeps passwords in the desktop's Secret Service through libsecret, for service and account pairs
 * and for proxies. Each find, store or remove first checks for a session bus, then builds an
 * attribute table and passes it to a shared helper. When the thread's run loop delivers the GLib
 * context that answers arrive in, the helper calls asynchronously and waits in a nested run;
 * otherwise it makes the blocking call. Separately, PasswordHeld objects ask the system to
 * withhold core dumps of the process for as long as one exists.
 */
#include "Platform/Secrets.h"

#include <libsecret/secret.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "Platform/Ascii.h"
#include "Platform/Logger.h"
#include "Platform/Proxy.h"
#include "Platform/RunLoop.h"

namespace Platform {
namespace {

// SECRET_SCHEMA_NONE makes the schema name part of the match, so renaming it would hide items
// stored earlier. The null name ends the attribute list.
const SecretSchema* genericSchema() {
  static const SecretSchema schema = {
      "com.orvane.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The account is stored with the item, but ProxyPasswords::find and remove leave it out and match
// on server and protocol.
const SecretSchema* internetSchema() {
  static const SecretSchema schema = {
      "com.orvane.InternetPassword",
      SECRET_SCHEMA_NONE,
      {
          {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// These strings are saved as attributes, so changing them would orphan existing items.
const char* proxyProtocol(bool secure) { return secure ? "https-proxy" : "http-proxy"; }

// libsecret would otherwise try to start a session bus of its own (X11 autolaunch).
bool sessionBusConfigured() {
  // A non-empty address is taken at its word. Failing that, a runtime directory of /run/user/1000
  // needs a socket at /run/user/1000/bus.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Frees the error on every return path; statusFor merely reads it.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  // GLib wants a null error on entry, so each call gets a fresh holder.
  GError** out() { return &error; }
};

Status unavailableWithoutBus() {
  return Status::error(StatusCode::Unavailable, "no session bus to reach the Secret Service");
}

// The status of a failed call (logged): D-Bus and I/O errors and a locked collection are
// Unavailable, anything else Failed.
Status statusFor(GError* error, const char* what) {
  // Covers a call that failed without setting an error, so callers need not test for it.
  if (error == nullptr) return Status::error(StatusCode::Failed, fmt::format("{}: failed", what));
  const bool unavailable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                           (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  Logger::log(LogLevel::Warning, fmt::format("Secret Service: {}: {}", what, error->message));
  return Status::error(unavailable ? StatusCode::Unavailable : StatusCode::Failed,
                       fmt::format("{}: {}", what, error->message));
}

// The answer of an asynchronous call, waited for in a nested run of the thread's run loop.
class AsyncAnswer {
 public:
  AsyncAnswer() = default;
  // Its address is handed to libsecret as callback data, and it owns one reference, so it must be
  // neither copied nor moved.
  AsyncAnswer(const AsyncAnswer&) = delete;
  AsyncAnswer& operator=(const AsyncAnswer&) = delete;
  ~AsyncAnswer() {
    if (result_) g_object_unref(result_);
  }
  static void done(GObject*, GAsyncResult* result, gpointer data) {
    // GLib drops its own reference after the callback, while the finish function needs the result
    // later.
    static_cast<AsyncAnswer*>(data)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  // Runs the loop (in its current mode, so only what the caller's wait would deliver is) until
  // the answer is in. The callback is GLib's to call, so nothing ends the wait before it: a stop
  // meant for the run that waits is taken as a reason to look again.
  GAsyncResult* wait(RunLoop& loop) {
    while (result_ == nullptr) {
      // done() sets the result and the predicate then ends the run. The 3600 seconds bound one
      // round, not the wait. Returning earlier would leave the pending callback with a pointer to
      // a dead stack object.
      loop.runFor(3600, [this] { return result_ != nullptr; }, loop.currentMode());
    }
    return result_;
  }

 private:
  GAsyncResult* result_ = nullptr;
};

// The loop a call can wait in without blocking: the thread's run loop when it delivers the GLib
// context that libsecret answers in (the thread-default one; a window's program integrates it),
// else none, and the call is synchronous (it waits on a private context of libsecret's, which
// suits a program that has nothing else to serve meanwhile).
RunLoop* servingLoop() {
  RunLoop& loop = RunLoop::current();
  GMainContext* integrated = loop.glibMainContext();
  if (integrated == nullptr) return nullptr;
  // Null here means the thread uses the global default context, so that is the one to compare.
  GMainContext* answers = g_main_context_get_thread_default();
  if (answers == nullptr) answers = g_main_context_default();
  return integrated == answers ? &loop : nullptr;
}

// libsecret updates an item whose attributes match instead of adding a second one, so storing
// again changes the password.
Status storeItem(const SecretSchema* schema, GHashTable* attributes, const std::string& label,
                 const std::string& password) {
  ErrorHolder err;
  gboolean ok = FALSE;
  if (RunLoop* loop = servingLoop()) {
    // Has to outlive the finish call, which uses the result it holds.
    AsyncAnswer answer;
    secret_password_storev(schema, attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                           &AsyncAnswer::done, &answer);
    ok = secret_password_store_finish(answer.wait(*loop), err.out());
  } else {
    ok = secret_password_storev_sync(schema, attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                     nullptr, err.out());
  }
  if (!ok) return statusFor(err.error, "store");
  return Status::success();
}

// The table frees its keys and values with g_free, which is why put duplicates both strings.
GHashTable* newAttributes() { return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free); }

void put(GHashTable* table, const char* key, const std::string& value) {
  g_hash_table_insert(table, g_strdup(key), g_strdup(value.c_str()));
}

struct TableHolder {
  GHashTable* table;
  ~TableHolder() { g_hash_table_unref(table); }
};

// Releases the list and its items. searchFirst borrows a pointer to the first item, so the holder
// has to live until the secret and attributes are read.
struct ItemList {
  GList* items;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The first item matching the attributes, with its account attribute and secret.
Result<SecretItem> searchFirst(const SecretSchema* schema, GHashTable* attributes) {
  ErrorHolder err;
  // Unlocking may prompt the user. Without SECRET_SEARCH_ALL the search yields one match at most.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  RunLoop* loop = servingLoop();
  ItemList list{nullptr};
  if (loop) {
    AsyncAnswer answer;
    secret_password_searchv(schema, attributes, flags, nullptr, &AsyncAnswer::done, &answer);
    list.items = secret_password_search_finish(answer.wait(*loop), err.out());
  } else {
    list.items = secret_password_searchv_sync(schema, attributes, flags, nullptr, err.out());
  }
  // Tested before the list, because a null list can mean either a failure or no match.
  if (err.error) return statusFor(err.error, "search");
  if (list.items == nullptr) return Status::error(StatusCode::NotFound, "no such item");
  auto* retrievable = static_cast<SecretRetrievable*>(list.items->data);
  ErrorHolder secretErr;
  SecretValue* value = nullptr;
  if (loop) {
    // A new answer is needed per call: one that already holds a result would make wait return at
    // once.
    AsyncAnswer answer;
    secret_retrievable_retrieve_secret(retrievable, nullptr, &AsyncAnswer::done, &answer);
    value = secret_retrievable_retrieve_secret_finish(retrievable, answer.wait(*loop), secretErr.out());
  } else {
    value = secret_retrievable_retrieve_secret_sync(retrievable, nullptr, secretErr.out());
  }
  if (value == nullptr) return statusFor(secretErr.error, "read secret");
  SecretItem item;
  GHashTable* found = secret_retrievable_get_attributes(retrievable);
  if (found != nullptr) {
    if (auto* account = static_cast<const char*>(g_hash_table_lookup(found, "account"))) item.account = account;
    // The getter returned a reference of our own. An item without an account attribute leaves the
    // field as constructed.
    g_hash_table_unref(found);
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The explicit length keeps zero bytes inside the secret. The copy must be made before the value
  // is released.
  if (bytes != nullptr) item.password.assign(bytes, length);
  secret_value_unref(value);
  return item;
}

Status clearItems(const SecretSchema* schema, GHashTable* attributes) {
  ErrorHolder err;
  gboolean removed = FALSE;
  if (RunLoop* loop = servingLoop()) {
    AsyncAnswer answer;
    secret_password_clearv(schema, attributes, nullptr, &AsyncAnswer::done, &answer);
    removed = secret_password_clear_finish(answer.wait(*loop), err.out());
  } else {
    removed = secret_password_clearv_sync(schema, attributes, nullptr, err.out());
  }
  // No removal and no error means nothing matched, which is reported as NotFound and not as a
  // failure.
  if (err.error) return statusFor(err.error, "remove");
  return removed ? Status::success() : Status::error(StatusCode::NotFound, "no such item");
}

}  // namespace

Result<SecretItem> GenericPasswords::find(const std::string& service, const std::string& account) {
  if (!sessionBusConfigured()) return unavailableWithoutBus();
  TableHolder attrs{newAttributes()};
  put(attrs.table, "service", service);
  put(attrs.table, "account", account);
  return searchFirst(genericSchema(), attrs.table);
}

Status GenericPasswords::store(const std::string& service, const std::string& account,
                               const std::string& password) {
  if (!sessionBusConfigured()) return unavailableWithoutBus();
  TableHolder attrs{newAttributes()};
  put(attrs.table, "service", service);
  put(attrs.table, "account", account);
  // The label, such as "mail (ann)", is for people to read; lookups go by the attributes.
  return storeItem(genericSchema(), attrs.table, fmt::format("{} ({})", service, account), password);
}

Status GenericPasswords::remove(const std::string& service, const std::string& account) {
  if (!sessionBusConfigured()) return unavailableWithoutBus();
  TableHolder attrs{newAttributes()};
  put(attrs.table, "service", service);
  put(attrs.table, "account", account);
  return clearItems(genericSchema(), attrs.table);
}

// The account is not needed beforehand: it comes back with the item found.
Result<SecretItem> ProxyPasswords::find(const std::string& proxyHost, bool secure) {
  if (!sessionBusConfigured()) return unavailableWithoutBus();
  TableHolder attrs{newAttributes()};
  put(attrs.table, "server", proxyHost);
  put(attrs.table, "protocol", proxyProtocol(secure));
  return searchFirst(internetSchema(), attrs.table);
}

Status ProxyPasswords::store(const std::string& proxyHost, bool secure, const std::string& account,
                             const std::string& password) {
  if (!sessionBusConfigured()) return unavailableWithoutBus();
  TableHolder attrs{newAttributes()};
  put(attrs.table, "server", proxyHost);
  put(attrs.table, "protocol", proxyProtocol(secure));
  // Being an attribute, the account tells items apart, so two accounts on one proxy are two items.
  put(attrs.table, "account", account);
  return storeItem(internetSchema(), attrs.table,
                   fmt::format("{} proxy {} ({})", secure ? "HTTPS" : "HTTP", proxyHost, account), password);
}

// Matches without the account, so the caller need not know whose password is stored.
Status ProxyPasswords::remove(const std::string& proxyHost, bool secure) {
  if (!sessionBusConfigured()) return unavailableWithoutBus();
  TableHolder attrs{newAttributes()};
  put(attrs.table, "server", proxyHost);
  put(attrs.table, "protocol", proxyProtocol(secure));
  return clearItems(internetSchema(), attrs.table);
}

std::optional<ProxyCredentials> proxyCredentialsFor(const std::string& url) {
  const ProxySettings settings = ProxySettings::current();
  if (settings.proxyFor(url).empty()) return std::nullopt;
  const bool secure = startsWithIgnoringAsciiCase(url, "https");
  const std::string& host = secure ? settings.httpsProxyHost : settings.httpProxyHost;
  // This may run the thread's loop while it waits, so other callbacks can run before it returns.
  Result<SecretItem> found = ProxyPasswords::find(host, secure);
  if (!found) return std::nullopt;
  return ProxyCredentials{found->account, found->password};
}

// ---------------------------------------------------------------------------------------------

namespace {
// One state for the whole process, as the dumpable flag and core limit are process-wide. The saved
// values hold while holders is above 0.
struct DumpState {
  int holders = 0;
  int dumpable = 1;
  bool haveLimit = false;
  rlimit coreLimit{};
};
DumpState& dumpState() {
  static DumpState state;
  return state;
}
}  // namespace

// The first holder saves the settings and tightens them; later ones just count. With two objects
// the count goes 1, 2, 1, 0, and the settings change at the first step and return at the last.
PasswordHeld::PasswordHeld() {
  DumpState& s = dumpState();
  if (s.holders++ > 0) return;
  const int was = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  // If the flag cannot be read, 1 (dumpable) is what gets restored.
  s.dumpable = was < 0 ? 1 : was;
  s.haveLimit = ::getrlimit(RLIMIT_CORE, &s.coreLimit) == 0;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) Logger::log(LogLevel::Warning, "cannot make the process non-dumpable");
  if (s.haveLimit) {
    rlimit none = s.coreLimit;
    // Lowers the soft limit and keeps the hard one, because an unprivileged process can raise the
    // soft limit back up to the hard limit but cannot raise a lowered hard limit.
    none.rlim_cur = 0;
    (void)::setrlimit(RLIMIT_CORE, &none);
  }
}

PasswordHeld::~PasswordHeld() {
  DumpState& s = dumpState();
  if (--s.holders > 0) return;
  // Skipped if the limit could not be read, since coreLimit would then hold no saved value.
  if (s.haveLimit) (void)::setrlimit(RLIMIT_CORE, &s.coreLimit);
  (void)::prctl(PR_SET_DUMPABLE, s.dumpable, 0, 0, 0);
}

}  // namespace Platform
