#include "Platform/Secrets.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "Platform/Logger.h"
#include "Platform/Proxy.h"

namespace Platform {
namespace {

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

const char* proxyProtocol(bool secure) { return secure ? "https-proxy" : "http-proxy"; }

// libsecret would otherwise try to start a session bus of its own (X11 autolaunch).
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
};

SecretStatus statusFor(GError* error, const char* what) {
  if (error == nullptr) return SecretStatus::Ok;
  const bool unavailable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                           (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  Logger::log(LogLevel::Warning, fmt::format("Secret Service: {}: {}", what, error->message));
  return unavailable ? SecretStatus::Unavailable : SecretStatus::Failed;
}

SecretStatus storeItem(const SecretSchema* schema, GHashTable* attributes, const std::string& label,
                       const std::string& password) {
  ErrorHolder err;
  gboolean ok = secret_password_storev_sync(schema, attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                            password.c_str(), nullptr, err.out());
  if (!ok) return err.error ? statusFor(err.error, "store") : SecretStatus::Failed;
  return SecretStatus::Ok;
}

GHashTable* newAttributes() { return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free); }

void put(GHashTable* table, const char* key, const std::string& value) {
  g_hash_table_insert(table, g_strdup(key), g_strdup(value.c_str()));
}

struct TableHolder {
  GHashTable* table;
  ~TableHolder() { g_hash_table_unref(table); }
};

// The first item matching the attributes, with its account attribute and secret.
SecretLookup searchFirst(const SecretSchema* schema, GHashTable* attributes) {
  SecretLookup result;
  ErrorHolder err;
  GList* items = secret_password_searchv_sync(
      schema, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, err.out());
  if (err.error) {
    result.status = statusFor(err.error, "search");
    return result;
  }
  if (items == nullptr) {
    result.status = SecretStatus::NotFound;
    return result;
  }
  auto* retrievable = static_cast<SecretRetrievable*>(items->data);
  GHashTable* found = secret_retrievable_get_attributes(retrievable);
  if (found != nullptr) {
    if (auto* account = static_cast<const char*>(g_hash_table_lookup(found, "account"))) result.account = account;
    g_hash_table_unref(found);
  }
  ErrorHolder secretErr;
  SecretValue* value = secret_retrievable_retrieve_secret_sync(retrievable, nullptr, secretErr.out());
  if (value != nullptr) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (bytes != nullptr) result.password.assign(bytes, length);
    secret_value_unref(value);
    result.status = SecretStatus::Ok;
  } else {
    result.status = secretErr.error ? statusFor(secretErr.error, "read secret") : SecretStatus::Failed;
    result.account.clear();
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

SecretStatus clearItems(const SecretSchema* schema, GHashTable* attributes) {
  ErrorHolder err;
  gboolean removed = secret_password_clearv_sync(schema, attributes, nullptr, err.out());
  if (err.error) return statusFor(err.error, "remove");
  return removed ? SecretStatus::Ok : SecretStatus::NotFound;
}

}  // namespace

const char* secretStatusName(SecretStatus status) {
  switch (status) {
    case SecretStatus::Ok: return "ok";
    case SecretStatus::NotFound: return "not found";
    case SecretStatus::Unavailable: return "Secret Service unavailable";
    case SecretStatus::Failed: return "failed";
  }
  return "unknown";
}

SecretLookup GenericPasswords::find(const std::string& service, const std::string& account) {
  if (!sessionBusConfigured()) return SecretLookup{SecretStatus::Unavailable, {}, {}};
  TableHolder attrs{newAttributes()};
  put(attrs.table, "service", service);
  put(attrs.table, "account", account);
  return searchFirst(genericSchema(), attrs.table);
}

SecretStatus GenericPasswords::store(const std::string& service, const std::string& account,
                                     const std::string& password) {
  if (!sessionBusConfigured()) return SecretStatus::Unavailable;
  TableHolder attrs{newAttributes()};
  put(attrs.table, "service", service);
  put(attrs.table, "account", account);
  return storeItem(genericSchema(), attrs.table, fmt::format("{} ({})", service, account), password);
}

SecretStatus GenericPasswords::remove(const std::string& service, const std::string& account) {
  if (!sessionBusConfigured()) return SecretStatus::Unavailable;
  TableHolder attrs{newAttributes()};
  put(attrs.table, "service", service);
  put(attrs.table, "account", account);
  return clearItems(genericSchema(), attrs.table);
}

SecretLookup ProxyPasswords::find(const std::string& proxyHost, bool secure) {
  if (!sessionBusConfigured()) return SecretLookup{SecretStatus::Unavailable, {}, {}};
  TableHolder attrs{newAttributes()};
  put(attrs.table, "server", proxyHost);
  put(attrs.table, "protocol", proxyProtocol(secure));
  return searchFirst(internetSchema(), attrs.table);
}

SecretStatus ProxyPasswords::store(const std::string& proxyHost, bool secure, const std::string& account,
                                   const std::string& password) {
  if (!sessionBusConfigured()) return SecretStatus::Unavailable;
  TableHolder attrs{newAttributes()};
  put(attrs.table, "server", proxyHost);
  put(attrs.table, "protocol", proxyProtocol(secure));
  put(attrs.table, "account", account);
  return storeItem(internetSchema(), attrs.table,
                   fmt::format("{} proxy {} ({})", secure ? "HTTPS" : "HTTP", proxyHost, account), password);
}

SecretStatus ProxyPasswords::remove(const std::string& proxyHost, bool secure) {
  if (!sessionBusConfigured()) return SecretStatus::Unavailable;
  TableHolder attrs{newAttributes()};
  put(attrs.table, "server", proxyHost);
  put(attrs.table, "protocol", proxyProtocol(secure));
  return clearItems(internetSchema(), attrs.table);
}

std::optional<ProxyCredentials> proxyCredentialsFor(const std::string& url) {
  const ProxySettings settings = ProxySettings::current();
  if (settings.proxyFor(url).empty()) return std::nullopt;
  std::string lower = url.substr(0, 5);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool secure = lower == "https";
  const std::string& host = secure ? settings.httpsProxyHost : settings.httpProxyHost;
  SecretLookup found = ProxyPasswords::find(host, secure);
  if (found.status != SecretStatus::Ok) return std::nullopt;
  return ProxyCredentials{found.account, found.password};
}

}  // namespace Platform
