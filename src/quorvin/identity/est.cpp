// The EST calls over the agent's HTTPS client.
#include "quorvin/identity/est.hpp"

#include "quorvin/common/errors.hpp"
#include "quorvin/common/http.hpp"
#include "quorvin/identity/est_wire.hpp"

namespace quorvin::identity {

namespace {

// Sends a certificate request to one of two EST operations and sorts the reply into a certificate
// or a refusal. simple_reenroll and simple_enroll differ in the credentials they put into the
// options; post then adds the shared headers and limits and makes the call. A 2xx body must yield
// a certificate for the new key or the call throws, whereas another status is returned as data for
// the caller to judge.
constexpr std::size_t MAX_ANSWER_BYTES = 256 * 1024;
constexpr std::size_t REFUSAL_TEXT_BYTES = 300;

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes.substr(0, REFUSAL_TEXT_BYTES)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7F) ? c : (c == '\n' || c == '\t' ? ' ' : '?');
  }
  return out;
}

EstAnswer post(const std::string& operation, const EstRequest& request, HttpOptions options) {
  // Headers are appended, which keeps the Authorization header simple_enroll has already set.
  options.headers.emplace_back("Content-Type", "application/pkcs10");
  options.headers.emplace_back("Content-Transfer-Encoding", "base64");
  options.headers.emplace_back("Accept", "application/pkcs7-mime");
  options.https_only = true;  // a key is certified and credentials travel: never in the clear
  options.wait_timeout = request.wait_timeout;
  options.max_body_bytes = MAX_ANSWER_BYTES;
  options.should_stop = request.should_stop;
  const HttpResponse response =
      http_post(est_url(request.api_url, operation), request.request_base64, options);
  EstAnswer answer;
  answer.status = response.status;
  // Read before the status is looked at, so a refusal carries the server's time too.
  answer.server_time = parse_http_date(response.date);
  if (response.status >= 200 && response.status <= 299) {
    answer.certificate_pem = certificate_from_answer(response.body, request.new_key_pem);
  } else {
    answer.refusal = printable(response.body);
  }
  return answer;
}

}  // namespace

std::string est_url(const std::string& api_url, const std::string& operation) {
  const size_t scheme_end = api_url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) {
    throw ValueError("not a URL with a scheme and host: " + api_url);
  }
  const size_t authority = scheme_end + 3;
  size_t end = api_url.find_first_of("/?#", authority);
  if (end == std::string::npos) end = api_url.size();
  std::string host = api_url.substr(authority, end - authority);
  if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (host.empty()) throw ValueError("not a URL with a scheme and host: " + api_url);
  return api_url.substr(0, authority) + host + "/.well-known/est/" + operation;
}

EstAnswer simple_reenroll(const EstRequest& request) {
  HttpOptions options;
  options.client_certificate_pem = request.current_certificate_pem;
  options.client_key_pem = request.current_key_pem;
  return post("simplereenroll", request, std::move(options));
}

EstAnswer simple_enroll(const EstRequest& request) {
  HttpOptions options;
  options.headers.emplace_back(
      "Authorization", "Basic " + base64_encode(request.device_id + ":" + request.install_key));
  return post("simpleenroll", request, std::move(options));
}

}  // namespace quorvin::identity
