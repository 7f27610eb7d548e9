#pragma once
// The system's proxy settings, taken from the environment, and the proxy credentials kept in the
// Secret Service.

#include <map>
#include <optional>
#include <string>

#include "Platform/HttpStream.h"
#include "Platform/Status.h"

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

struct ProxyEndpoint {
  std::string host;  // without brackets for an IPv6 address
  int port = 0;
};

// Splits a proxy value ("host:port", "http://user:pw@host:port/", "[::1]:8080") into host and
// port; the port is 1080 when absent. InvalidData (saying what is wrong) for an empty or
// unparsable value.
Result<ProxyEndpoint> parseProxyValue(const std::string& value);

}  // namespace Platform
