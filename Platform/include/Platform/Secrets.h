#pragma once
// Passwords in the user's Secret Service (through libsecret). When no Secret Service is running
// every call fails cleanly with StatusCode::Unavailable: nothing is stored anywhere else.
//
// A call returns once the service has answered. When the calling thread's run loop delivers GLib's
// main context (RunLoop::integrateGlibMainContext, as a program with a window does), the call is
// libsecret's asynchronous one and its answer is waited for in a nested run of that loop, so
// window events, transfers and timers go on meanwhile (and may re-enter the caller's code, as in
// any nested run). Otherwise the call blocks on the session bus (libsecret's synchronous calls):
// use it on the main thread at the points where the user would wait for a password store anyway.

#include <optional>
#include <string>

#include "Platform/HttpStream.h"
#include "Platform/Status.h"

namespace Platform {

// Results: Ok; NotFound (the service answered, no such item); Unavailable (no Secret Service on
// the session bus, or it refused: locked, dismissed); Failed (any other error). Failures of the
// service are logged; the status message says what failed.

// A stored item.
struct SecretItem {
  std::string account;   // empty when the item has none
  std::string password;  // empty when the item has none
};

// Generic passwords, keyed by (service, account), e.g. service
// "com.orvane.GalleryExport.GalleryPassword" and the account's e-mail address.
class GenericPasswords {
 public:
  static Result<SecretItem> find(const std::string& service, const std::string& account);
  // Creates or replaces the item.
  static Status store(const std::string& service, const std::string& account, const std::string& password);
  // Ok when an item was removed, NotFound when there was none.
  static Status remove(const std::string& service, const std::string& account);
};

// Internet-password items for proxies: attributes "server" (the proxy host), "protocol"
// ("http-proxy" or "https-proxy"), "account".
class ProxyPasswords {
 public:
  // The first item for this proxy host and scheme (secure: "https-proxy").
  static Result<SecretItem> find(const std::string& proxyHost, bool secure);
  static Status store(const std::string& proxyHost, bool secure, const std::string& account,
                      const std::string& password);
  // Ok when an item was removed, NotFound when there was none.
  static Status remove(const std::string& proxyHost, bool secure);
};

// Held while the process keeps a password in memory: the process is not dumpable meanwhile (no
// core dump, with the core size limit at 0 too for a core_pattern pipe; no ptrace attach and no
// reading of /proc/PID/mem by the user's other processes). Guards nest; when the last goes, the
// settings found by the first come back. Main thread only.
class PasswordHeld {
 public:
  PasswordHeld();
  ~PasswordHeld();
  PasswordHeld(const PasswordHeld&) = delete;
  PasswordHeld& operator=(const PasswordHeld&) = delete;
};

// The credentials to send to the proxy of `url` under the current proxy settings (none when no
// proxy applies or no item is stored).
std::optional<ProxyCredentials> proxyCredentialsFor(const std::string& url);

}  // namespace Platform
