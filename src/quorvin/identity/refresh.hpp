#pragma once
// One renewal or re-enrolment of the device's pair: a new key of the current kind, the request,
// the EST call, and the crash-safe install of the answer.
#include <filesystem>
#include <functional>
#include <string>

#include "quorvin/identity/est.hpp"

namespace quorvin::identity {

enum class RefreshKind {
  renew,        // simplereenroll, signed in with the current pair
  enrol_again,  // simpleenroll, HTTP Basic with the device id and install key
};

struct RefreshRequest {
  RefreshKind kind = RefreshKind::renew;
  std::string api_url;
  std::string device_id;
  std::string install_key;  // enrol_again only
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  std::function<bool()> should_stop;
};

// Makes a new key like the one at key_path (P-256 when there is none), asks for its
// certificate and, with a 2xx answer, installs the pair (install_pair, line ends of this
// system). Gives the answer: a status other than 2xx installed nothing. The new key exists only
// in memory until it is installed, and never leaves the machine. Runs on the calling thread.
// Throws HttpError (no answer), HttpCancelledError (a stop), ValueError (a 2xx without a
// certificate for the new key; renew without a current pair), FileSystemError (the pair could
// not be read or installed).
EstAnswer refresh_pair(const RefreshRequest& request);

}  // namespace quorvin::identity
