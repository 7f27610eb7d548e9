#include "Platform/Proxy.h"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace Platform {
namespace {

std::string envFirst(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return v;
  }
  return {};
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Scheme and host of an address, lower-cased ("https", "gallery.example").
bool schemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  *scheme = lowerCase(url.substr(0, colon));
  std::string rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    *host = lowerCase(rest.substr(1, close - 1));
  } else {
    *host = lowerCase(rest.substr(0, rest.find(':')));
  }
  return !host->empty();
}

// no_proxy: comma-separated host names or domain suffixes; "*" matches everything.
bool excluded(const std::string& noProxy, const std::string& host) {
  std::string_view rest(noProxy);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = lowerCase(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.erase(0, 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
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

bool parseProxyValue(const std::string& value, std::string* host, int* port) {
  std::string rest = value;
  auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  std::string h;
  std::string p;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    h = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') p = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    h = rest.substr(0, colon);
    if (colon != std::string::npos) p = rest.substr(colon + 1);
  }
  if (h.empty()) return false;
  int n = 1080;
  if (!p.empty()) {
    n = 0;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      n = n * 10 + (c - '0');
      if (n > 65535) return false;
    }
    if (n == 0) return false;
  }
  *host = h;
  *port = n;
  return true;
}

ProxySettings ProxySettings::current() {
  ProxySettings s;
  s.noProxy = envFirst("no_proxy", "NO_PROXY");
  std::string http = envFirst("http_proxy", "HTTP_PROXY");
  std::string https = envFirst("https_proxy", "HTTPS_PROXY");
  if (!http.empty() && parseProxyValue(http, &s.httpProxyHost, &s.httpProxyPort)) s.httpProxyUrl = http;
  if (!https.empty() && parseProxyValue(https, &s.httpsProxyHost, &s.httpsProxyPort)) s.httpsProxyUrl = https;
  return s;
}

std::map<std::string, std::string> ProxySettings::dictionary() const {
  std::map<std::string, std::string> d;
  if (!httpProxyUrl.empty()) {
    d["HTTPEnable"] = "1";
    d["HTTPProxy"] = httpProxyHost;
    d["HTTPPort"] = std::to_string(httpProxyPort);
  }
  if (!httpsProxyUrl.empty()) {
    d["HTTPSEnable"] = "1";
    d["HTTPSProxy"] = httpsProxyHost;
    d["HTTPSPort"] = std::to_string(httpsProxyPort);
  }
  return d;
}

std::string ProxySettings::proxyFor(const std::string& url) const {
  std::string scheme;
  std::string host;
  if (!schemeAndHost(url, &scheme, &host)) return {};
  const std::string& proxy = scheme == "https" ? httpsProxyUrl : httpProxyUrl;
  if (proxy.empty() || excluded(noProxy, host)) return {};
  return proxy;
}

}  // namespace Platform
