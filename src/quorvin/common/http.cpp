// HTTPS requests on libcurl.
#include "quorvin/common/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "quorvin/common/proxy.hpp"
#include "quorvin/common/system_roots.hpp"
#include "quorvin/common/text.hpp"
#include "quorvin/common/trust.hpp"

namespace quorvin {

namespace {

std::mutex clock_mutex;
std::optional<ServerClock> latest_clock;

void note_server_date(const std::string& date) {
  const auto server = parse_http_date(date);
  if (!server) return;
  const std::int64_t local = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  std::lock_guard hold(clock_mutex);
  latest_clock = ServerClock{*server, local};
}

// Pieces handed to a streaming sink are at most this large.
constexpr long STREAM_BUFFER_SIZE = 65536;
constexpr long MAX_REDIRECTS = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError("could not initialise the HTTPS client");
    }
  });
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

// The URL's scheme, lower-cased, and its host, as the client itself reads them.
std::pair<std::string, std::string> scheme_and_host_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) throw HttpError("out of memory");
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    throw HttpError(std::string("URL rejected: ") + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
    throw HttpError("URL rejected: no scheme");
  }
  std::string result = ascii_lower(scheme);
  curl_free(scheme);
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) {
    throw HttpError("URL rejected: no host");
  }
  std::string host_text = host;
  curl_free(host);
  if (host_text.size() >= 2 && host_text.front() == '[') {
    host_text = host_text.substr(1, host_text.size() - 2);
  }
  return {result, host_text};
}

// The proxy the request goes through ("" for none), as the shared proxy choice gives it.
std::string proxy_for_request(const std::string& host) {
  try {
    const auto choice = choose_proxy(host);
    return choice ? choice->client_url() : std::string();
  } catch (const ValueError& error) {
    throw HttpError(error.what());
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw HttpError("out of memory");
  list.release();
  list.reset(grown);
}

bool has_header(const HttpOptions& options, std::string_view name) {
  return std::any_of(options.headers.begin(), options.headers.end(), [&](const auto& header) {
    return header.first.size() == name.size() && iequals_prefix(header.first, name);
  });
}

// The caller's headers, and nothing of the client's own beyond what the protocol needs.
Slist header_list(const HttpOptions& options, bool post) {
  Slist list;
  for (const auto& [name, value] : options.headers) append(list, name + ": " + value);
  if (!has_header(options, "Accept")) append(list, "Accept:");
  if (!has_header(options, "Expect")) append(list, "Expect:");
  if (post && !has_header(options, "Content-Type")) append(list, "Content-Type:");
  return list;
}

// Adds the test-only anchor to the store that already holds the host's roots.
CURLcode add_test_anchor(CURL*, void* ssl_ctx, void* user) {
  const auto* ca_file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_locations(store, ca_file->c_str(), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct Transfer {
  CURL* curl = nullptr;
  bool follow = false;
  const std::function<void(std::string_view)>* sink = nullptr;  // streamed when set
  std::string body;
  std::string location;           // Location of the latest response
  std::string date;               // Date of the latest response
  bool request_started = false;   // connection made, request about to go out (this hop)
  bool response_started = false;  // a status line arrived (this hop)
  bool refused_status = false;    // streamed answer that is not 2xx: body not read
  std::size_t max_body = 0;       // 0: no limit (bodies read whole only)
  bool too_large = false;         // the body passed max_body
  const std::function<bool()>* should_stop = nullptr;
  bool stopped = false;
  std::exception_ptr sink_error;
};

long current_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// A header's value without the white space around it.
std::string header_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return std::string(value);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (iequals_prefix(line, "HTTP/")) {
    // A new response: what was kept belongs to an earlier one.
    transfer->body.clear();
    transfer->location.clear();
    transfer->date.clear();
    transfer->response_started = true;
    const size_t space = line.find(' ');
    if (transfer->follow && space != std::string_view::npos && line.size() > space + 1 &&
        line[space + 1] == '3') {
      // The next hop has its own connection phase.
      transfer->request_started = false;
      transfer->response_started = false;
    }
  } else if (iequals_prefix(line, "Location:")) {
    transfer->location = header_value(line.substr(9));
  } else if (iequals_prefix(line, "Date:")) {
    transfer->date = header_value(line.substr(5));
  }
  return size * count;
}

int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->request_started = true;
  return CURL_PREREQFUNC_OK;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer->sink) {
    if (transfer->max_body != 0 && length > transfer->max_body - transfer->body.size()) {
      transfer->too_large = true;
      return 0;
    }
    transfer->body.append(data, length);
    return length;
  }
  const long status = current_status(transfer->curl);
  if (status >= 300 && status < 400) return length;  // body of a redirect being followed
  if (status < 200 || status >= 300) {
    transfer->refused_status = true;
    return 0;
  }
  try {
    (*transfer->sink)(std::string_view(data, length));
  } catch (...) {
    transfer->sink_error = std::current_exception();
    return 0;
  }
  return length;
}

// How often a request that can be stopped asks whether it must: the longest a stop waits.
constexpr int STOP_POLL_MS = 100;

// Whether the transfer's caller wants it stopped; a question that throws counts as yes.
bool stop_asked(Transfer& transfer) {
  try {
    if ((*transfer.should_stop)()) transfer.stopped = true;
  } catch (...) {
    transfer.stopped = true;
  }
  return transfer.stopped;
}

// Runs the prepared request to its end and gives the client's result. With a stop question
// the request runs on a multi handle that is polled every STOP_POLL_MS, asking the question
// each time (the easy interface waits up to a second between its callbacks); a stop ends it
// at once, with transfer.stopped set and the result meaningless.
CURLcode run_request(CURL* curl, Transfer& transfer) {
  if (!transfer.should_stop) return curl_easy_perform(curl);
  if (stop_asked(transfer)) return CURLE_ABORTED_BY_CALLBACK;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!multi) throw HttpError("could not create an HTTPS request");
  if (curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
    throw HttpError("could not start an HTTPS request");
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    const CURLMcode step = curl_multi_perform(multi.get(), &running);
    if (step != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
          result = message->data.result;
        }
      }
      break;
    }
    if (stop_asked(transfer)) break;
    if (curl_multi_poll(multi.get(), nullptr, 0, STOP_POLL_MS, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (stop_asked(transfer)) break;
  }
  curl_multi_remove_handle(multi.get(), curl);
  return result;
}

bool is_transfer_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

template <typename T>
void set(CURL* curl, CURLoption option, T value) {
  if (CURLcode rc = curl_easy_setopt(curl, option, value); rc != CURLE_OK) {
    throw HttpError(std::string("HTTPS client set-up failed: ") + curl_easy_strerror(rc));
  }
}

HttpResponse perform(const std::string& url, const HttpOptions& options,
                     const std::string_view* post,
                     const std::function<void(std::string_view)>* sink) {
  global_init();
  const auto [scheme, host] = scheme_and_host_of(url);
  if (options.https_only && scheme != "https") {
    throw HttpError("refusing a URL that is not https: " + url);
  }
  if (scheme != "https" && scheme != "http") {
    throw HttpError("unsupported URL scheme: " + scheme);
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw HttpError("could not create an HTTPS request");
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.curl = curl;
  transfer.follow = options.follow_redirects;
  transfer.sink = sink;
  transfer.max_body = options.max_body_bytes;
  if (options.should_stop) transfer.should_stop = &options.should_stop;
  char error_text[CURL_ERROR_SIZE] = {0};
  const char* protocols = options.https_only ? "https" : "http,https";
  const long wait =
      static_cast<long>(std::max<std::chrono::seconds::rep>(1, options.wait_timeout.count()));
  const std::string anchor = test_trust_anchor().string();
  Slist headers = header_list(options, post != nullptr);

  // The shared choice decides alone: the client's own reading of the environment is off.
  const std::string proxy = proxy_for_request(host);

  set(curl, CURLOPT_URL, url.c_str());
  set(curl, CURLOPT_PROXY, proxy.c_str());
  set(curl, CURLOPT_NOPROXY, "");
  set(curl, CURLOPT_NOSIGNAL, 1L);
  set(curl, CURLOPT_ERRORBUFFER, error_text);
  set(curl, CURLOPT_PROTOCOLS_STR, protocols);
  set(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  set(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // Bounds on each wait, never on the whole transfer: the connection (TLS included) must be
  // made within the time-out, and afterwards no stretch of that length may pass without data.
  set(curl, CURLOPT_CONNECTTIMEOUT, wait);
  set(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(curl, CURLOPT_LOW_SPEED_TIME, wait);
  set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const long roots = curl_system_roots_options(); roots != 0) {
    set(curl, CURLOPT_SSL_OPTIONS, roots);
  }
  if (!anchor.empty()) {
    set(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store is changed below: never share it
    set(curl, CURLOPT_SSL_CTX_FUNCTION, &add_test_anchor);
    set(curl, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&anchor));
  }
  if (!options.client_certificate_pem.empty() || !options.client_key_pem.empty()) {
    if (options.client_certificate_pem.empty() || options.client_key_pem.empty()) {
      throw HttpError("a client certificate needs its key, and a key its certificate");
    }
    // Copied by the client; the key never touches the disk on its way.
    curl_blob cert{const_cast<char*>(options.client_certificate_pem.data()),
                   options.client_certificate_pem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(options.client_key_pem.data()), options.client_key_pem.size(),
                  CURL_BLOB_COPY};
    set(curl, CURLOPT_SSLCERTTYPE, "PEM");
    set(curl, CURLOPT_SSLCERT_BLOB, &cert);
    set(curl, CURLOPT_SSLKEYTYPE, "PEM");
    set(curl, CURLOPT_SSLKEY_BLOB, &key);
  }
  set(curl, CURLOPT_HTTPHEADER, headers.get());
  set(curl, CURLOPT_HEADERFUNCTION, &on_header);
  set(curl, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(curl, CURLOPT_PREREQFUNCTION, &on_prereq);
  set(curl, CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
  set(curl, CURLOPT_WRITEFUNCTION, &on_write);
  set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (sink) set(curl, CURLOPT_BUFFERSIZE, STREAM_BUFFER_SIZE);
  if (options.total_timeout.count() > 0) {
    set(curl, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
  }
  if (post) {
    set(curl, CURLOPT_POST, 1L);
    set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
    set(curl, CURLOPT_POSTFIELDS, post->data());
  } else {
    set(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = run_request(curl, transfer);
  if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
  if (transfer.stopped) throw HttpCancelledError();
  if (transfer.too_large) throw HttpBodyTooLargeError(transfer.max_body);
  HttpResponse response;
  response.status = current_status(curl);
  response.date = transfer.date;
  note_server_date(response.date);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.refused_status)) {
    if (!sink) response.body = std::move(transfer.body);
    return response;
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && options.follow_redirects && !transfer.location.empty()) {
    throw HttpError(std::string(options.https_only ? "refusing a redirect that leaves https: "
                                                   : "refusing a redirect to ") +
                    transfer.location);
  }
  const std::string message = error_text[0] ? error_text : curl_easy_strerror(rc);
  // With TLS 1.3 a server checks the client's certificate only after the client has finished
  // its side of the handshake and sent the request, so its refusal (an alert) arrives while the
  // answer is awaited. That is a failed handshake, not an answer that broke off.
  const bool refused_by_server_tls = rc == CURLE_RECV_ERROR && !transfer.response_started &&
                                     message.find(" alert ") != std::string::npos;
  if (transfer.request_started && is_transfer_failure(rc) && !refused_by_server_tls) {
    throw HttpTransferError(message);
  }
  throw HttpError(message);
}

}  // namespace

std::optional<std::int64_t> parse_http_date(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const time_t seconds = curl_getdate(text.c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

std::optional<ServerClock> latest_server_clock() {
  std::lock_guard hold(clock_mutex);
  return latest_clock;
}

HttpResponse http_post(const std::string& url, std::string_view body, const HttpOptions& options) {
  return perform(url, options, &body, nullptr);
}

HttpResponse http_get(const std::string& url, const HttpOptions& options) {
  return perform(url, options, nullptr, nullptr);
}

HttpResponse http_get_streamed(const std::string& url, const HttpOptions& options,
                               const std::function<void(std::string_view)>& sink) {
  return perform(url, options, nullptr, &sink);
}

}  // namespace quorvin
