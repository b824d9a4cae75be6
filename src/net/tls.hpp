#pragma once
// TLS of the charge points' WebSocket port: the server's configuration, and the identity of a
// client certificate (verified by the TLS handshake, or by a reverse proxy that forwards it).
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/tls_files.hpp"

typedef struct ssl_st SSL;
typedef struct x509_store_st X509_STORE;

namespace net {

// One loaded set of files. TLS 1.2 or higher with the OCPP security white paper's cipher suites
// (AES-GCM with ECDHE, and with RSA key exchange for charge points that offer nothing else).
class ServerTls {
 public:
  // Throws std::runtime_error naming the file that cannot be used.
  explicit ServerTls(const TlsFiles& files);
  boost::asio::ssl::context& context() const { return context_; }

 private:
  mutable boost::asio::ssl::context context_;
};

// The subject common name of the peer's certificate when the handshake verified one.
std::optional<std::string> verified_peer_common_name(SSL* ssl);

// An error of the TLS handshake as a log line can show it ("certificate verify failed", ...).
std::string describe_tls_error(const boost::system::error_code& ec);

// Checks certificates that a TLS-terminating proxy forwards: chained to the client CA and in
// their validity period.
class ForwardedCertificateCheck {
 public:
  // Throws std::runtime_error when the CA file cannot be used.
  explicit ForwardedCertificateCheck(const std::string& client_ca_file);
  ~ForwardedCertificateCheck();
  ForwardedCertificateCheck(const ForwardedCertificateCheck&) = delete;
  ForwardedCertificateCheck& operator=(const ForwardedCertificateCheck&) = delete;

  // `header_value` is the certificate as the proxy sends it: PEM, URL-escaped or not. The subject
  // common name when it verifies; empty otherwise.
  std::optional<std::string> verified_common_name(std::string_view header_value) const;

 private:
  X509_STORE* store_ = nullptr;
};

}  // namespace net
