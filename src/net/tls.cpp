/*
 * Builds the server's OpenSSL context from PEM files and turns a client certificate into a common
 * name. That name comes by two routes: from a live TLS session whose handshake already judged the
 * certificate, or from header text that is parsed and verified here against a store loaded at
 * construction. Both end in the same helper, so one rule applies to the subject. OpenSSL's
 * per-thread error queue is state these steps share: it is emptied when a message is made from it.
 */
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/url/pct_string_view.hpp>

#include <stdexcept>

namespace net {

namespace ssl = boost::asio::ssl;

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384";

// Reports the oldest queued error and drops the rest, so that a later failure is not described by
// a leftover.
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

std::optional<std::string> common_name(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (!name) return std::nullopt;
  // Searching from -1 covers the first entry too; searching again from i finds only a second
  // common name.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return std::nullopt;
  // A subject with several common names names no one charge point: which one a check reads would
  // decide who the certificate admits.
  if (X509_NAME_get_index_by_NID(name, NID_commonName, i) >= 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return std::nullopt;
  // The explicit length keeps a name with an embedded zero byte whole, instead of letting it pass
  // for its shorter prefix.
  std::string cn(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

// nginx escapes the PEM; a value that is no valid escaped text is taken as it is.
std::string url_unescape(std::string_view s) {
  // Decoding leaves a plus sign alone, which matters because base64 uses it; "%2B" becomes "+" and
  // "%0A" a line break.
  auto escaped = boost::urls::make_pct_string_view(s);
  return escaped ? escaped->decode() : std::string(s);
}

}  // namespace

ServerTls::ServerTls(const TlsFiles& files) : context_(ssl::context::tls_server) {
  SSL_CTX* ctx = context_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  context_.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::single_dh_use);
  // This list governs TLS 1.2 only; TLS 1.3 suites are configured separately and keep the
  // library's defaults.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1)
    throw std::runtime_error("TLS cipher suites not available: " + openssl_error());
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1)
    throw std::runtime_error("TLS certificate file " + files.cert_file + " cannot be used: " + openssl_error());
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("TLS key file " + files.key_file + " cannot be used: " + openssl_error());
  if (SSL_CTX_check_private_key(ctx) != 1)
    throw std::runtime_error("TLS key file " + files.key_file + " does not match the certificate " +
                             files.cert_file);
  if (!files.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, files.client_ca_file.c_str(), nullptr) != 1)
      throw std::runtime_error("TLS client CA file " + files.client_ca_file + " cannot be used: " + openssl_error());
    // The CA's name goes into the certificate request, so that a charge point holding several
    // certificates picks the right one.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca_file.c_str()))
      SSL_CTX_set_client_CA_list(ctx, names);
    // Without the second flag, a client that sends no certificate would still complete the
    // handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
}

std::optional<std::string> verified_peer_common_name(SSL* ssl) {
  // The certificate's presence must be checked as well: the verify result is also X509_V_OK when
  // the peer sent none. The reference taken here is released below.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return std::nullopt;
  std::optional<std::string> cn;
  if (SSL_get_verify_result(ssl) == X509_V_OK) cn = common_name(cert);
  X509_free(cert);
  return cn;
}

std::string describe_tls_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    char text[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), text, sizeof text);
    // Null when the library has no text for the code; the generic numeric form then stands in.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return reason ? std::string(reason) : std::string(text);
  }
  if (ec == boost::asio::ssl::error::stream_truncated) return "the client closed the connection";
  return ec.message();
}

ForwardedCertificateCheck::ForwardedCertificateCheck(const std::string& client_ca_file) : store_(X509_STORE_new()) {
  if (!store_ || X509_STORE_load_file(store_, client_ca_file.c_str()) != 1) {
    const std::string why = openssl_error();
    // A throwing constructor never reaches the destructor, so the store is freed here.
    if (store_) X509_STORE_free(store_);
    throw std::runtime_error("TLS client CA file " + client_ca_file + " cannot be used: " + why);
  }
}

ForwardedCertificateCheck::~ForwardedCertificateCheck() { X509_STORE_free(store_); }

std::optional<std::string> ForwardedCertificateCheck::verified_common_name(std::string_view header_value) const {
  // nginx escapes the PEM ($ssl_client_escaped_cert); HAProxy and others may send it as it is,
  // with the line breaks folded into spaces or tabs.
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  const std::string pem = url_unescape(header_value);
  const auto begin = pem.find(kBegin);
  const auto end = pem.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return std::nullopt;
  const std::size_t body_start = begin + kBegin.size();
  std::string body;
  // Starts after the opening marker, whose own space must survive.
  for (std::size_t i = body_start; i < end; ++i)
    if (pem[i] != ' ' && pem[i] != '\t' && pem[i] != '\r' && pem[i] != '\n') body += pem[i];
  // Appended piece by piece: GCC 12 warns falsely on `std::string(...) + "\n"` once inlined.
  std::string canonical(kBegin);
  canonical += '\n';
  // PEM wraps base64 at 64 characters: a body of 100 gives lines of 64 and 36, as substr stops at
  // the end.
  for (std::size_t i = 0; i < body.size(); i += 64) {
    canonical += std::string_view(body).substr(i, 64);
    canonical += '\n';
  }
  canonical += kEnd;
  canonical += '\n';

  // The BIO reads from canonical without copying it, so the string has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(canonical.data(), static_cast<int>(canonical.size()));
  if (!bio) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Leftover entries could make a later TLS operation on this thread look failed.
  ERR_clear_error();
  if (!cert) return std::nullopt;
  std::optional<std::string> cn;
  if (X509_STORE_CTX* ctx = X509_STORE_CTX_new()) {
    // No extra chain is passed, so any intermediate certificate has to be in the CA file.
    if (X509_STORE_CTX_init(ctx, store_, cert, nullptr) == 1) {
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
      // Compared with 1 because an internal error can give a negative result, which would count as
      // true.
      if (X509_verify_cert(ctx) == 1) cn = common_name(cert);
    }
    X509_STORE_CTX_free(ctx);
  }
  ERR_clear_error();
  X509_free(cert);
  return cn;
}

}  // namespace net
