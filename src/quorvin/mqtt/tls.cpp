// The MQTT session's TLS context from PEM files, and its verify, info and message callbacks.
#include "quorvin/mqtt/tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <utility>

#include "quorvin/common/system_roots.hpp"
#include "quorvin/os/files.hpp"

namespace quorvin::mqtt {

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// A read-only memory buffer over `data`, which must outlive it. Throws TlsMaterialError.
BioPtr memory_bio(const std::string& data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) throw TlsMaterialError("cannot allocate a memory buffer");
  return bio;
}

// Keys are stored without a pass phrase; never prompt on a terminal for one.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// Wipes a string that held key material.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The report a context's handshakes go to (its app data); null for a context not built here.
HandshakeReport* report_of(const SSL* ssl) {
  return static_cast<HandshakeReport*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// Verify callback (the thread running the handshake): keeps the first verification failure of
// an attempt as its failure. Never changes OpenSSL's verdict.
int verify_cb(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  HandshakeReport* report = report_of(ssl);
  if (report == nullptr) return ok;
  const int error = X509_STORE_CTX_get_error(store);
  report->report(
      fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(error)));
  return ok;
}

// Info callback (the thread running the handshake): names the broker in the handshake, keeps
// the first fatal alert the broker sends in an attempt as its failure, and notes when the
// handshake is done.
void info_cb(const SSL* ssl, int where, int value) {
  HandshakeReport* report = report_of(ssl);
  if (report == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
    report->note_handshake_done();
    return;
  }
  if ((where & SSL_CB_HANDSHAKE_START) != 0) {
    // The session connects to an address it looked up itself, which the client library would
    // send as the server name; the hello is written after this point, with the broker's name.
    const std::string& name = report->server_name();
    if (!name.empty()) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name.c_str());
    return;
  }
  if ((where & SSL_CB_READ_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
  report->report(fmt::format("TLS alert from the broker: {}", SSL_alert_desc_string_long(value)));
}

// Message callback (the thread reading the connection): every record read from the broker,
// handshake or data, comes through here with its header first; its time is noted.
void message_cb(int write_p, int, int content_type, const void*, size_t, SSL* ssl, void*) {
  if (write_p != 0 || content_type != SSL3_RT_HEADER) return;
  if (HandshakeReport* report = report_of(ssl)) report->note_record_received();
}

}  // namespace

std::string openssl_reasons() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string part;
    if (reason != nullptr) {
      part = reason;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      part = buffer;
    }
    if (text.find(part) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += part;
  }
  return text.empty() ? "unknown TLS error" : text;
}

TlsMaterialError::TlsMaterialError(const std::string& what, bool with_reasons)
    : RuntimeError(with_reasons ? what + ": " + openssl_reasons() : what) {}

void HandshakeReport::clear() {
  handshake_done_ = false;
  last_received_ = 0;
  std::lock_guard hold(mutex_);
  failure_.clear();
}

void HandshakeReport::note_handshake_done() { handshake_done_ = true; }

void HandshakeReport::note_record_received() {
  last_received_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

bool HandshakeReport::handshake_done() const { return handshake_done_; }

std::chrono::steady_clock::time_point HandshakeReport::last_received() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(last_received_.load()));
}

void HandshakeReport::report(std::string description) {
  std::lock_guard hold(mutex_);
  if (failure_.empty()) failure_ = std::move(description);
}

void HandshakeReport::set_server_name(std::string name) { server_name_ = std::move(name); }

const std::string& HandshakeReport::server_name() const { return server_name_; }

std::string HandshakeReport::failure() const {
  std::lock_guard hold(mutex_);
  return failure_;
}

SslContextPtr build_ssl_context(const std::string& cert_file, const std::string& key_file,
                                const std::string& ca_file, const std::string& endpoint,
                                HandshakeReport& report) {
  const std::string cert_pem = read_file(cert_file);
  const Wiped key_pem{read_file(key_file)};
  const std::string ca_pem = read_file(ca_file);

  ERR_clear_error();
  SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) throw TlsMaterialError("cannot create a TLS context");
  SSL_CTX* ctx = context.get();
  if (!add_system_roots(ctx)) {
    throw TlsMaterialError("cannot load the default trusted roots");
  }

  // Client certificate, then the rest of its chain.
  auto cert_bio = memory_bio(cert_pem);
  X509* leaf = PEM_read_bio_X509_AUX(cert_bio.get(), nullptr, no_pass_phrase, nullptr);
  if (leaf == nullptr) throw TlsMaterialError("cannot load client certificate " + cert_file);
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) throw TlsMaterialError("cannot use client certificate " + cert_file);
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, no_pass_phrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      throw TlsMaterialError("cannot add the chain of " + cert_file);
    }
  }
  ERR_clear_error();  // the end of the chain reads as "no start line"

  auto key_bio = memory_bio(key_pem.text);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr);
  if (key == nullptr) throw TlsMaterialError("cannot load private key " + key_file);
  const int key_used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (key_used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    throw TlsMaterialError("private key " + key_file + " does not match certificate " + cert_file);
  }

  // The CA file's certificates as further anchors.
  auto ca_bio = memory_bio(ca_pem);
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(ca_bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) throw TlsMaterialError("cannot load CA file " + ca_file);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int anchors = 0;
  bool failed = false;
  for (int k = 0; k < sk_X509_INFO_num(infos); ++k) {
    X509_INFO* info = sk_X509_INFO_value(infos, k);
    if (info->x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, info->x509) == 1) {
      ++anchors;
    } else if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      ERR_clear_error();
      ++anchors;
    } else {
      failed = true;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (failed) throw TlsMaterialError("cannot add CA file " + ca_file);
  if (anchors == 0) throw TlsMaterialError("no certificate found in CA file " + ca_file, false);

  // The broker must present a certificate that verifies and names the endpoint.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &verify_cb);
  // A broker that refuses the client certificate says why only in a TLS alert, which the
  // MQTT library reports as a bare protocol error.
  SSL_CTX_set_info_callback(ctx, &info_cb);
  // What comes in from the broker tells the session that its connection still lives.
  SSL_CTX_set_msg_callback(ctx, &message_cb);
  SSL_CTX_set_app_data(ctx, &report);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.c_str()) != 1) {
    ERR_clear_error();
    if (X509_VERIFY_PARAM_set1_host(param, endpoint.c_str(), endpoint.size()) != 1) {
      throw TlsMaterialError("cannot check the broker's name " + endpoint);
    }
    report.set_server_name(endpoint);  // an address is never sent as a server name
  }
  return context;
}

}  // namespace quorvin::mqtt
