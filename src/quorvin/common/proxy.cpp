// The proxy choice shared by the HTTPS client and the MQTT session, and the URL and list forms
// it reads.
#include "quorvin/common/proxy.hpp"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/system_proxy.hpp"
#include "quorvin/common/text.hpp"

namespace quorvin {

namespace {

// Decides which proxy, if any, a connection to a host goes through. choose_proxy asks the
// configured URL, the environment and the system setting in turn, and the first source that is set
// settles the matter, even when its exemption list means a direct connection. Whatever URL is
// found goes through parse_proxy_url, so the sources share one syntax and one set of errors. The
// configured URL is the only state kept here; the environment and system setting are read anew
// when a choice gets that far.
std::mutex configured_mutex;
std::string configured_url;  // guarded by configured_mutex

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// "%40" and the like decoded; a malformed escape is kept as it stands.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Both hex digits must lie inside the text, so "%4" at the end stays as it is, while "%40"
    // becomes "@".
    if (text[k] == '%' && k + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[k + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[k + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(k + 1, 2)), nullptr, 16));
      k += 2;
    } else {
      out += text[k];
    }
  }
  return out;
}

// The entries of a list separated by any of `separators`, trimmed, empty ones left out.
std::vector<std::string> entries_of(const std::string& list, std::string_view separators) {
  std::vector<std::string> out;
  std::string entry;
  // The separator appended to the list makes the loop store the last entry too.
  for (const char c : list + std::string(1, separators.front())) {
    if (separators.find(c) != std::string_view::npos) {
      if (!entry.empty()) out.push_back(entry);
      entry.clear();
    } else if (c != ' ' && c != '\t') {
      entry += c;
    }
  }
  return out;
}

// Whether `name` is `domain` or lies in it (both lower-case).
bool in_domain(const std::string& name, const std::string& domain) {
  // The size check keeps the subtractions from wrapping. The dot check stops partial labels:
  // "a.example.com" lies in "example.com", but "badexample.com" does not.
  return name == domain || (name.size() > domain.size() &&
                            name.compare(name.size() - domain.size(), domain.size(), domain) == 0 &&
                            name[name.size() - domain.size() - 1] == '.');
}

// Whether `name` matches `pattern`, where '*' stands for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*') {
    // Tries each length the star could cover, including none: for "*.corp" and "a.corp", skipping
    // one character leaves ".corp", which matches the rest.
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (wildcard_match(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  return !name.empty() && pattern.front() == name.front() &&
         wildcard_match(pattern.substr(1), name.substr(1));
}

// The first variable that is not empty decides: an exempt host gets nothing and later variables
// are not tried. The exemption is tested before parsing, so an unusable URL throws only for hosts
// that would use it.
std::optional<ProxyChoice> from_environment(const std::string& host) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const std::string url = environment(name);
    if (url.empty()) continue;  // empty counts as unset
    std::string exempt = environment("no_proxy");
    if (exempt.empty()) exempt = environment("NO_PROXY");
    if (no_proxy_names(exempt, host)) return std::nullopt;
    return parse_proxy_url(url, name);
  }
  return std::nullopt;
}

}  // namespace

std::string ProxyChoice::shown() const {
  // An IPv6 address contains colons, so it needs brackets to keep the port distinct: "::1" with
  // port 1080 shows as [::1]:1080.
  const bool bracket = host.find(':') != std::string::npos;
  return std::string(kind == Kind::socks5 ? "socks5" : "http") + "://" + (bracket ? "[" : "") +
         host + (bracket ? "]" : "") + ":" + std::to_string(port);
}

std::string ProxyChoice::client_url() const {
  if (kind != Kind::socks5) return url;
  const auto scheme_end = url.find("://");
  return "socks5h" + url.substr(scheme_end);
}

ProxyChoice parse_proxy_url(const std::string& url, const std::string& source) {
  const std::string invalid =
      "the proxy of " + source + " must be http://host:port or " + "socks5://host:port";
  ProxyChoice choice;
  choice.source = source;
  std::string rest = url;
  const auto scheme_end = url.find("://");
  std::string scheme = "http";
  if (scheme_end != std::string::npos) {
    scheme = ascii_lower(url.substr(0, scheme_end));
    rest = url.substr(scheme_end + 3);
  }
  if (scheme == "http") {
    choice.kind = ProxyChoice::Kind::http_connect;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    choice.kind = ProxyChoice::Kind::socks5;
  } else {
    throw ValueError(invalid + " (the scheme " + scheme + " is not supported)");
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // This runs before the credentials are split off, so a '/', '?' or '#' in a password has to be
  // percent-encoded.
  if (rest.find_first_of("/?#") != std::string::npos) throw ValueError(invalid);
  // The last '@' ends the credentials, so a password may contain a bare one; the first colon ends
  // the user name.
  const auto at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string credentials = rest.substr(0, at);
    const auto colon = credentials.find(':');
    choice.username = percent_decoded(credentials.substr(0, colon));
    if (colon != std::string::npos)
      choice.password = percent_decoded(credentials.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  std::string port_text;
  bool has_port = false;
  // Brackets mark an IPv6 address, whose own colons would otherwise be taken for the start of the
  // port.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) throw ValueError(invalid);
    choice.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw ValueError(invalid);
      has_port = true;
      port_text = rest.substr(close + 2);
    }
  } else {
    const auto colon = rest.find(':');
    choice.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = rest.substr(colon + 1);
    }
  }
  if (choice.host.empty()) throw ValueError(invalid + " (no host)");
  if (has_port) {
    // The five-digit bound keeps stoi in range. Anything malformed, including an empty port after
    // a colon, becomes 0 and fails the range check below.
    const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                        port_text.find_first_not_of("0123456789") == std::string::npos;
    const int port = digits ? std::stoi(port_text) : 0;
    if (port < 1 || port > 65535) throw ValueError(invalid + " (the port must be 1 to 65535)");
    choice.port = port;
  }
  choice.url = url;
  return choice;
}

bool no_proxy_names(const std::string& list, const std::string& host) {
  const std::string name = ascii_lower(host);
  for (std::string entry : entries_of(list, ", \t")) {
    if (entry == "*") return true;
    // ".example.com" is treated like "example.com", so it also covers the domain itself. An entry
    // of a lone dot becomes empty and is skipped.
    if (entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty() && in_domain(name, ascii_lower(entry))) return true;
  }
  return false;
}

std::optional<std::string> winhttp_proxy_entry(const std::string& list) {
  std::optional<std::string> plain;
  for (const std::string& entry : entries_of(list, "; \t")) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) {
      if (!plain) plain = entry;
      continue;
    }
    const std::string scheme = ascii_lower(entry.substr(0, equals));
    const std::string value = entry.substr(equals + 1);
    if (scheme == "https" && !value.empty()) {
      return value.find("://") == std::string::npos ? "http://" + value : value;
    }
    if (scheme == "socks" && !value.empty() && !plain) plain = "socks5://" + value;
  }
  if (plain && plain->find("://") == std::string::npos) return "http://" + *plain;
  return plain;
}

bool winhttp_bypassed(const std::string& list, const std::string& host) {
  const std::string name = ascii_lower(host);
  for (const std::string& entry : entries_of(list, "; \t")) {
    const std::string pattern = ascii_lower(entry);
    if (pattern == "<local>") {
      if (name.find('.') == std::string::npos) return true;
    } else if (wildcard_match(pattern, name)) {
      return true;
    }
  }
  return false;
}

void set_configured_proxy_url(const std::string& url) {
  std::lock_guard hold(configured_mutex);
  configured_url = url;
}

std::string configured_proxy_url() {
  std::lock_guard hold(configured_mutex);
  return configured_url;
}

std::optional<ProxyChoice> choose_proxy(const std::string& configured, const std::string& host) {
  // A configured URL applies to every host; no_proxy is not consulted.
  if (!configured.empty()) return parse_proxy_url(configured, "proxy_url");
  if (auto choice = from_environment(host)) return choice;
  // from_environment returns nothing both when no variable is set and when the host is exempt.
  // This loop tells the two apart, so an exempt host does not fall through to the system's proxy.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (!environment(name).empty()) return std::nullopt;  // set, and no_proxy exempts the host
  }
  const auto system = system_proxy_setting();
  if (!system || winhttp_bypassed(system->bypass, host)) return std::nullopt;
  const auto entry = winhttp_proxy_entry(system->proxy);
  if (!entry) return std::nullopt;
  return parse_proxy_url(*entry, "the machine's WinHTTP proxy setting");
}

std::optional<ProxyChoice> choose_proxy(const std::string& host) {
  return choose_proxy(configured_proxy_url(), host);
}

}  // namespace quorvin
