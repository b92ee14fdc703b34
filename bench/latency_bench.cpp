// Command round trips through an MQTT broker over mutual TLS, in two roles (run through
// bench/latency.sh, inside a network namespace of its own):
//
//   latency_bench echo HOST PORT CA CERT KEY DEVICE_ID
//     The floor: a minimal responder that republishes every message on the device's commands
//     topic, unchanged, on its pong topic (QoS 1, TCP no-delay), until SIGTERM or SIGINT.
//
//   latency_bench request HOST PORT CA CERT KEY DEVICE_ID SEQUENTIAL BURST
//     Sends PING commands ({"type": "PING", "request_id": N}) to DEVICE_ID and waits for the
//     PONG carrying the same request_id: first SEQUENTIAL round trips one at a time, then a
//     burst of BURST commands sent back to back. Prints
//       "p50_us=A p90_us=B p99_us=C mean_us=D burst=N burst_seconds=S burst_per_s=R".
//
// Both use one thread: the requester publishes outside the library's callbacks, so a command
// leaves at once instead of waking a network thread.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Written by the signal handler and polled by both roles' loops. volatile sig_atomic_t is the kind
// of object a handler may write while the interrupted code reads it.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }

// The member order matters: main fills this aggregate by position from the command line, so a
// reordered member would take another argument's value.
struct Settings {
  std::string host;
  int port = 0;
  std::string ca, cert, key, device;
};

// The request_id in a message, or -1.
long long request_id_of(std::string_view text) {
  // A plain text scan rather than a JSON parse: the quoted name must be followed directly by its
  // colon, and only spaces are skipped after it. For "request_id": 17} the digits give 1, then 17,
  // and the brace ends the loop.
  constexpr std::string_view name = "\"request_id\":";
  const auto at = text.find(name);
  if (at == std::string_view::npos) return -1;
  std::size_t i = at + name.size();
  while (i < text.size() && text[i] == ' ') ++i;
  long long value = 0;
  // Tells a real id of 0 from a value with no digits at all; a minus sign or a quoted number
  // therefore gives -1.
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    any = true;
    ++i;
  }
  return any ? value : -1;
}

// Exits with status 1 on the spot, without disconnecting or freeing the client. Being noreturn, it
// lets callers carry on as if rc were a success.
[[noreturn]] void die(const char* what, int rc) {
  std::fprintf(stderr, "latency_bench: %s: %s\n", what, mosquitto_strerror(rc));
  std::exit(1);
}

// The user pointer reaches every callback, so the object behind it must outlive the client; both
// roles keep it on their own stack until after mosquitto_destroy. The broker's answer to the
// connection is handled only in mosquitto_loop, so callers can still install callbacks once this
// returns.
mosquitto* connect(const Settings& settings, const std::string& client_id, void* user) {
  mosquitto* client = mosquitto_new(client_id.c_str(), true, user);
  if (client == nullptr) die("mosquitto_new", MOSQ_ERR_NOMEM);
  // Set before connecting, so the socket has it from the start. Otherwise Nagle's algorithm could
  // hold back small packets and lengthen the measured times.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  int rc = mosquitto_tls_set(client, settings.ca.c_str(), nullptr, settings.cert.c_str(),
                             settings.key.c_str(), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) die("TLS settings", rc);
  rc = mosquitto_connect(client, settings.host.c_str(), settings.port, 60);
  if (rc != MOSQ_ERR_SUCCESS) die("connect", rc);
  return client;
}

std::string topic(const Settings& settings, const char* leaf) {
  return "orlimo/quorvin/" + settings.device + "/" + leaf;
}

// ---- echo

struct Echo {
  std::string commands_topic;
  std::string pong_topic;
};

int run_echo(const Settings& settings) {
  Echo echo{topic(settings, "commands"), topic(settings, "pong")};
  mosquitto* client = connect(settings, "bench-echo-" + settings.device, &echo);
  // Subscribing waits for the broker to accept the connection. The lambdas capture nothing because
  // the C library takes plain function pointers; their state comes through user.
  mosquitto_connect_callback_set(client, [](mosquitto* c, void* user, int rc) {
    if (rc != 0) return;
    mosquitto_subscribe(c, nullptr, static_cast<Echo*>(user)->commands_topic.c_str(), 1);
  });
  mosquitto_message_callback_set(client, [](mosquitto* c, void* user, const mosquitto_message* m) {
    const auto* self = static_cast<Echo*>(user);
    // The payload is passed on by length, not as a C string, so the request_id comes back byte for
    // byte as it was sent.
    mosquitto_publish(c, nullptr, self->pong_topic.c_str(), m->payloadlen, m->payload, 1, false);
  });
  while (!g_stop) {
    // The 200 ms timeout bounds how long an idle responder waits before it looks at g_stop again.
    // An error that comes together with a stop request counts as a normal end.
    const int rc = mosquitto_loop(client, 200, 1);
    if (rc != MOSQ_ERR_SUCCESS && !g_stop) die("echo loop", rc);
  }
  mosquitto_disconnect(client);
  mosquitto_destroy(client);
  return 0;
}

// ---- request

struct Requester {
  // Set when the broker acknowledges the subscription. The first PING waits for it, since a PONG
  // published earlier would not be delivered here.
  bool subscribed = false;
  long long last_id = -1;           // the latest reply's request_id
  std::vector<unsigned char> seen;  // burst replies seen, by request_id - burst_base
  // While this is -1, the message callback keeps no burst counts, so start-up, warm-up and
  // sequential replies stay out of them.
  long long burst_base = -1;
  std::size_t burst_seen = 0;
  // When the newest distinct burst reply came in; after a complete burst it marks the end of the
  // measured time.
  Clock::time_point last_reply;
};

// Drives the network until done() holds; with no network thread, replies are handled only inside
// these calls. The condition is tested before the deadline, so a reply that is already in counts
// even if time has run out. Returns false on a timeout or a stop request, while a library error
// ends the process.
bool loop_until(mosquitto* client, Clock::time_point deadline, auto done) {
  while (!done()) {
    if (g_stop || Clock::now() > deadline) return false;
    const int rc = mosquitto_loop(client, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS) die("request loop", rc);
  }
  return true;
}

void send_ping(mosquitto* client, const std::string& commands, long long id) {
  const std::string text = "{\"type\": \"PING\", \"request_id\": " + std::to_string(id) + "}";
  const int rc = mosquitto_publish(client, nullptr, commands.c_str(), static_cast<int>(text.size()),
                                   text.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS) die("publish", rc);
}

// Expects ascending values and picks index p * n, rounded down. With 5 samples and p = 0.90 that
// is 4.5, so index 4, the largest. The cap keeps p = 1 from pointing past the end.
double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t index =
      std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return sorted[index];
}

int run_request(const Settings& settings, long long sequential, long long burst) {
  Requester state;
  mosquitto* client = connect(settings, "bench-request-" + settings.device, &state);
  const std::string commands = topic(settings, "commands");
  const std::string pongs = topic(settings, "pong");
  mosquitto_subscribe_callback_set(client, [](mosquitto*, void* user, int, int, const int*) {
    static_cast<Requester*>(user)->subscribed = true;
  });
  mosquitto_message_callback_set(client, [](mosquitto*, void* user, const mosquitto_message* m) {
    auto* self = static_cast<Requester*>(user);
    const long long id = request_id_of(std::string_view(static_cast<const char*>(m->payload),
                                                        static_cast<std::size_t>(m->payloadlen)));
    if (id < 0) return;
    self->last_id = id;
    // Accepts only ids of this burst: with a base of 1052 and 1000 commands, 1052 to 2051. A late
    // reply to an earlier PING falls below the base.
    if (self->burst_base >= 0 && id >= self->burst_base &&
        id - self->burst_base < static_cast<long long>(self->seen.size())) {
      auto& mark = self->seen[static_cast<std::size_t>(id - self->burst_base)];
      // QoS 1 may deliver a message more than once. Counting each id once keeps a duplicate from
      // standing in for a missing reply and ending the burst early.
      if (!mark) {
        mark = 1;
        ++self->burst_seen;
        self->last_reply = Clock::now();
      }
    }
  });
  int rc = mosquitto_subscribe(client, nullptr, pongs.c_str(), 1);
  if (rc != MOSQ_ERR_SUCCESS) die("subscribe", rc);
  if (!loop_until(client, Clock::now() + std::chrono::seconds(10),
                  [&] { return state.subscribed; })) {
    std::fprintf(stderr, "latency_bench: no subscription acknowledgement\n");
    return 1;
  }

  // Until the responder answers (it may still be connecting or subscribing).
  long long next_id = 1;
  const auto ready_by = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    const long long id = next_id++;
    send_ping(client, commands, id);
    // Each attempt has a new id and up to 500 ms, cut short at the overall limit. If PING 1 times
    // out and its PONG arrives during attempt 2, 1 >= 2 fails and the wait goes on for PONG 2.
    if (loop_until(client, std::min(ready_by, Clock::now() + std::chrono::milliseconds(500)),
                   [&] { return state.last_id >= id; })) {
      break;
    }
    if (Clock::now() > ready_by) {
      std::fprintf(stderr, "latency_bench: no PONG from %s\n", settings.device.c_str());
      return 1;
    }
  }
  // Warm-up, not counted.
  for (int i = 0; i < 50; ++i) {
    const long long id = next_id++;
    send_ping(client, commands, id);
    if (!loop_until(client, Clock::now() + std::chrono::seconds(10),
                    [&] { return state.last_id >= id; })) {
      std::fprintf(stderr, "latency_bench: warm-up PONG %lld missing\n", id);
      return 1;
    }
  }

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(sequential));
  for (long long i = 0; i < sequential; ++i) {
    const long long id = next_id++;
    // Taken before the message is built and published, so a sample covers the sending work, both
    // trips through the broker and the handling of the reply.
    const auto sent = Clock::now();
    send_ping(client, commands, id);
    if (!loop_until(client, sent + std::chrono::seconds(10), [&] { return state.last_id >= id; })) {
      std::fprintf(stderr, "latency_bench: PONG %lld missing\n", id);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (const double value : micros) sum += value;

  // The base and the marks must be in place before the first burst PING, because replies are
  // already handled between the sends below.
  state.burst_base = next_id;
  state.seen.assign(static_cast<std::size_t>(burst), 0);
  const auto burst_start = Clock::now();
  for (long long i = 0; i < burst; ++i) {
    send_ping(client, commands, next_id++);
    // A zero timeout takes in waiting replies and acknowledgements without pausing between the
    // sends.
    rc = mosquitto_loop(client, 0, 1);
    if (rc != MOSQ_ERR_SUCCESS) die("burst loop", rc);
  }
  const bool complete = loop_until(client, Clock::now() + std::chrono::seconds(120), [&] {
    return state.burst_seen == static_cast<std::size_t>(burst);
  });
  // Runs from just before the first send to the last distinct reply: 1000 replies in 0.5 s print
  // as 2000 per second. An empty burst is complete at once and reports 0 for both time and rate.
  const double burst_seconds =
      burst > 0 ? std::chrono::duration<double>(state.last_reply - burst_start).count() : 0;
  if (!complete) {
    std::fprintf(stderr, "latency_bench: %zu of %lld burst PONGs arrived\n", state.burst_seen,
                 burst);
    return 1;
  }
  std::printf(
      "p50_us=%.0f p90_us=%.0f p99_us=%.0f mean_us=%.0f burst=%lld burst_seconds=%.3f "
      "burst_per_s=%.0f\n",
      percentile(micros, 0.50), percentile(micros, 0.90), percentile(micros, 0.99),
      micros.empty() ? 0.0 : sum / static_cast<double>(micros.size()), burst, burst_seconds,
      burst_seconds > 0 ? static_cast<double>(burst) / burst_seconds : 0.0);
  mosquitto_disconnect(client);
  mosquitto_destroy(client);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  const std::string role = argc > 1 ? argv[1] : "";
  // argc includes the program name: that, the role and six arguments make 8, and the request
  // role's two counts make 10.
  const bool echo = role == "echo" && argc == 8;
  const bool request = role == "request" && argc == 10;
  if (!echo && !request) {
    std::fprintf(stderr,
                 "usage: latency_bench echo HOST PORT CA CERT KEY DEVICE_ID\n"
                 "       latency_bench request HOST PORT CA CERT KEY DEVICE_ID SEQUENTIAL BURST\n");
    return 2;
  }
  // The library must be initialised before any other mosquitto call, and cleaned up only after the
  // role has destroyed its client.
  mosquitto_lib_init();
  Settings settings{argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6], argv[7]};
  const int status =
      echo ? run_echo(settings) : run_request(settings, std::atoll(argv[8]), std::atoll(argv[9]));
  mosquitto_lib_cleanup();
  return status;
}
