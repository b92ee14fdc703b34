// The development platform as a process: enrolment over HTTPS, the broker's certificate
// checks and access list, the console program, the manifest host, and the start/stop script.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "devplatform/pki.hpp"
#include "devplatform/releases.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/update/signature.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using orlimo::devplatform::version_key;
using quorvin::Json;
using quorvin::test_support::run_process;
using quorvin::test_support::slurp;
using quorvin::test_support::spit;
using quorvin::test_support::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// Serves both as the key given to the server and as the default in Platform::enrol, so an
// enrolment carries the right key unless a test passes another. One test also searches a stored
// device record for this text, so it must not occur there by chance.
constexpr const char* kInstallKey = "test-install-key-4711";

// The port field stays zero from the initialiser, so bind lets the kernel choose an unused port
// and getsockname reads the choice back. The socket is closed before returning so that the program
// under test can bind the port itself. Nothing reserves the number, so two calls in a row may
// return the same one.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Waits up to `seconds` for `done`, checking every 50 ms.
bool eventually(const std::function<bool()>& done, double seconds = 20) {
  // The steady clock keeps the deadline right when the wall clock is changed. Fractions of a
  // second survive down to the millisecond: 0.25 becomes 250 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts. With `seconds` at 0 the loop is skipped and this is the single check made, which is
  // how Background::wait(0) works as a plain poll.
  return done();
}

// Running, and not merely a zombie waiting to be reaped.
bool process_alive(pid_t pid) {
  std::string stat;
  try {
    stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return false;
  }
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // spaces or closing parentheses, so the search runs from the end. In "57 (my) app) S 1" the last
  // parenthesis is at index 11 and the letter two places on, at 13, is S.
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// A program started in the background with its output in files; killed by PID if still
// running at the end.
class Background {
 public:
  // The program is started with execv, which does no PATH search, so argv[0] must be a path. A
  // failed execv ends the child with status 127, which wait() then returns like any other exit
  // status. Output files left from an earlier run are emptied.
  Background(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    // The output files exist before the program runs, so they can be read at once.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The pointer array is built before the fork because other threads may be running in this
    // process: a lock such a thread holds at the fork stays locked in the child, so the child must
    // not allocate memory. The pointers refer into argv's own strings.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(null_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    ::close(null_fd);
  }
  ~Background() {
    // Once status_ is set the child has been reaped and its PID may belong to another process, so
    // no signal is sent then. The waitpid after SIGKILL keeps a zombie from staying behind.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status once the program has ended, waiting up to `seconds`.
  std::optional<int> wait(double seconds) {
    // Polls with WNOHANG instead of blocking, so the time limit holds. The first successful
    // waitpid reaps the child and can't be repeated, so the result is stored and later calls
    // return it from status_. If time runs out the result is empty, which callers can tell apart
    // from exit status 0.
    eventually(
        [&] {
          int status = 0;
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            // A program ended by a signal is reported the way a shell does it: SIGKILL, signal 9,
            // gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return status_.has_value();
        },
        seconds);
    return status_;
  }
  // Sends the request and returns at once; call wait() afterwards to learn whether the program
  // ended.
  void terminate() {
    if (!status_) ::kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// When the transfer fails, `body` holds curl's error text instead of a response, and `status`
// stays 0 if no HTTP answer arrived. A test that expects a certain status therefore fails on a
// connection error too.
struct HttpResult {
  long status = 0;
  std::string body;
};

// curl may call this several times for one response, so the data is appended. Returning a number
// other than the bytes offered would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A plain HTTPS request that trusts only the given CA file.
HttpResult https(const std::string& url, const fs::path& ca,
                 const std::optional<std::string>& post_body = std::nullopt) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // Clearing the CA directory matters because curl may have a built-in default, and certificates
  // found there would be trusted beside the given file.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  if (post_body) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Setting the fields turns the request into a POST. curl keeps the pointer without copying the
    // text, so post_body must live until curl_easy_perform returns. The length is taken up to the
    // first zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) result.body = curl_easy_strerror(code);
  return result;
}

// An MQTT client with its own network thread, recording everything it receives.
class MqttClient {
 public:
  // Registers the callbacks before any connection exists, so that no event can be missed. They run
  // on mosquitto's network thread and get `this` as their user pointer, so the object must stay at
  // one address; each one takes the mutex, records what happened and wakes the waiting test
  // thread.
  MqttClient(const std::string& id, const std::string& ca, const std::string& cert,
             const std::string& key) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(id.c_str(), true, this);
    // Under MQTT 3.1.1 a publish acknowledgement carries no reason code, so publish() can't tell
    // whether the broker dropped a message for lack of permission. Tests must look at what the
    // other clients received.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Empty paths become null, which makes the client present no certificate at all. The result is
    // kept because a constructor can't return it; connect() checks it first.
    tls_rc_ = mosquitto_tls_set(mosq_, ca.c_str(), nullptr, cert.empty() ? nullptr : cert.c_str(),
                                key.empty() ? nullptr : key.c_str(), nullptr);
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      auto* client = static_cast<MqttClient*>(self);
      std::lock_guard hold(client->mutex_);
      client->connack_ = rc;
      client->changed_.notify_all();
    });
    // Also covers a connection that is closed before the broker has answered, so connect() needn't
    // sit out its full wait.
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int) {
      auto* client = static_cast<MqttClient*>(self);
      std::lock_guard hold(client->mutex_);
      client->lost_ = true;
      client->changed_.notify_all();
    });
    // Subscriptions and publications of one client draw their message ids from the same sequence,
    // so both kinds of acknowledgement can share one list. The granted QoS values are ignored: an
    // entry here says that the broker answered, not that it granted the filter.
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int mid, int, const int*) {
      auto* client = static_cast<MqttClient*>(self);
      std::lock_guard hold(client->mutex_);
      client->acknowledged_.push_back(mid);
      client->changed_.notify_all();
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
      auto* client = static_cast<MqttClient*>(self);
      std::lock_guard hold(client->mutex_);
      client->acknowledged_.push_back(mid);
      client->changed_.notify_all();
    });
    // The message belongs to the library and is freed after the callback, so topic and payload are
    // copied. The payload has no terminating zero, hence the explicit length.
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* client = static_cast<MqttClient*>(self);
      std::lock_guard hold(client->mutex_);
      client->received_.emplace_back(m->topic, std::string(static_cast<const char*>(m->payload),
                                                           static_cast<size_t>(m->payloadlen)));
      client->changed_.notify_all();
    });
  }
  // The order matters: the network thread has to be stopped before the handle is destroyed and
  // before the mutex and lists used by the callbacks go away.
  ~MqttClient() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }

  // True once the broker accepted the connection; false when it refused or the TLS
  // handshake failed within the wait.
  bool connect(int port) {
    if (tls_rc_ != MOSQ_ERR_SUCCESS) return false;
    // The host name is more than an address here: the library checks it against the broker's
    // certificate, so that certificate must be valid for "localhost".
    if (mosquitto_connect(mosq_, "localhost", port, 30) != MOSQ_ERR_SUCCESS) return false;
    mosquitto_loop_start(mosq_);
    // Success from mosquitto_connect doesn't yet mean that the broker accepted the client. With
    // TLS 1.3 the client may finish its handshake before the server has judged its certificate, so
    // the broker's own reply decides.
    std::unique_lock hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(10),
                      [&] { return connack_.has_value() || lost_; });
    // An empty connack_ compares unequal to 0, so a time-out or a lost connection gives false,
    // just like a refusal code.
    return connack_ == 0;
  }
  // Returns after the broker's acknowledgement, so a message published from then on can't be
  // missed because the subscription was still under way. On failure the ASSERT leaves just this
  // function: the failure is recorded and the calling test runs on.
  void subscribe(const std::string& filter) {
    int mid = 0;
    ASSERT_EQ(mosquitto_subscribe(mosq_, &mid, filter.c_str(), 1), MOSQ_ERR_SUCCESS);
    wait_ack(mid);
  }
  // Sent with QoS 1, so the callback fires on the broker's acknowledgement and not merely on
  // sending. The message isn't retained: a client that subscribes later won't get it, so tests
  // must subscribe first.
  void publish(const std::string& topic, const std::string& text) {
    int mid = 0;
    ASSERT_EQ(mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(text.size()),
                                text.data(), 1, false),
              MOSQ_ERR_SUCCESS);
    wait_ack(mid);
  }
  // The first received message on `topic`, waiting up to `seconds`.
  std::optional<std::string> message_on(const std::string& topic, double seconds = 20) {
    std::unique_lock hold(mutex_);
    std::optional<std::string> found;
    // The predicate is tested before the first wait, so a message that has already arrived is
    // found at once. Messages stay in the list, so asking doesn't use them up.
    changed_.wait_for(hold, std::chrono::milliseconds(static_cast<long>(seconds * 1000)), [&] {
      for (const auto& [t, payload] : received_) {
        if (t == topic) found = payload;
      }
      return found.has_value();
    });
    return found;
  }
  // Gives a copy in order of arrival, because the network thread may append to the list while the
  // caller walks through it.
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard hold(mutex_);
    return received_;
  }

 private:
  void wait_ack(int mid) {
    std::unique_lock hold(mutex_);
    // The acknowledgement may arrive before this function is entered. That is why the ids are kept
    // in a list and looked up: a notification alone would be lost in that case.
    const bool acknowledged = changed_.wait_for(hold, std::chrono::seconds(10), [&] {
      return std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
    });
    ASSERT_TRUE(acknowledged) << "no acknowledgement for message " << mid;
  }

  mosquitto* mosq_ = nullptr;
  int tls_rc_ = MOSQ_ERR_SUCCESS;
  // Guards connack_, lost_, acknowledged_ and received_, which the network thread writes and the
  // test thread reads. mosq_ and tls_rc_ are set in the constructor before that thread starts and
  // need no lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  // Empty until the broker answers the connection request; then 0 for accepted, or the code of the
  // refusal.
  std::optional<int> connack_;
  bool lost_ = false;
  std::vector<int> acknowledged_;
  std::vector<std::pair<std::string, std::string>> received_;
};

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Gives null if the text holds no readable certificate, and reads just the first one if there are
// several. The BIO reads straight from `pem` without copying it, so the string must outlive the
// BIO; the returned certificate no longer depends on it.
X509Ptr read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Whether `leaf_pem` verifies against `ca_pem` as its only trust anchor, for client use.
bool verifies_as_client(const std::string& leaf_pem, const std::string& ca_pem) {
  X509Ptr leaf = read_cert(leaf_pem), ca = read_cert(ca_pem);
  if (!leaf || !ca) return false;
  // A new store is empty and doesn't load the system's certificates, so the one added next is the
  // sole anchor. The store takes its own reference, so `ca` and the store can each be freed
  // without regard to the other.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // No intermediate certificates are passed in, so a leaf issued through one would fail; it has to
  // be signed by the CA directly. The purpose set next adds the check that the certificate may be
  // used by a TLS client, and verification covers the validity dates as well.
  X509_STORE_CTX_init(context, store, leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_CLIENT);
  const bool ok = X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return ok;
}

// Compares the public half of the key with the one in the certificate. Text that can't be read as
// either gives false, and EVP_PKEY_free accepts the null key left in that case.
bool key_matches(const std::string& cert_pem, const std::string& key_pem) {
  X509Ptr cert = read_cert(cert_pem);
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const bool ok = cert && key && X509_check_private_key(cert.get(), key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

// A running platform on free loopback ports in a temporary state folder.
class Platform {
 public:
  // Picks two different ports, starts the server and returns once it is ready, so a constructed
  // Platform can be used at once. If start-up fails the constructor throws; ~Platform doesn't run
  // then, but the members are destroyed, and process_ kills whatever is still running.
  Platform() : api_port_(free_port()), mqtt_port_(free_port()) {
    while (mqtt_port_ == api_port_) mqtt_port_ = free_port();
    process_.emplace(
        std::vector<std::string>{DEVPLATFORM_BINARY, "serve", "--state", state().string(),
                                 "--api-port", std::to_string(api_port_), "--mqtt-port",
                                 std::to_string(mqtt_port_), "--install-key", kInstallKey},
        dir_ / "serve.out", dir_ / "serve.log");
    // The platform counts as ready when run/platform.json appears. An early exit ends the wait
    // too, even with status 0, since the optional is tested for having a value; so a start that
    // fails at once is reported without using up the 30 seconds.
    const bool ready = eventually(
        [&] { return fs::exists(state() / "run" / "platform.json") || process_->wait(0); }, 30);
    if (!ready || !fs::exists(state() / "run" / "platform.json")) {
      throw std::runtime_error("the platform did not start: " + slurp(dir_ / "serve.log"));
    }
  }
  // Asks for an orderly stop first. If the server hasn't ended within 20 seconds, the destructor
  // of process_ kills it.
  ~Platform() {
    process_->terminate();
    process_->wait(20);
  }

  fs::path state() const { return dir_ / "state"; }
  fs::path ca() const { return state() / "ca" / "ca.pem"; }
  int mqtt_port() const { return mqtt_port_; }
  std::string base() const { return "https://localhost:" + std::to_string(api_port_); }
  Background& process() { return *process_; }
  const TempDir& dir() const { return dir_; }

  HttpResult enrol(const std::string& device_id, const std::string& key = kInstallKey) {
    const Json body = {{"device_id", device_id},
                       {"quorvin_version", "0.2.1"},
                       {"install_key", key},
                       {"hostname", "test-host"}};
    return https(base() + "/api/v1/quorvin/register", ca(), quorvin::to_wire_json(body));
  }

  // Enrols a new device and writes its certificate files to the temporary folder.
  struct Device {
    // Paths of the files written by enrol_files, not the PEM text itself.
    std::string cert, key;
  };
  // Works once for each device id: a later enrolment is answered without a certificate and key, so
  // there would be nothing to write. As the tests share one platform, each needs device ids of its
  // own.
  Device enrol_files(const std::string& device_id) {
    const HttpResult answer = enrol(device_id);
    if (answer.status != 200) throw std::runtime_error("enrolment failed: " + answer.body);
    const Json mqtt = quorvin::parse_json(answer.body)["mqtt"];
    const fs::path cert = dir_ / (device_id + ".crt"), key = dir_ / (device_id + ".key");
    spit(cert, mqtt["client_cert"].get<std::string>());
    spit(key, mqtt["private_key"].get<std::string>());
    return {cert.string(), key.string()};
  }

  std::unique_ptr<MqttClient> device_client(const std::string& device_id) {
    const Device files = enrol_files(device_id);
    auto client = std::make_unique<MqttClient>(device_id, ca().string(), files.cert, files.key);
    if (!client->connect(mqtt_port_)) throw std::runtime_error("device could not connect");
    return client;
  }

  // Uses the console's own certificate from the state folder. The client id is fixed, and a broker
  // drops the older of two connections with the same id, so two of these clients can't be
  // connected at the same time.
  std::unique_ptr<MqttClient> console_client() {
    auto client = std::make_unique<MqttClient>("test-console", ca().string(),
                                               (state() / "console" / "console.pem").string(),
                                               (state() / "console" / "console.key").string());
    if (!client->connect(mqtt_port_)) throw std::runtime_error("console could not connect");
    return client;
  }

  // Runs the console as a separate process that is told just the state folder, so it has to find
  // the broker's port and its credentials from there.
  quorvin::test_support::ProcessResult console(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DEVPLATFORM_BINARY, "console", "--state", state().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, "", 30000);
  }

 private:
  // Must be declared before process_: members are destroyed in reverse order, so the server is
  // gone before its state folder is removed.
  TempDir dir_;
  int api_port_, mqtt_port_;
  std::optional<Background> process_;
};

// One platform for the whole program, started when a test first needs it.
std::unique_ptr<Platform> shared_platform;
// The unique_ptr stays empty if the constructor throws, so the next test that asks tries to start
// the platform again. A run limited to tests that don't call this starts no server.
Platform& platform() {
  if (!shared_platform) shared_platform = std::make_unique<Platform>();
  return *shared_platform;
}

// Stops the shared platform after the last test while main is still running, instead of leaving it
// to the destruction of globals at exit.
class PlatformEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { shared_platform.reset(); }
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the object and deletes it.
const auto* environment = ::testing::AddGlobalTestEnvironment(new PlatformEnvironment);

}  // namespace

TEST(PlatformVersionOrder, FollowsTheAgentsOrder) {
  // Neighbouring pairs are compared, so a new entry must be put in its right place. The list holds
  // the cases where text order would be wrong: 0.9.9 before 0.10.0, rc.2 before rc.10, and a
  // pre-release before the release with the same number.
  const std::vector<std::string> ascending = {
      "0.2.0-beta.3",   "0.2.0",        "0.2.1",      "0.9.9",       "0.10.0",
      "1.0.0-canary.9", "1.0.0-beta.1", "1.0.0-rc.2", "1.0.0-rc.10", "1.0.0"};
  for (size_t k = 0; k + 1 < ascending.size(); ++k) {
    ASSERT_TRUE(version_key(ascending[k]) && version_key(ascending[k + 1]));
    EXPECT_LT(*version_key(ascending[k]), *version_key(ascending[k + 1]))
        << ascending[k] << " < " << ascending[k + 1];
  }
  EXPECT_EQ(version_key("1.02.3"), version_key("1.2.3"));
  // These must give no key at all, not merely a low one. The last entry has a twenty-digit number,
  // which is larger than 64 bits can hold, so overflow has to be refused and not wrapped.
  for (const char* bad : {"1.2", "v1.2.3", "1.2.3 ", "1.2.3+build", "1.2.3-beta", "1.2.3-alpha.1",
                          "1.2.3-RC.1", "", "notes", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(version_key(bad)) << bad;
  }
}

TEST(PlatformEnrolment, RefusesAWrongKeyAndUnsafeDeviceIds) {
  Platform& p = platform();
  const HttpResult wrong = p.enrol("dev-wrong-key", "not-the-key");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(quorvin::parse_json(wrong.body)["error"], "invalid install key");

  const HttpResult no_key =
      https(p.base() + "/api/v1/quorvin/register", p.ca(), R"({"device_id": "dev-no-key"})");
  EXPECT_EQ(no_key.status, 403);
  const HttpResult not_json = https(p.base() + "/api/v1/quorvin/register", p.ca(), "{device");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(quorvin::parse_json(not_json.body).contains("error"));

  // All of these are sent with the right install key, so the refusal is due to the id. An id ends
  // up in a file name under devices/, which slashes and dots could lead elsewhere, and in MQTT
  // topics, where + and # are wildcards.
  const std::vector<std::string> unsafe = {"",
                                           ".",
                                           "..",
                                           "../etc",
                                           "a/b",
                                           "a b",
                                           "x+y",
                                           "#",
                                           "dev:1",
                                           "caf\xc3\xa9",
                                           std::string(129, 'a')};
  for (const std::string& id : unsafe) {
    const HttpResult answer = p.enrol(id);
    EXPECT_EQ(answer.status, 400) << id;
    EXPECT_TRUE(quorvin::parse_json(answer.body).contains("error")) << id;
  }
  // Nothing refused left a record behind.
  std::error_code error;
  // The error_code form gives an empty range if the folder doesn't exist, as when no device has
  // enrolled yet. The platform is shared, so the check depends on no other test enrolling an id
  // that begins with "dev-"; "device-first.1" doesn't, as its fourth letter is an i.
  for (const auto& entry : fs::directory_iterator(p.state() / "devices", error)) {
    EXPECT_EQ(entry.path().filename().string().rfind("dev-", 0), std::string::npos) << entry.path();
  }
}

TEST(PlatformEnrolment, FirstGivesCertificatesLaterOnlyTheEndpoint) {
  Platform& p = platform();
  const HttpResult first = p.enrol("device-first.1");
  ASSERT_EQ(first.status, 200) << first.body;
  const Json answer = quorvin::parse_json(first.body);
  EXPECT_TRUE(answer["message"].is_string());
  const Json& mqtt = answer["mqtt"];
  EXPECT_EQ(mqtt["endpoint"], "localhost");
  EXPECT_EQ(mqtt["port"], p.mqtt_port());
  const std::string cert = mqtt["client_cert"], key = mqtt["private_key"], ca = mqtt["ca_cert"];
  EXPECT_EQ(ca, slurp(p.ca()));
  EXPECT_TRUE(verifies_as_client(cert, slurp(p.ca())));
  EXPECT_EQ(orlimo::devplatform::subject_common_name(cert), "device-first.1");
  EXPECT_TRUE(key_matches(cert, key));
  // The device's private key is handed over, not kept.
  const std::string record = slurp(p.state() / "devices" / "device-first.1.json");
  EXPECT_EQ(record.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(record.find(kInstallKey), std::string::npos);

  const HttpResult again = p.enrol("device-first.1");
  ASSERT_EQ(again.status, 200);
  const Json second = quorvin::parse_json(again.body)["mqtt"];
  // Comparing the whole object also shows that no certificate or key was sent again. The extra
  // parentheses keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(second, (Json{{"endpoint", "localhost"}, {"port", p.mqtt_port()}}));
}

TEST(PlatformBroker, RequiresAClientCertificateFromTheLocalCa) {
  Platform& p = platform();
  TempDir pki;
  ASSERT_EQ(run_process({QUORVIN_TEST_SCRIPTS "/make-pki", pki.path().string(), "intruder"}).status,
            0);
  // This client trusts the platform's real CA, so the broker's certificate passes on its side, and
  // the failure comes from the certificate it presents.
  MqttClient foreign("intruder", p.ca().string(), (pki / "other-client.pem").string(),
                     (pki / "other-client.key").string());
  EXPECT_FALSE(foreign.connect(p.mqtt_port()));
  MqttClient anonymous("anonymous", p.ca().string(), "", "");
  EXPECT_FALSE(anonymous.connect(p.mqtt_port()));
}

TEST(PlatformBroker, KeepsEachDeviceToItsOwnTopics) {
  Platform& p = platform();
  auto console = p.console_client();
  console->subscribe("orlimo/quorvin/#");
  auto a = p.device_client("acl-a");
  auto b = p.device_client("acl-b");
  a->subscribe("orlimo/quorvin/acl-a/commands");
  a->subscribe("orlimo/quorvin/acl-b/#");  // accepted, but nothing of b's may arrive
  b->subscribe("orlimo/quorvin/acl-b/commands");

  // The order makes the later checks conclusive. Each publish waits for its acknowledgement, so
  // the two messages a sends to b's topics are handled before the permitted ones. Once the console
  // has a's heartbeat and b has the PING, a message wrongly let through would already have been
  // delivered ahead of them.
  a->publish("orlimo/quorvin/acl-b/heartbeat", R"({"forged": true})");
  a->publish("orlimo/quorvin/acl-b/commands", R"({"type": "REBOOT"})");
  a->publish("orlimo/quorvin/acl-a/heartbeat", R"({"marker": 1})");
  console->publish("orlimo/quorvin/acl-b/commands", R"({"type": "PING"})");

  // The console sees a's own message and b gets the console's command ...
  ASSERT_TRUE(console->message_on("orlimo/quorvin/acl-a/heartbeat"));
  const auto command = b->message_on("orlimo/quorvin/acl-b/commands");
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, R"({"type": "PING"})");
  // ... and nothing a sent to b's topics reached anybody, nor did a read b's commands.
  for (const auto& [topic, payload] : console->received()) {
    EXPECT_NE(topic, "orlimo/quorvin/acl-b/heartbeat") << payload;
  }
  for (const auto& [topic, payload] : b->received()) EXPECT_NE(payload, R"({"type": "REBOOT"})");
  for (const auto& [topic, payload] : a->received()) {
    EXPECT_EQ(topic.rfind("orlimo/quorvin/acl-b/", 0), std::string::npos) << topic;
  }
}

TEST(PlatformConsole, SendPublishesCommandMessages) {
  Platform& p = platform();
  auto device = p.device_client("console-target");
  device->subscribe("orlimo/quorvin/console-target/commands");
  const std::string manifest = p.base() + "/downloads/quorvin/stable/manifest.json";
  struct Case {
    std::vector<std::string> args;
    Json expected;
  };
  // The expected value is compared as a whole, so an additional field fails the test. The ping
  // message carries request_id as well as command_id, while the others carry command_id alone.
  const std::vector<Case> cases = {
      {{"ping", "--id", "c-1"},
       {{"type", "PING"},
        {"command_id", "c-1"},
        {"request_id", "c-1"},
        {"payload", Json::object()}}},
      {{"reboot", "--id", "c-2"},
       {{"type", "REBOOT"}, {"command_id", "c-2"}, {"payload", Json::object()}}},
      {{"update", "0.3.0", "--manifest-url", manifest, "--id", "c-3"},
       {{"type", "UPDATE"},
        {"command_id", "c-3"},
        {"payload", {{"version", "0.3.0"}, {"manifest_url", manifest}}}}},
      {{"config", R"({"heartbeat_interval": 30, "llm": {"enabled": true}})", "--id", "c-4"},
       {{"type", "CONFIG_UPDATE"},
        {"command_id", "c-4"},
        {"payload", {{"config", {{"heartbeat_interval", 30}, {"llm", {{"enabled", true}}}}}}}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"send", "console-target"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = p.console(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(quorvin::parse_json(result.out)["message"], c.expected);
  }
  // The console returns before the device has necessarily received the message, hence the wait.
  // The comparison by index then also checks that the commands arrive in the order in which they
  // were sent.
  ASSERT_TRUE(eventually([&] { return device->received().size() >= cases.size(); }));
  const auto received = device->received();
  for (size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(quorvin::parse_json(received[k].second), cases[k].expected);
  }

  // Without an id the console makes one up; a bad request is a usage error.
  const auto generated = p.console({"send", "console-target", "ping"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  EXPECT_FALSE(
      quorvin::parse_json(generated.out)["message"]["command_id"].get<std::string>().empty());
  EXPECT_EQ(p.console({"send", "console-target", "config", "{not json"}).status, 2);
  EXPECT_EQ(p.console({"send", "console-target", "update"}).status, 2);
  EXPECT_EQ(p.console({"send", "console-target", "selfdestruct"}).status, 2);
  EXPECT_EQ(p.console({"send", "../other", "ping"}).status, 2);
}

TEST(PlatformConsole, WatchPrintsWhatDevicesPublish) {
  Platform& p = platform();
  auto device = p.device_client("watched");
  const auto& dir = p.dir();
  Background all({DEVPLATFORM_BINARY, "console", "--state", p.state().string(), "watch", "watched",
                  "--count", "2", "--timeout", "30", "--compact"},
                 dir / "all.out", dir / "all.err");
  Background results({DEVPLATFORM_BINARY, "console", "--state", p.state().string(), "watch",
                      "--type", "command_result", "--count", "1", "--timeout", "30"},
                     dir / "results.out", dir / "results.err");
  // Both watchers must have subscribed before the device publishes, since the messages aren't
  // retained and a late watcher would wait for its count in vain. The word on standard error is
  // the sign for that.
  ASSERT_TRUE(eventually([&] {
    return slurp(dir / "all.err").find("Watching") != std::string::npos &&
           slurp(dir / "results.err").find("Watching") != std::string::npos;
  })) << slurp(dir / "all.err")
      << slurp(dir / "results.err");

  const std::string heartbeat =
      R"({"v": 1, "device_id": "watched", "type": "HEARTBEAT", "payload": {"cpu": "caf\u00e9"}})";
  // The message type here is EVENT; the filter command_result has to match the event_type inside
  // the payload, regardless of upper or lower case.
  const std::string result =
      R"({"v": 1, "device_id": "watched", "type": "EVENT", "payload": {"event_type": "COMMAND_RESULT", "command_id": "c-9", "status": "SUCCESS"}})";
  device->publish("orlimo/quorvin/watched/heartbeat", heartbeat);
  device->publish("orlimo/quorvin/watched/event", result);

  ASSERT_EQ(all.wait(30), 0) << slurp(dir / "all.err");
  std::istringstream lines(slurp(dir / "all.out"));
  std::string line;
  std::vector<Json> documents;
  while (std::getline(lines, line)) documents.push_back(quorvin::parse_json(line));
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0]["topic"], "orlimo/quorvin/watched/heartbeat");
  EXPECT_EQ(documents[0]["message"], quorvin::parse_json(heartbeat));
  EXPECT_EQ(documents[1]["topic"], "orlimo/quorvin/watched/event");

  // The filtered watch printed only the result, indented.
  ASSERT_EQ(results.wait(30), 0) << slurp(dir / "results.err");
  const std::string printed = slurp(dir / "results.out");
  EXPECT_NE(printed.find("\n  \"topic\": \"orlimo/quorvin/watched/event\""), std::string::npos)
      << printed;
  EXPECT_EQ(quorvin::parse_json(printed)["message"], quorvin::parse_json(result));

  // A time-out before the count is reached is a failure.
  const auto quiet = p.console({"watch", "nobody-here", "--count", "1", "--timeout", "1"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
}

TEST(PlatformManifest, ListsThePlacedFilesAndServesThem) {
  Platform& p = platform();
  const fs::path channel = p.state() / "releases" / "testing";
  // Version 0.10.0-beta.1 must win by number: sorted as text, 0.3.0 would come after it. It wins
  // although it is a pre-release, and "notes" must be passed over because it isn't a version.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"0.2.1/linux", "old"},
      {"0.3.0-rc.10/linux", "rc10"},
      {"0.3.0/linux", "release"},
      {"0.10.0-beta.1/linux", "new linux build"},
      {"0.10.0-beta.1/windows", "new windows build"},
      {"notes/linux", "not a version"}};
  for (const auto& [name, content] : files) {
    fs::create_directories((channel / name).parent_path());
    spit(channel / name, content);
  }
  fs::create_directories(channel / "0.11.0");  // no artefacts: not offered

  const HttpResult answer = https(p.base() + "/downloads/quorvin/testing/manifest.json", p.ca());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json manifest = quorvin::parse_json(answer.body);
  EXPECT_EQ(manifest["latest"], "0.10.0-beta.1");
  ASSERT_EQ(manifest["artifacts"].size(), 2u);
  for (const std::string key : {"linux", "windows"}) {
    const Json& entry = manifest["artifacts"][key];
    const fs::path file = channel / "0.10.0-beta.1" / key;
    EXPECT_EQ(entry["sha256"], orlimo::devplatform::sha256_file(file));
    EXPECT_EQ(entry["size_bytes"], fs::file_size(file));
    const std::string url = entry["url"];
    EXPECT_EQ(url, p.base() + "/downloads/quorvin/testing/0.10.0-beta.1/" +
                       orlimo::devplatform::artifact_file_name("0.10.0-beta.1", key));
    const HttpResult download = https(url, p.ca());
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, slurp(file));
  }
  // Spells the address out in full, because the check in the loop builds its expected name with
  // the program's own function and would follow a change in it.
  EXPECT_EQ(manifest["artifacts"]["linux"]["url"],
            p.base() + "/downloads/quorvin/testing/0.10.0-beta.1/quorvin-0.10.0-beta.1-linux");

  // A file replaced in place gets its new digest.
  spit(channel / "0.10.0-beta.1" / "linux", "rebuilt linux build, longer");
  const Json updated = quorvin::parse_json(
      https(p.base() + "/downloads/quorvin/testing/manifest.json", p.ca()).body);
  EXPECT_EQ(updated["artifacts"]["linux"]["sha256"],
            orlimo::devplatform::sha256_file(channel / "0.10.0-beta.1" / "linux"));

  // channel.json pins the offered version and adds the update policy.
  spit(channel / "channel.json", R"({"latest": "0.2.1", "allow_downgrade": true})");
  const Json pinned = quorvin::parse_json(
      https(p.base() + "/downloads/quorvin/testing/manifest.json", p.ca()).body);
  EXPECT_EQ(pinned["latest"], "0.2.1");
  EXPECT_EQ(pinned["allow_downgrade"], true);
  // The 3 bytes are the text "old", which shows that the artefacts come from the pinned version's
  // folder and not from the newest one.
  EXPECT_EQ(pinned["artifacts"]["linux"]["size_bytes"], 3);

  // These cover an unknown channel, the name a build has on disk instead of its download name, a
  // build that isn't there, and two ways out of the folder. The encoded form reaches the server as
  // written and, if decoded, would lead from releases/testing to the real ca/ca.key. curl resolves
  // the plain ".." itself before sending.
  for (const std::string path :
       {"/downloads/quorvin/nochannel/manifest.json", "/downloads/quorvin/testing/0.2.1/linux",
        "/downloads/quorvin/testing/0.2.1/quorvin-0.2.1-windows.exe",
        "/downloads/quorvin/testing/..%2F..%2Fca/ca.key", "/downloads/quorvin/../ca/ca.key"}) {
    EXPECT_EQ(https(p.base() + path, p.ca()).status, 404) << path;
  }
}

// What the agent's own check says of a body and its signature file under the published key.
std::string agent_verdict(const fs::path& state, const std::string& channel,
                          const std::string& body, const std::string& signature,
                          const fs::path& serial_dir) {
  // The key is read from the state folder at each call. The caller chooses the folder for the
  // serial file: manifests to be judged one after the other share a folder, and an unrelated one
  // gets its own.
  const quorvin::ManifestTrust trust{
      quorvin::UpdateSigningKey::from_pem(slurp(state / "update_signing_key.pem")),
      serial_dir / "serial"};
  try {
    quorvin::accept_signed_manifest(
        "m", channel, body, signature, trust,
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    // Verification failures come back as text, so that a test can check the reason. Exceptions of
    // other types pass through and fail the test.
    return "accepted";
  } catch (const quorvin::ManifestVerificationError& error) {
    return error.what();
  }
}

TEST(PlatformManifest, SignsWhatItServesAndServesHandSignedManifestsAsTheyAre) {
  Platform& p = platform();
  EXPECT_EQ(fs::status(p.state() / "ca" / "update_signing.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const fs::path channel = p.state() / "releases" / "signing";
  fs::create_directories(channel / "0.3.0");
  spit(channel / "0.3.0" / "linux", "build");
  const std::string url = p.base() + "/downloads/quorvin/signing/manifest.json";
  TempDir serials;

  // Body and signature come from two separate requests, so the check below succeeds only if the
  // platform signed exactly the bytes it sent for the first.
  const HttpResult first = https(url, p.ca());
  const HttpResult signature = https(url + ".sig", p.ca());
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(signature.status, 200);
  EXPECT_EQ(agent_verdict(p.state(), "signing", first.body, signature.body, serials.path()),
            "accepted");
  const Json manifest = quorvin::parse_json(first.body);
  const auto expires = quorvin::parse_utc_time(manifest["expires"].get<std::string>());
  const auto week = std::chrono::system_clock::now() + std::chrono::hours(24 * 7);
  EXPECT_LT(std::chrono::abs(expires - week), std::chrono::minutes(1));
  EXPECT_GT(manifest["serial"].get<std::uint64_t>(), 1700000000u);
  EXPECT_EQ(https(url, p.ca()).body, first.body);  // the same bytes until something changes

  // A new build: signed again, with a higher serial.
  spit(channel / "0.3.0" / "linux", "rebuilt");
  const HttpResult second = https(url, p.ca());
  EXPECT_GT(quorvin::parse_json(second.body)["serial"], manifest["serial"]);
  EXPECT_EQ(agent_verdict(p.state(), "signing", second.body, https(url + ".sig", p.ca()).body,
                          serials.path()),
            "accepted");

  // By hand: sign, then the file and its signature are served byte for byte.
  const fs::path by_hand = p.state() / "releases" / "handmade" / "manifest.json";
  fs::create_directories(by_hand.parent_path());
  spit(by_hand, R"({"channel": "handmade", "latest": "9.9.9", "artifacts": {}})");
  const std::string hand_url = p.base() + "/downloads/quorvin/handmade/manifest.json";
  // Shows that the platform doesn't sign a handmade manifest by itself: until the script has run
  // there is no signature to serve.
  EXPECT_EQ(https(hand_url + ".sig", p.ca()).status, 404);
  // Signing also rewrites the manifest: the file placed above has no serial, and the served copy,
  // which equals the file on disk, carries 5.
  const auto signed_by_hand = run_process({DEVPLATFORM_SCRIPT, "sign", p.state().string(),
                                           by_hand.string(), "--serial", "5", "--validity", "60"},
                                          "", 30000, {{"DEVPLATFORM_BIN", DEVPLATFORM_BINARY}});
  ASSERT_EQ(signed_by_hand.status, 0) << signed_by_hand.err;
  const HttpResult hand = https(hand_url, p.ca());
  EXPECT_EQ(hand.body, slurp(by_hand));
  EXPECT_EQ(quorvin::parse_json(hand.body)["serial"], 5);
  // A separate folder keeps this check apart from the serials accepted above, which are over
  // 1700000000, while this one is 5.
  TempDir fresh;
  EXPECT_EQ(agent_verdict(p.state(), "handmade", hand.body, https(hand_url + ".sig", p.ca()).body,
                          fresh.path()),
            "accepted");
  // Changes one digit and leaves the old signature file in place. The platform serves both as they
  // are, so it is the agent's check that has to notice the mismatch.
  std::string tampered = hand.body;
  tampered.replace(tampered.find("9.9.9"), 5, "9.9.8");
  spit(by_hand, tampered);
  EXPECT_THAT(agent_verdict(p.state(), "handmade", https(hand_url, p.ca()).body,
                            https(hand_url + ".sig", p.ca()).body, fresh.path()),
              ::testing::HasSubstr("signature does not verify"));
}

TEST(PlatformScript, StartsStopsAndKeepsItsState) {
  TempDir dir;
  // This test uses a state folder and ports of its own instead of the shared platform, because it
  // stops and restarts the server and replaces the install key.
  const fs::path state = dir / "state";
  const std::string api = std::to_string(free_port()), mqtt = std::to_string(free_port());
  auto script = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DEVPLATFORM_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, "", 60000, {{"DEVPLATFORM_BIN", DEVPLATFORM_BINARY}});
  };
  // The key is put into the JSON text without escaping, so it must not contain quotes, backslashes
  // or line ends.
  auto enrol = [&](const std::string& key) {
    const std::string body = R"({"device_id": "kept", "install_key": ")" + key + "\"}";
    return https("https://localhost:" + api + "/api/v1/quorvin/register", state / "ca" / "ca.pem",
                 body);
  };
  auto pid = [&] { return std::stoi(slurp(state / "platform.pid")); };

  const auto started = script({"start", state.string(), "--api-port", api, "--mqtt-port", mqtt});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_NE(started.out.find("api_url: https://localhost:" + api), std::string::npos)
      << started.out;
  EXPECT_EQ(quorvin::test_support::file_mode(state / "install_key") & 0777, 0600u);
  EXPECT_EQ(quorvin::test_support::file_mode(state / "ca" / "ca.key") & 0777, 0600u);
  EXPECT_NE(script({"start", state.string()}).status, 0);  // already running
  // Sends just the first 32 characters of the key file, so that a line end after them stays out of
  // the JSON. This also enrols the device "kept", which the later parts of the test expect to be
  // known.
  ASSERT_EQ(enrol(slurp(state / "install_key").substr(0, 32)).status, 200);
  const std::string ca = slurp(state / "ca" / "ca.pem");
  const pid_t first = pid();

  // A broker restart: the console reaches the broker again afterwards.
  ASSERT_EQ(script({"restart-broker", state.string()}).status, 0);
  auto broker_starts = [&] {
    const std::string log = slurp(state / "platform.log");
    size_t count = 0;
    for (size_t at = log.find("Broker started"); at != std::string::npos;
         at = log.find("Broker started", at + 1)) {
      ++count;
    }
    return count;
  };
  // The first start and the restart each leave one line in the log, so the count must reach
  // exactly 2.
  EXPECT_TRUE(eventually([&] { return broker_starts() == 2; })) << slurp(state / "platform.log");
  // The log line may appear shortly before the broker can be reached again, so the console program
  // is run anew until it succeeds or time runs out.
  EXPECT_TRUE(eventually([&] {
    return run_process(
               {DEVPLATFORM_BINARY, "console", "--state", state.string(), "send", "kept", "ping"})
               .status == 0;
  }));

  ASSERT_EQ(script({"stop", state.string()}).status, 0);
  // Checked straight after the script returns, with no waiting: "stop" has to come back after the
  // process has ended, not merely after signalling it. A zombie counts as ended, since this test
  // isn't the parent that could reap it.
  EXPECT_FALSE(process_alive(first));
  EXPECT_FALSE(fs::exists(state / "platform.pid"));
  EXPECT_FALSE(fs::exists(state / "run" / "platform.json"));

  // The same state again, with a new install key: same CA, the device is known.
  ASSERT_EQ(script({"start", state.string(), "--api-port", api, "--mqtt-port", mqtt,
                    "--install-key", "second-key"})
                .status,
            0);
  EXPECT_EQ(slurp(state / "ca" / "ca.pem"), ca);
  EXPECT_EQ(enrol("second-key").status, 200);
  // The enrolment made before the restart must still count. If the device record had been lost,
  // this answer would contain a new certificate.
  EXPECT_FALSE(quorvin::parse_json(enrol("second-key").body)["mqtt"].contains("client_cert"));
  EXPECT_EQ(enrol(std::string(32, '0')).status, 403);
  // The key file is read at each enrolment: changing it takes effect at once.
  spit(state / "install_key", "third-key\n");
  EXPECT_EQ(enrol("third-key").status, 200);
  ASSERT_EQ(script({"stop", state.string()}).status, 0);
  EXPECT_EQ(script({"stop", state.string()}).status, 0);  // stopping twice is fine
}
