#pragma once
// The one choice of proxy that the HTTPS client and the MQTT session both follow: the
// configured proxy_url when set, else the environment's (https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY, unless no_proxy or NO_PROXY names the host), else the system's own setting where
// the system has one (the machine's WinHTTP proxy on Windows).
#include <optional>
#include <string>

namespace quorvin {

struct ProxyChoice {
  enum class Kind { http_connect, socks5 };
  Kind kind = Kind::http_connect;
  std::string host;  // a name or a numeric address, without brackets
  int port = 1080;
  std::string username;  // decoded from the URL; empty when it carries none
  std::string password;
  // Where the choice came from, as the logs and `doctor` name it: "proxy_url", the
  // environment variable's name, or "the machine's WinHTTP proxy setting".
  std::string source;
  // The URL as given, credentials included: only for handing to the HTTPS client.
  std::string url;

  // "<scheme>://<host>:<port>", never with credentials: the form every log line uses.
  std::string shown() const;
  // The URL for the HTTPS client: SOCKS5 with the name resolved by the proxy, as the MQTT
  // session does it.
  std::string client_url() const;
};

// Reads a proxy URL: "http://[user[:password]@]host[:port]" or the same with "socks5://" (or
// "socks5h://"); no scheme means http; the port defaults to 1080; a path of "/" is allowed.
// Throws ValueError naming what is wrong, never with the credentials in the text.
ProxyChoice parse_proxy_url(const std::string& url, const std::string& source);

// Whether a no_proxy list (entries separated by commas or white space; "*" for all; a leading
// dot allowed) names `host` or a domain it lies in. Case-insensitive.
bool no_proxy_names(const std::string& list, const std::string& host);

// The entry of a WinHTTP proxy list ("host:port", or "https=host:port;http=..." by scheme, or
// several separated by ';' or spaces) that an HTTPS or MQTT connection takes, as a URL; nothing
// when it has none.
std::optional<std::string> winhttp_proxy_entry(const std::string& list);
// Whether a WinHTTP bypass list ("<local>" for names without a dot, "*" wildcards, entries
// separated by ';' or spaces) exempts `host`.
bool winhttp_bypassed(const std::string& list, const std::string& host);

// The process's configured proxy_url (empty: none). Set by whoever loads the configuration,
// before the first connection; any thread.
void set_configured_proxy_url(const std::string& url);
std::string configured_proxy_url();

// The proxy for a connection to `host`: `configured` when not empty, else the environment's
// (honouring no_proxy), else the system's setting. Nothing means a direct connection. Throws
// ValueError for a proxy URL that cannot be used. Any thread; reads the environment.
std::optional<ProxyChoice> choose_proxy(const std::string& configured, const std::string& host);
// The same with the process's configured proxy_url.
std::optional<ProxyChoice> choose_proxy(const std::string& host);

}  // namespace quorvin
