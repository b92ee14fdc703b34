// The MQTT session's look-up of the broker's name, on a thread of its own that nobody waits for.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvin/mqtt/session_impl.hpp"
#include "quorvin/os/net_socket.hpp"

namespace quorvin {

// A look-up of the broker's name on a thread of its own, which nobody waits for: a resolver
// that hangs keeps that thread, never the session. The thread holds the only reference besides
// the session's.
struct mqtt::NameLookup {
  std::mutex mutex;
  bool done = false;
  std::vector<std::string> addresses;
  std::string failure;
};

namespace {

// Starts the look-up of `host` with `resolver`, or with resolve_host when it is empty.
std::shared_ptr<mqtt::NameLookup> start_lookup(const std::string& host,
                                               const QuorvinMQTTClient::Resolver& resolver) {
  auto lookup = std::make_shared<mqtt::NameLookup>();
  std::thread([lookup, host, resolver] {
    std::vector<std::string> addresses;
    std::string failure;
    try {
      addresses = resolver ? resolver(host) : resolve_host(host);
      if (addresses.empty()) failure = "cannot resolve " + host + ": no address";
    } catch (const std::exception& error) {
      failure = error.what();
    }
    std::lock_guard hold(lookup->mutex);
    lookup->addresses = std::move(addresses);
    lookup->failure = std::move(failure);
    lookup->done = true;
  }).detach();
  return lookup;
}

}  // namespace

std::vector<std::string> QuorvinMQTTClient::Impl::look_up(std::string& failure) {
  // Through a proxy only the proxy's name is looked up here: the proxy resolves the broker's.
  const std::string& host = proxy ? proxy->host : settings.endpoint;
  if (!pending_lookup) pending_lookup = start_lookup(host, resolver);
  const auto give_up = std::chrono::steady_clock::now() + options.connect_timeout;
  for (;;) {
    {
      std::unique_lock hold(pending_lookup->mutex);
      if (pending_lookup->done) {
        failure = std::move(pending_lookup->failure);
        std::vector<std::string> addresses = std::move(pending_lookup->addresses);
        hold.unlock();
        pending_lookup.reset();
        return addresses;
      }
    }
    std::unique_lock hold(mutex);
    if (changed.wait_for(hold, ATTEMPT_POLL, [&] { return stopping; })) return {};
    if (std::chrono::steady_clock::now() >= give_up) {
      failure = "cannot resolve " + host + ": no answer within " +
                std::to_string(options.connect_timeout.count()) + " ms";
      return {};
    }
  }
}

}  // namespace quorvin
