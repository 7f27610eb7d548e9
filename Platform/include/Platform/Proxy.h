#pragma once
// The system's proxy settings, taken from the environment, and the proxy credentials kept in the
// Secret Service.

#include <map>
#include <optional>
#include <string>

#include "Platform/HttpStream.h"

namespace Platform {

struct ProxySettings {
  // Proxy for plain and secure addresses, from http_proxy / HTTP_PROXY and https_proxy /
  // HTTPS_PROXY (the lower-case form wins), e.g. "http://proxy.example:3128". Empty when unset.
  std::string httpProxyUrl;
  std::string httpsProxyUrl;
  std::string httpProxyHost;
  int httpProxyPort = 0;
  std::string httpsProxyHost;
  int httpsProxyPort = 0;
  // no_proxy / NO_PROXY, passed to the transport as given.
  std::string noProxy;

  static ProxySettings current();

  bool empty() const { return httpProxyUrl.empty() && httpsProxyUrl.empty(); }

  // The settings as a dictionary with the keys "HTTPEnable", "HTTPProxy", "HTTPPort",
  // "HTTPSEnable", "HTTPSProxy", "HTTPSPort" (present only for a configured proxy; the enable
  // keys are "1").
  std::map<std::string, std::string> dictionary() const;

  // The proxy URL that applies to an address (empty for none, honouring noProxy).
  std::string proxyFor(const std::string& url) const;
};

// Splits a proxy value ("host:port", "http://user:pw@host:port/") into host and port; the port
// is 1080 when absent. False for an empty or unparsable value.
bool parseProxyValue(const std::string& value, std::string* host, int* port);

}  // namespace Platform
