/*
 * Exercises the HTTPS client against local servers and proxies that record what reaches them, so a
 * test can compare the caller's result with what was really sent. The tests go from plain requests
 * through trust, redirects and streaming to failures, limits and proxies. Where trust is not the
 * subject a TrustedHttpsServer is used; otherwise a plain HttpsServer is paired with an explicit
 * trust anchor. The anchor, the configured proxy URL and the environment belong to the whole
 * process, so tests that change them must restore them. Handlers for HttpTransferError stand ahead
 * of those for HttpError, keeping a broken answer apart from a failure to get one.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

#include "quorvin/common/http.hpp"
#include "quorvin/common/proxy.hpp"
#include "quorvin/common/system_roots.hpp"
#include "quorvin/common/trust.hpp"
#include "support/environment.hpp"
#include "support/https_server.hpp"
#include "support/tcp_proxy.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::HttpsServer;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::ScopedEnvironment;
using test_support::TcpProxy;
using test_support::test_pki_dir;
using test_support::TrustedHttpsServer;
using ::testing::HasSubstr;

// Keeps names only, sorted and without repeats. Comparing the whole set exposes any header the
// client adds on its own, though not one sent twice.
std::set<std::string> header_names(const RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(name);
  return names;
}

// A loopback port nobody listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the system to choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The length is both input and output: getsockname needs the size of the buffer and then reports
  // how much it filled. The call is what reveals the chosen port. Since listen is never called and
  // the socket is closed, a connection to that port is refused.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The 15-second wait keeps a server that hangs from hanging the test run; tests about time limits
// set their own value.
HttpOptions options_with(std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpOptions options;
  options.headers = std::move(headers);
  options.wait_timeout = std::chrono::seconds(15);
  return options;
}

TEST(HttpGet, SendsOnlyTheHeadersAskedForAndReadsTheBodyWhole) {
  TrustedHttpsServer server;
  server.serve("/m.json", Reply::json(R"({"latest": "1.0.0"})"));
  // The path is served without a query, yet the request must arrive with it: the route ignores
  // "?x=1" while the recorded target keeps it.
  const auto response =
      http_get(server.url("/m.json?x=1"),
               options_with({{"User-Agent", "quorvin-updater/1"}, {"Accept", "application/json"}}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"latest": "1.0.0"})");
  const auto requests = server.requests_for("/m.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/m.json?x=1");
  EXPECT_EQ(header_names(requests[0]), (std::set<std::string>{"Accept", "Host", "User-Agent"}));
  // The header was sent as "Accept", so this lookup also shows that names are matched without
  // regard to case.
  EXPECT_EQ(requests[0].header("accept"), "application/json");

  // Without an Accept of the caller's, none is sent.
  http_get(server.url("/m.json"), options_with());
  EXPECT_EQ(header_names(server.requests().back()), (std::set<std::string>{"Host"}));
}

TEST(HttpGet, AnErrorStatusIsAnAnswerWithItsBody) {
  TrustedHttpsServer server;
  // No route was set up for this path, so the server answers 404 by itself. The client returns
  // this as a response and does not throw, leaving the caller to judge the status.
  const auto missing = http_get(server.url("/nothing"), options_with());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found");
}

TEST(HttpPost, SendsTheBodyWithTheCallersContentTypeOnly) {
  TrustedHttpsServer server;
  server.handle(
      "/api/v1/quorvin/register",
      [](const RecordedRequest&) { return Reply::status_only(403, R"({"error": "bad key"})"); },
      "POST");
  // More than 5,000 bytes, later compared whole, so a body that is cut or altered on the way is
  // noticed.
  const std::string body = "{\"device_id\": \"" + std::string(5000, 'd') + "\"}";
  const auto response = http_post(server.url("/api/v1/quorvin/register"), body,
                                  options_with({{"Content-Type", "application/json"}}));
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, R"({"error": "bad key"})");
  const auto requests = server.requests_for("/api/v1/quorvin/register");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body);
  // Content-Length is the client's own, while Content-Type appears only because the caller gave
  // it; the second request below goes out without one.
  EXPECT_EQ(header_names(requests[0]),
            (std::set<std::string>{"Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  http_post(server.url("/api/v1/quorvin/register"), "x", options_with());
  EXPECT_EQ(header_names(server.requests().back()),
            (std::set<std::string>{"Content-Length", "Host"}));
}

TEST(HttpTrust, OnlyACertificateFromATrustedRootForTheRightHostIsAccepted) {
  const auto& pki = test_pki_dir();
  // `cert` is the stem of a certificate and key pair in the test PKI, and `anchor` tells whether
  // the test CA is trusted for the case.
  struct Case {
    const char* name;
    const char* cert;
    bool anchor;
    bool accepted;
  };
  for (const Case& c : {Case{"test CA through the seam", "server", true, true},
                        Case{"test CA without the seam", "server", false, false},
                        Case{"another host's name", "wronghost", true, false},
                        Case{"an unrelated CA", "other-server", true, false},
                        Case{"a CA faking the test CA's name", "fake-server", true, false}}) {
    // A new server for each case, so its list of requests starts empty.
    HttpsServer server(pki / (std::string(c.cert) + ".pem"), pki / (std::string(c.cert) + ".key"));
    server.serve("/x", "ok");
    // An empty path means no extra anchor, which leaves the test CA unknown to the client.
    set_test_trust_anchor(c.anchor ? pki / "ca.pem" : std::filesystem::path());
    if (c.accepted) {
      EXPECT_EQ(http_get(server.url("/x"), options_with()).body, "ok") << c.name;
      // 127.0.0.1 is in the certificate too.
      EXPECT_EQ(
          http_get("https://127.0.0.1:" + std::to_string(server.port()) + "/x", options_with())
              .status,
          200)
          << c.name;
    } else {
      EXPECT_THROW(http_get(server.url("/x"), options_with()), HttpError) << c.name;
      // The refusal has to come before the request is sent, so that no header or body reaches a
      // server that was not verified.
      EXPECT_TRUE(server.requests().empty()) << c.name;
    }
    // Reset after each case, or the test CA would remain trusted in later tests.
    set_test_trust_anchor({});
  }
}

TEST(SystemRoots, AHashedDirectoryIsKnownByItsLinks) {
  // The accepted form is eight lowercase hexadecimal digits, a dot and a decimal number, which may
  // have more than one digit.
  for (const char* name : {"5ad8a5d6.0", "0f0e0d0c.12"}) {
    EXPECT_TRUE(is_hashed_certificate_name(name)) << name;
  }
  // Near misses: no number, uppercase digits, seven digits, a letter before the number, and extra
  // text at either end.
  for (const char* name : {"", "5ad8a5d6", "5ad8a5d6.", "5AD8A5D6.0", "5ad8a5d.0", "5ad8a5d6.r0",
                           "5ad8a5d6.0.pem", "ca-certificates.crt", "x5ad8a5d6.0"}) {
    EXPECT_FALSE(is_hashed_certificate_name(name)) << name;
  }
  const test_support::TempDir dir;
  // A directory that does not exist counts as holding none and is not an error.
  EXPECT_FALSE(holds_hashed_certificates(dir / "missing"));
  // The temporary stream is closed at the end of the statement, so the file is there when the
  // directory is read. A bundle by itself does not make the directory a hashed one.
  std::ofstream(dir / "ca-bundle.crt") << "x";
  EXPECT_FALSE(holds_hashed_certificates(dir.path()));
  std::ofstream(dir / "5ad8a5d6.0") << "x";
  EXPECT_TRUE(holds_hashed_certificates(dir.path()));
}

TEST(HttpTrust, AServerRefusingTheSessionIsAFailedHandshakeNotABrokenAnswer) {
  // The server wants a client certificate, which these requests never present. Its alert
  // comes after the request has gone out.
  const auto& pki = test_pki_dir();
  // The third argument is the CA from which the server demands a client certificate.
  HttpsServer server(pki / "server.pem", pki / "server.key", pki / "ca.pem");
  server.serve("/x", "ok");
  set_test_trust_anchor(pki / "ca.pem");
  // Three rounds of both methods make six attempts, since the moment at which the alert arrives
  // relative to the request can differ from one to the next.
  for (int round = 0; round < 3; ++round) {
    for (const bool post : {false, true}) {
      try {
        if (post) {
          http_post(server.url("/x"), "{}", options_with());
        } else {
          http_get(server.url("/x"), options_with());
        }
        ADD_FAILURE() << "accepted";
      } catch (const HttpTransferError& error) {
        ADD_FAILURE() << "taken for a broken answer: " << error.what();
      } catch (const HttpError&) {
      }
    }
  }
  set_test_trust_anchor({});
  // Although the client had already sent its requests, the server must not have handled any of
  // them.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpsOnly, RefusesPlainUrlsAndRedirectsThatLeaveHttps) {
  TrustedHttpsServer server;
  server.serve("/final", "arrived");
  server.serve("/to-https", Reply::redirect(server.url("/final")));
  // The target is the same port under http, so the redirect differs from the accepted one in its
  // scheme.
  server.serve("/to-http",
               Reply::redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/final"));
  // Redirects are followed here so that the rule is tested on each step and not just on the first
  // URL.
  HttpOptions options = options_with();
  options.https_only = true;
  options.follow_redirects = true;

  try {
    http_get("http://127.0.0.1:" + std::to_string(server.port()) + "/final", options);
    ADD_FAILURE() << "plain http accepted";
  } catch (const HttpError& error) {
    // The text is checked because plain http to a TLS port would fail anyway; only the message
    // shows that the scheme was the reason.
    EXPECT_THAT(error.what(), HasSubstr("not https"));
  }
  EXPECT_EQ(http_get(server.url("/to-https"), options).body, "arrived");
  try {
    http_get(server.url("/to-http"), options);
    ADD_FAILURE() << "redirect to http followed";
  } catch (const HttpError& error) {
    // As above, an attempt to follow the redirect would fail as well, so the wording is what
    // proves it was refused.
    EXPECT_THAT(error.what(), HasSubstr("leaves https"));
  }
  EXPECT_EQ(server.requests_for("/final").size(), 1u);  // only through the https redirect

  // With following switched off, the redirect itself is the answer, and the caller sees its 302.
  options.follow_redirects = false;
  const auto unfollowed = http_get(server.url("/to-https"), options);
  EXPECT_EQ(unfollowed.status, 302);
}

TEST(HttpUrl, UnusableUrlsFailWithoutAnAnswer) {
  // An empty URL, one without a scheme, and two with schemes the client must not serve. The file
  // URL names something that normally exists, so it fails only if the scheme is refused.
  for (const char* url : {"", "localhost/x", "ftp://localhost/x", "file:///etc/passwd"}) {
    EXPECT_THROW(http_get(url, options_with()), HttpError) << url;
  }
}

TEST(HttpStreamed, HandsTheBodyOverInPiecesOfAtMost64KiB) {
  TrustedHttpsServer server;
  // 3,145,745 bytes: 48 full pieces of 64 KiB and 17 bytes over, so the end of the body does not
  // fall on a piece boundary.
  constexpr std::uint64_t size = 3 * 1024 * 1024 + 17;
  Reply reply;
  reply.generated_size = size;
  server.serve("/big", reply);
  std::string expected(size, '\0');
  // The same generator that feeds the server fills the expected text from offset 0, so a lost,
  // repeated or reordered piece shows up.
  HttpsServer::generated_bytes(0, expected.data(), expected.size());

  std::string received;
  size_t largest = 0;
  const auto response =
      http_get_streamed(server.url("/big"), options_with(), [&](std::string_view piece) {
        largest = std::max(largest, piece.size());
        received.append(piece);
      });
  EXPECT_EQ(response.status, 200);
  // The body went to the sink, so the response does not hold a second copy.
  EXPECT_TRUE(response.body.empty());
  EXPECT_LE(largest, 65536u);
  // Compared as a plain condition, so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(received == expected);
}

TEST(HttpStreamed, AnErrorAnswerNeverReachesTheSink) {
  TrustedHttpsServer server;
  // The error body is 200,000 bytes, more than three full pieces, so it is too large to stay
  // unseen merely by fitting into one. A caller that writes its pieces to a file thus never stores
  // an error page.
  server.serve("/gone", Reply::status_only(410, std::string(200000, 'e')));
  bool called = false;
  const auto response = http_get_streamed(server.url("/gone"), options_with(),
                                          [&](std::string_view) { called = true; });
  EXPECT_EQ(response.status, 410);
  EXPECT_FALSE(called);
}

TEST(HttpStreamed, AnExceptionFromTheSinkEndsTheTransferAndPropagates) {
  TrustedHttpsServer server;
  Reply reply;
  reply.generated_size = 8 * 1024 * 1024;
  server.serve("/big", reply);
  // A type the client cannot know. Expecting exactly this one shows that the exception comes
  // through as thrown and is not replaced by an HttpError.
  struct DiskFull : std::runtime_error {
    DiskFull() : std::runtime_error("disk full") {}
  };
  int calls = 0;
  EXPECT_THROW(http_get_streamed(server.url("/big"), options_with(),
                                 [&](std::string_view) {
                                   ++calls;
                                   throw DiskFull();
                                 }),
               DiskFull);
  // The 8 MiB body would make at least 128 pieces, so a single call means that nothing more is
  // delivered after the exception.
  EXPECT_EQ(calls, 1);
}

TEST(HttpFailures, NoConnectionAndABrokenAnswerAreToldApart) {
  TrustedHttpsServer server;
  server.serve("/x", "ok");
  Reply truncated;
  // The server announces 1 MiB but closes the connection after 100,000 bytes.
  truncated.generated_size = 1024 * 1024;
  truncated.drop_after = 100000;
  server.serve("/truncated", truncated);

  // Nobody listening.
  try {
    http_get("https://localhost:" + std::to_string(closed_port()) + "/x", options_with());
    ADD_FAILURE() << "no error";
  } catch (const HttpTransferError&) {
    ADD_FAILURE() << "refused connection taken for a broken answer";
  } catch (const HttpError&) {
  }

  // Handshake aborted by the server, once.
  server.fail_next_connections(1);
  // The server aborts just one connection, so the client must report that failure and not quietly
  // try again; a hidden retry would succeed and end in "no error".
  try {
    http_get(server.url("/x"), options_with());
    ADD_FAILURE() << "no error";
  } catch (const HttpTransferError&) {
    ADD_FAILURE() << "failed handshake taken for a broken answer";
  } catch (const HttpError&) {
  }
  // The same server and URL work on the next call, so a failed handshake leaves nothing behind
  // that spoils later requests.
  EXPECT_EQ(http_get(server.url("/x"), options_with()).body, "ok");

  // The answer began and broke off.
  std::uint64_t received = 0;
  EXPECT_THROW(http_get_streamed(server.url("/truncated"), options_with(),
                                 [&](std::string_view piece) { received += piece.size(); }),
               HttpTransferError);
  // All the bytes that arrived before the break were handed over before the exception was thrown.
  // A caller therefore holds a partial body after this error and must not take it for a complete
  // one.
  EXPECT_EQ(received, 100000u);
}

TEST(HttpTimeouts, BoundEachWaitNotTheWholeTransfer) {
  TrustedHttpsServer server;
  Reply slow = Reply::text(std::string(12, 's'));
  slow.drip_interval = std::chrono::milliseconds(250);  // 3 s in all, never a 2 s silence
  server.serve("/slow", slow);
  Reply stalled;
  // 1,000 bytes arrive out of an announced 1 MiB, and then the connection stays open in silence.
  stalled.generated_size = 1024 * 1024;
  stalled.stall_after = 1000;
  server.serve("/stalled", stalled);

  HttpOptions options = options_with();
  // Twelve bytes at 250 ms each take about 3 s, longer than this limit, so the slow answer
  // succeeds only if the limit starts afresh with each wait.
  options.wait_timeout = std::chrono::seconds(2);
  std::string body;
  EXPECT_EQ(http_get_streamed(server.url("/slow"), options,
                              [&](std::string_view piece) { body.append(piece); })
                .status,
            200);
  EXPECT_EQ(body, std::string(12, 's'));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http_get_streamed(server.url("/stalled"), options, [](std::string_view) {}),
               HttpTransferError);
  // A wide margin over the 2 s limit; it shows that the wait ends without making the test depend
  // on a fast machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(HttpLimits, AStopRequestABodyLimitAndAWholeTransferBoundEndTheRequestEarly) {
  TrustedHttpsServer server;
  Reply stalled;
  stalled.generated_size = 1024 * 1024;
  stalled.stall_after = 1000;
  server.serve("/stalled", stalled);
  Reply dripping = Reply::text(std::string(40, 'd'));
  dripping.drip_interval = std::chrono::milliseconds(250);  // 10 s in all, never silent for long
  server.serve("/dripping", dripping);
  server.serve("/big", std::string(5000, 'b'));

  // A stop asked for while the answer stalls ends the request within about a second.
  HttpOptions options = options_with();
  // Far longer than the test allows, so the stop request must be what ends the stalled transfer,
  // not the wait limit.
  options.wait_timeout = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  // Answers no for the first 300 ms, so the request is under way when the stop comes. The 2,500 ms
  // below allow for that delay and for the time until the client asks again.
  options.should_stop = [&] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
  };
  EXPECT_THROW(http_get_streamed(server.url("/stalled"), options, [](std::string_view) {}),
               HttpCancelledError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  // A body read whole is refused once it passes its limit; one within it is read.
  HttpOptions limited = options_with();
  // Below the 5,000 bytes of the body, which is refused with an error of its own and not returned
  // cut short.
  limited.max_body_bytes = 4096;
  EXPECT_THROW(http_get(server.url("/big"), limited), HttpBodyTooLargeError);
  // The limit is inclusive: a body of exactly 5,000 bytes passes.
  limited.max_body_bytes = 5000;
  EXPECT_EQ(http_get(server.url("/big"), limited).body.size(), 5000u);

  // A transfer that keeps sending, but too slowly for its whole bound.
  HttpOptions bounded = options_with();
  // The gaps of 250 ms never come near the 15-second wait limit, so only this bound can end the
  // transfer. Finishing in under 6 s shows that it did not run its full 10 s.
  bounded.total_timeout = std::chrono::seconds(2);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_THROW(http_get(server.url("/dripping"), bounded), HttpError);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(6));
}

// The proxy tests below clear every proxy variable and then set some of them again, so the
// scoped environment must put back the value from before its first setting of a name.
TEST(ScopedEnvironment, ANameSetTwiceGetsBackTheValueItHadBefore) {
  // The process id in the name keeps the test away from variables that are really in use and from
  // other runs at the same time.
  const std::string name = "QUORVIN_TEST_SCOPED_" + std::to_string(::getpid());
  struct Case {
    const char* label;
    // An empty optional means that the variable does not exist, which is different from existing
    // with an empty value.
    std::optional<std::string> before;
  };
  for (const Case& c : {Case{"unset before", std::nullopt}, Case{"set before", "original"}}) {
    SCOPED_TRACE(c.label);
    c.before ? ::setenv(name.c_str(), c.before->c_str(), 1) : ::unsetenv(name.c_str());
    {
      // If the value were saved again at the second setting, the end of the scope would bring back
      // "" and not the original.
      ScopedEnvironment scoped({{name, ""}, {name, "second"}});
      ASSERT_NE(std::getenv(name.c_str()), nullptr);
      EXPECT_STREQ(std::getenv(name.c_str()), "second");
    }
    const char* after = std::getenv(name.c_str());
    // A null pointer stands for an unset variable and must be told apart before a string is made
    // from it.
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, c.before);
    ::unsetenv(name.c_str());
  }
}

TEST(HttpProxy, HttpsGoesThroughTheConnectProxyOfTheEnvironmentUnlessNoProxyNamesTheHost) {
  TrustedHttpsServer server;
  server.serve("/m.json", "{}");
  // The first line the proxy receives for a tunnel. It names the target by host and port, and the
  // TLS session then runs through the tunnel.
  const std::string tunnel = "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1";
  struct Case {
    const char* name;
    // The port is not known until the proxy starts inside the loop, so the table holds a
    // placeholder that is replaced there.
    std::vector<std::pair<std::string, std::string>> environment;  // PROXY: the proxy's URL
    bool tunnelled;
  };
  for (const Case& c : {
           Case{"HTTPS_PROXY", {{"HTTPS_PROXY", "PROXY"}}, true},
           Case{"https_proxy", {{"https_proxy", "PROXY"}}, true},
           Case{"NO_PROXY names another host",
                {{"HTTPS_PROXY", "PROXY"}, {"NO_PROXY", "example.test"}},
                true},
           Case{"NO_PROXY names the host",
                {{"HTTPS_PROXY", "PROXY"}, {"NO_PROXY", "example.test,localhost"}},
                false},
           Case{"no_proxy *", {{"https_proxy", "PROXY"}, {"no_proxy", "*"}}, false},
           Case{"no proxy set", {}, false},
       }) {
    SCOPED_TRACE(c.name);
    // A new proxy for each case, so its list of requests holds nothing from the case before.
    TcpProxy proxy = TcpProxy::connect_proxy();
    // Empty counts as unset: whatever proxy the machine itself has set is out of the way.
    std::vector<std::pair<std::string, std::string>> environment;
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      environment.emplace_back(name, "");
    }
    // Added after the empty values, so a name that the case sets takes effect.
    for (const auto& [name, value] : c.environment) {
      environment.emplace_back(
          name, value == "PROXY" ? "http://127.0.0.1:" + std::to_string(proxy.port()) : value);
    }
    // The server is shared by all the cases, so the count is compared with its value just before
    // the request.
    const std::size_t before = server.requests_for("/m.json").size();
    {
      ScopedEnvironment scoped(environment);
      const auto response = http_get(server.url("/m.json"), options_with());
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "{}");
    }
    // The server gets the request by either route; only the proxy's own list tells which one was
    // taken.
    EXPECT_EQ(server.requests_for("/m.json").size(), before + 1);
    EXPECT_EQ(proxy.requests(),
              c.tunnelled ? std::vector<std::string>{tunnel} : std::vector<std::string>{});
  }
}

TEST(HttpProxy, AProxyChangesNeitherTheServerCheckNorTheFailures) {
  const auto& pki = test_pki_dir();
  // A server whose certificate names another host is refused through the tunnel as well.
  HttpsServer wrong_host(pki / "wronghost.pem", pki / "wronghost.key");
  wrong_host.serve("/m.json", "{}");
  TcpProxy proxy = TcpProxy::connect_proxy();
  ScopedEnvironment scoped({{"https_proxy", ""},
                            {"NO_PROXY", ""},
                            {"no_proxy", ""},
                            {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  set_test_trust_anchor(pki / "ca.pem");
  EXPECT_THROW(http_get(wrong_host.url("/m.json"), options_with()), HttpError);
  set_test_trust_anchor({});
  // The tunnel was opened, and the certificate was rejected inside it before any request was sent.
  // The proxy is therefore not trusted to vouch for the server.
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(wrong_host.requests().empty());

  // A proxy that refuses the tunnel is a failure to reach the server, not a broken answer.
  try {
    // The name example.test is reserved and does not resolve, so the request reaches the proxy
    // only if the client passes the name on without looking it up.
    http_get("https://example.test:443/m.json", options_with());
    ADD_FAILURE() << "no error";
  } catch (const HttpTransferError&) {
    ADD_FAILURE() << "refused tunnel taken for a broken answer";
  } catch (const HttpError& error) {
    // The message must point to the tunnel, so a user looks at the proxy and not at the server.
    EXPECT_THAT(error.what(), HasSubstr("CONNECT"));
  }
  EXPECT_EQ(proxy.requests().back(), "CONNECT example.test:443 HTTP/1.1");
}

TEST(HttpProxy, TheConfiguredProxyUrlTakesBothKindsWithTheirCredentials) {
  TrustedHttpsServer server;
  server.serve("/m.json", "{}");
  const std::string target = "localhost:" + std::to_string(server.port());
  // The environment names a proxy on port 1, which would make every request fail if the configured
  // URL did not take precedence.
  ScopedEnvironment scoped({{"https_proxy", ""},
                            {"HTTPS_PROXY", "http://127.0.0.1:1"},  // never taken
                            {"no_proxy", ""},
                            {"NO_PROXY", ""}});
  for (const bool socks5 : {false, true}) {
    SCOPED_TRACE(socks5 ? "socks5" : "http");
    test_support::ProxyRules rules;
    rules.socks5 = socks5;
    rules.username = "agent";
    // The colon in the password is deliberate: in the URL it must be written %3A, or it could be
    // confused with the colon between name and password. The proxy expects the decoded form, so
    // "s3cret%3Ax" has to arrive as "s3cret:x".
    rules.password = "s3cret:x";
    TcpProxy proxy(rules);
    const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());
    const std::string scheme = socks5 ? "socks5://" : "http://";
    set_configured_proxy_url(scheme + "agent:s3cret%3Ax" + at);
    EXPECT_EQ(http_get(server.url("/m.json"), options_with()).body, "{}");
    EXPECT_EQ(proxy.requests().back(),
              socks5 ? "SOCKS5 CONNECT " + target : "CONNECT " + target + " HTTP/1.1");
    // Wrong credentials: refused by the proxy, nothing reaches the server.
    set_configured_proxy_url(scheme + "agent:wrong" + at);
    // Counted before the refused attempt, as the server has already answered the good request of
    // this round and of any earlier one.
    const std::size_t served = server.requests_for("/m.json").size();
    EXPECT_THROW(http_get(server.url("/m.json"), options_with()), HttpError);
    EXPECT_EQ(server.requests_for("/m.json").size(), served);
    // Cleared in each round, because the proxy it names ends with the loop body and later tests
    // would still be sent to it.
    set_configured_proxy_url("");
  }
}

}  // namespace
}  // namespace quorvin
