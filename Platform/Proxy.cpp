/*
 * Reads the proxy environment variables, splits them into host and port, and decides which proxy,
 * if any, applies to an address. ProxySettings::current() takes a snapshot of the environment;
 * proxyFor() and dictionary() then work from that snapshot. A malformed proxy value is treated as
 * if it were not set.
 */
#include "Platform/Proxy.h"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "Platform/Ascii.h"
#include "Platform/Text.h"

namespace Platform {
namespace {

std::string envFirst(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    // The lower-case name wins. An empty value counts as unset, so the upper-case name is tried
    // next.
    if (v != nullptr && v[0] != '\0') return v;
  }
  return {};
}

// Scheme and host of an address, lower-cased ("https", "gallery.example").
bool schemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  *scheme = asciiLowercase(url.substr(0, colon));
  std::string rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  // An IPv6 address contains colons, so its end is found by the bracket and not by the port
  // separator.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    *host = asciiLowercase(rest.substr(1, close - 1));
  } else {
    *host = asciiLowercase(rest.substr(0, rest.find(':')));
  }
  return !host->empty();
}

// no_proxy: comma-separated host names or domain suffixes; "*" matches everything.
bool excluded(const std::string& noProxy, const std::string& host) {
  for (std::string_view part : splitString(noProxy, ',')) {
    std::string entry = asciiLowercase(part);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.erase(0, 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // With the dot dropped, .example.org matches example.org itself as well as its subdomains.
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<ProxyEndpoint> parseProxyValue(const std::string& value) {
  auto invalid = [&](const char* why) {
    return Status::error(StatusCode::InvalidData, fmt::format("proxy \"{}\": {}", value, why));
  };
  std::string rest = value;
  auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  // The last '@' is the separator, so a password may contain one.
  auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  ProxyEndpoint endpoint;
  std::string p;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return invalid("no closing bracket");
    endpoint.host = rest.substr(1, close - 1);
    // From [::1]:8080 this takes host ::1 and port 8080; other text after the bracket is ignored.
    if (close + 1 < rest.size() && rest[close + 1] == ':') p = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    endpoint.host = rest.substr(0, colon);
    if (colon != std::string::npos) p = rest.substr(colon + 1);
  }
  if (endpoint.host.empty()) return invalid("no host");
  // Stands when no port is given or nothing follows the colon.
  endpoint.port = 1080;
  if (!p.empty()) {
    int n = 0;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return invalid("the port is not a number");
      n = n * 10 + (c - '0');
      // Testing after each digit keeps n small, so the multiplication cannot overflow however many
      // digits there are.
      if (n > 65535) return invalid("the port is over 65535");
    }
    if (n == 0) return invalid("the port is 0");
    endpoint.port = n;
  }
  return endpoint;
}

ProxySettings ProxySettings::current() {
  ProxySettings s;
  s.noProxy = envFirst("no_proxy", "NO_PROXY");
  const std::string http = envFirst("http_proxy", "HTTP_PROXY");
  const std::string https = envFirst("https_proxy", "HTTPS_PROXY");
  // The URL, host and port are filled in together, so a non-empty URL means the other two are
  // valid. A bad value is dropped without a message.
  if (Result<ProxyEndpoint> e = parseProxyValue(http); !http.empty() && e) {
    s.httpProxyUrl = http;
    s.httpProxyHost = std::move(e->host);
    s.httpProxyPort = e->port;
  }
  if (Result<ProxyEndpoint> e = parseProxyValue(https); !https.empty() && e) {
    s.httpsProxyUrl = https;
    s.httpsProxyHost = std::move(e->host);
    s.httpsProxyPort = e->port;
  }
  return s;
}

// The entries are built by construction, not by assigning text to a map slot: GCC 12 gives a
// false -Wrestrict warning for `map[key] = "literal"` once inlined.
std::map<std::string, std::string> ProxySettings::dictionary() const {
  std::map<std::string, std::string> d;
  if (!httpProxyUrl.empty()) {
    d.emplace("HTTPEnable", "1");
    d.emplace("HTTPProxy", httpProxyHost);
    d.emplace("HTTPPort", std::to_string(httpProxyPort));
  }
  if (!httpsProxyUrl.empty()) {
    d.emplace("HTTPSEnable", "1");
    d.emplace("HTTPSProxy", httpsProxyHost);
    d.emplace("HTTPSPort", std::to_string(httpsProxyPort));
  }
  return d;
}

// An empty result means that no proxy applies, also when the address has no scheme or host.
// Otherwise it is the variable's text as it was set, with any user information.
std::string ProxySettings::proxyFor(const std::string& url) const {
  std::string scheme;
  std::string host;
  if (!schemeAndHost(url, &scheme, &host)) return {};
  // Every scheme other than https uses the HTTP proxy.
  const std::string& proxy = scheme == "https" ? httpsProxyUrl : httpProxyUrl;
  if (proxy.empty() || excluded(noProxy, host)) return {};
  return proxy;
}

}  // namespace Platform
