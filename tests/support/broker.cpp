/*
 * Runs a real mosquitto process and a libmosquitto client against it, so tests can exercise MQTT
 * over TLS with client certificates. The broker's configuration and log live in its own temporary
 * folder, and its log is the source for finding out that it listens or has answered a
 * subscription. The client's network thread calls static handlers, which record results under one
 * mutex and wake the threads waiting on one condition variable. A PKI comes first, then a started
 * broker, then peers, since a peer connects while it is being constructed.
 */
#include "support/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quorvin/config/config.hpp"
#include "support/process.hpp"

namespace quorvin::test_support {

namespace {

// The static's initialiser runs once even when several threads make peers at the same time.
// SIGPIPE is ignored for the whole process, so writing to a connection that a stopped broker has
// closed gives an error instead of killing the test program.
void mosquitto_init_once() {
  static const bool done = [] {
    mosquitto_lib_init();
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// The broker's dynamic-security plugin, in the library folder of the host's architecture.
std::filesystem::path dynamic_security_plugin() {
  // Looks exactly one level down, as in /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so.
  // Entries that are plain files simply have no such path below them.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
    const auto candidate = entry.path() / "mosquitto_dynamic_security.so";
    if (std::filesystem::exists(candidate)) return candidate;
  }
  throw std::runtime_error("the broker's dynamic-security plugin is not installed");
}

}  // namespace

TestPki::TestPki(const std::string& client_cn) {
  const auto result =
      run_process({QUORVIN_TEST_SCRIPTS "/make-pki", dir_.path().string(), client_cn});
  if (result.status != 0) throw std::runtime_error("make-pki failed: " + result.err);
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 makes the kernel choose a free port, and getsockname then reads back which one it was,
  // in network byte order.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------------------------

Broker::Broker(const TestPki& pki, BrokerOptions options, bool start_now)
    : conf_(dir_ / "mosquitto.conf"), log_file_(dir_ / "broker.log"), port_(free_loopback_port()) {
  // With `refuse_clients`, anonymous access is off and no passwords are configured, so a client
  // with a good certificate completes the TLS handshake and is then turned away in the CONNACK.
  // The port is written once and never changes, which is what lets a restarted broker be reached
  // by the same clients.
  std::ostringstream conf;
  conf << "per_listener_settings false\n"
       << "persistence false\n"
       << "log_dest stderr\n"
       << "log_type all\n"
       << "connection_messages true\n"
       // Stay root when run as root: the PKI lives in a private temporary folder.
       << "user root\n"
       << "allow_anonymous " << (options.refuse_clients ? "false" : "true") << "\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << "cafile " << (pki / options.client_ca).string() << "\n"
       << "certfile " << (pki / options.server_cert).string() << "\n"
       << "keyfile " << (pki / options.server_key).string() << "\n"
       << "require_certificate true\n"
       << "set_tcp_nodelay true\n";
  // The line is left out for 1000 because that is already the broker's default.
  if (options.max_queued_messages != 1000) {
    conf << "max_queued_messages " << options.max_queued_messages << "\n";
  }
  // The plugin is searched for only here, so a host without it fails only the tests that deny
  // subscriptions. The JSON names no clients or roles, which leaves the defaults to decide:
  // publishing and receiving are allowed, subscribing is not.
  if (options.deny_subscriptions) {
    spit(dir_ / "dynamic-security.json",
         R"({"defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true, )"
         R"("subscribe": false, "unsubscribe": true}, "clients": [], "groups": [], "roles": []})");
    conf << "plugin " << dynamic_security_plugin().string() << "\n"
         << "plugin_opt_config_file " << (dir_ / "dynamic-security.json").string() << "\n";
  }
  spit(conf_, conf.str());
  if (start_now) start();
}

Broker::~Broker() { stop(); }

void Broker::start() {
  if (running()) return;
  // Strings and argument array are built before the fork. The test program may have other threads,
  // and a child forked from such a process should make only simple system calls until it runs the
  // new program.
  const std::string program = "mosquitto";
  const std::string flag = "-c";
  const std::string conf = conf_.string();
  const std::string log_path = log_file_.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(flag.c_str()),
                  const_cast<char*>(conf.c_str()), nullptr};
  // The log is appended to across runs, so lines of earlier runs are still there. After one
  // earlier run the count is 1, and only a second line shows that this run is up.
  const int runs_before = log_count(" running");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Never outlive the test program.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died between
    // fork and prctl, the parent id has already changed, and the child ends itself here.
    if (::getppid() != parent) ::_exit(127);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Also catches a program that could not be executed, since the child then exits with 127. The
    // call has reaped the process, so its PID is forgotten before throwing and stop() can't signal
    // another process that gets the same number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mosquitto exited at start:\n" + log());
    }
    // The broker says it is running once its listener is open.
    if (log_count(" running") > runs_before) return;
    std::this_thread::sleep_for(20ms);
  }
  // The constructor may be the caller, and no destructor runs after a constructor throws, so the
  // process has to be ended here.
  stop();
  throw std::runtime_error("mosquitto did not start listening:\n" + log());
}

void Broker::signal(int signum) {
  if (pid_ > 0) ::kill(pid_, signum);
}

void Broker::stop(int signum) {
  if (pid_ <= 0) return;
  ::kill(pid_, signum);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // Zero means that the child is still alive. A broker halted with SIGSTOP does not act on
  // SIGTERM, so it stays in this loop until the deadline, when SIGKILL ends it even in that state.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Marks the broker as not running, which makes a second stop() do nothing and lets start()
  // launch it again.
  pid_ = -1;
}

std::string Broker::log() const {
  try {
    return slurp(log_file_);
  } catch (const std::exception&) {
    // Before the first start there is no log file. Treating that as empty lets start() count zero
    // earlier runs.
    return {};
  }
}

int Broker::log_count(const std::string& fragment) const {
  std::istringstream lines(log());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // Counts lines, not occurrences: a line that holds the fragment twice adds one.
    if (line.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

// The count covers the whole log, including earlier runs. To wait for something that happened once
// before a restart and should happen again, pass 2. The log is checked before the clock, so a zero
// time-out still looks once.
bool Broker::wait_log(const std::string& fragment, int count,
                      std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log_count(fragment) >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool Broker::wait_subscribed(const std::string& client_id, int count,
                             std::chrono::milliseconds timeout) const {
  return wait_log("Sending SUBACK to " + client_id, count, timeout);
}

// ---------------------------------------------------------------------------------------------

MqttPeer::MqttPeer(const TestPki& pki, int port, const std::string& client_id,
                   const std::string& cert, const std::string& key, bool check_broker) {
  mosquitto_init_once();
  // The `true` asks for a clean session: the broker forgets the subscriptions when the connection
  // ends, which is why on_connect renews them. `this` is handed to each handler, so the object
  // must stay at its address for the client's whole life.
  client_ = mosquitto_new(client_id.c_str(), true, this);
  if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  // Retries after a constant second, without growing delays, so a peer returns soon after a broker
  // restart.
  mosquitto_reconnect_delay_set(client_, 1, 1, false);
  mosquitto_connect_callback_set(client_, &MqttPeer::on_connect);
  mosquitto_disconnect_callback_set(client_, &MqttPeer::on_disconnect);
  mosquitto_message_callback_set(client_, &MqttPeer::on_message);
  mosquitto_subscribe_callback_set(client_, &MqttPeer::on_subscribe);
  mosquitto_publish_callback_set(client_, &MqttPeer::on_publish);
  int rc = mosquitto_tls_set(client_, (pki / "ca.pem").c_str(), nullptr, (pki / cert).c_str(),
                             (pki / key).c_str(), nullptr);
  if (rc == MOSQ_ERR_SUCCESS && !check_broker) {
    // Two separate checks are switched off: the certificate chain here and the host name in the
    // next call. The peer still presents its own certificate.
    rc = mosquitto_tls_opts_set(client_, 0 /* no verification */, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client_, true);
  }
  // Success here doesn't yet mean acceptance. The broker's answer arrives on the network thread
  // started next, and the handlers are set before that so none of their events is missed.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_connect(client_, "localhost", port, 60);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(client_);
  if (rc != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client_);
    throw std::runtime_error(std::string("test peer cannot connect: ") + mosquitto_strerror(rc));
  }
  std::unique_lock lock(mutex_);
  // The result starts at -1 and becomes the CONNACK code, 0 for accepted. A refusal such as 5 ends
  // the wait at once instead of using up the ten seconds.
  if (!changed_.wait_for(lock, 10s, [&] { return connect_result_ >= 0; }) || connect_result_ != 0) {
    // Stopping the loop joins the network thread, whose handlers take this mutex. Holding it here
    // could leave both threads waiting for each other.
    lock.unlock();
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
    throw std::runtime_error("test peer was not accepted by the broker");
  }
}

MqttPeer::~MqttPeer() {
  // The order matters: the disconnect lets the network thread finish, loop_stop without force
  // waits for that, and only then may the client be freed.
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void MqttPeer::on_connect(mosquitto* client, void* self_ptr, int rc) {
  auto* self = static_cast<MqttPeer*>(self_ptr);
  std::vector<std::string> topics;
  {
    std::lock_guard lock(self->mutex_);
    self->connect_result_ = rc;
    self->connected_ = rc == 0;
    // Copied so that the mutex is free while the library is called below.
    topics = self->topics_;
  }
  self->changed_.notify_all();
  if (rc != 0) return;
  for (const auto& topic : topics) mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
}

void MqttPeer::on_disconnect(mosquitto*, void* self_ptr, int) {
  auto* self = static_cast<MqttPeer*>(self_ptr);
  std::lock_guard lock(self->mutex_);
  self->connected_ = false;
  self->changed_.notify_all();
}

void MqttPeer::on_message(mosquitto*, void* self_ptr, const mosquitto_message* message) {
  auto* self = static_cast<MqttPeer*>(self_ptr);
  MqttMessage received;
  received.topic = message->topic;
  // An empty payload may come with a null pointer, so it is not read and the string stays empty.
  // The library frees the message after the handler returns, hence the copies.
  if (message->payloadlen > 0) {
    received.payload.assign(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
  }
  received.retain = message->retain;
  {
    std::lock_guard lock(self->mutex_);
    self->messages_.push_back(std::move(received));
  }
  self->changed_.notify_all();
}

void MqttPeer::on_subscribe(mosquitto*, void* self_ptr, int mid, int, const int*) {
  auto* self = static_cast<MqttPeer*>(self_ptr);
  std::lock_guard lock(self->mutex_);
  self->acknowledged_.push_back(mid);
  self->changed_.notify_all();
}

void MqttPeer::on_publish(mosquitto*, void* self_ptr, int mid) {
  // Both kinds of acknowledgement go into one list. The message ids of subscriptions and publishes
  // come from the same counter of the client, so the waiting side needs only the id.
  on_subscribe(nullptr, self_ptr, mid, 0, nullptr);
}

void MqttPeer::subscribe(const std::string& topic) {
  {
    // Remembered before the request is sent, so that a reconnection in between subscribes to it as
    // well. The topic stays on the list even if this call then throws.
    std::lock_guard lock(mutex_);
    topics_.push_back(topic);
  }
  int mid = 0;
  std::unique_lock lock(mutex_);
  const int rc = mosquitto_subscribe(client_, &mid, topic.c_str(), 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("subscribe failed: ") + mosquitto_strerror(rc));
  }
  // The id stays in the list once recorded, so the wait succeeds whether the acknowledgement came
  // before or during it. An acknowledgement only says that the broker answered; the granted QoS is
  // not looked at.
  if (!changed_.wait_for(lock, 10s, [&] {
        return std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
      })) {
    throw std::runtime_error("no SUBACK for " + topic);
  }
}

void MqttPeer::subscribe_device(const std::string& device_id) {
  subscribe("orlimo/quorvin/" + device_id + "/#");
}

void MqttPeer::publish(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  std::unique_lock lock(mutex_);
  const int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("publish failed: ") + mosquitto_strerror(rc));
  }
  if (!changed_.wait_for(lock, 10s, [&] {
        return std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
      })) {
    throw std::runtime_error("no PUBACK for " + topic);
  }
}

void MqttPeer::send_command(const std::string& device_id, const std::string& payload, bool retain) {
  publish("orlimo/quorvin/" + device_id + "/commands", payload, retain);
}

bool MqttPeer::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return connected_; })) return false;
  // Let the renewed subscriptions reach the broker: a round trip through it settles them.
  lock.unlock();
  try {
    publish("quorvin-test/peer-sync", "sync");
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::vector<MqttMessage> MqttPeer::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<MqttMessage> MqttPeer::messages_on(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  std::vector<MqttMessage> found;
  for (const auto& message : messages_) {
    if (message.topic == topic) found.push_back(message);
  }
  return found;
}

std::optional<std::vector<MqttMessage>> MqttPeer::wait_for(
    const std::string& topic, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::vector<MqttMessage> found;
  const bool ok = changed_.wait_for(lock, timeout, [&] {
    // The predicate runs again at each wake-up, so the matches are gathered afresh; otherwise
    // earlier ones would be counted twice.
    found.clear();
    for (const auto& message : messages_) {
      if (message.topic == topic) found.push_back(message);
    }
    return found.size() >= count;
  });
  if (!ok) return std::nullopt;
  // More may have arrived than were asked for: with three on the topic and a count of 2, the first
  // two are returned. Nothing is removed from the record, so a later wait sees the same messages
  // again unless clear() is called.
  found.resize(count);
  return found;
}

void MqttPeer::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

void use_broker(QuorvinConfig& config, const Broker& broker, const TestPki& pki) {
  // Only the record in memory is changed. As the broker keeps its port, the settings stay valid
  // when it is stopped and started again.
  config.mqtt_endpoint = "localhost";
  config.mqtt_port = broker.port();
  config.mqtt_cert_path = (pki / "client.pem").string();
  config.mqtt_key_path = (pki / "client.key").string();
  config.mqtt_ca_path = (pki / "ca.pem").string();
}

}  // namespace quorvin::test_support
