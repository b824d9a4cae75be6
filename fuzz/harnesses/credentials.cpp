// What a charge point's opening request carries as its proof of identity: the Authorization
// header and a certificate forwarded by a TLS-terminating proxy. No text breaks either reader;
// Basic credentials that are read write back to the same; no text passes for a certificate of an
// authority whose key nobody holds; a forwarded address is read as one bounded entry.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "harnesses/support.hpp"
#include "net/tls.hpp"
#include "ocpp_cs/handshake_auth.hpp"

namespace ocpp_fuzz {

namespace {

// A CA certificate whose key was thrown away after it was made.
constexpr const char* kKeylessCa = R"(-----BEGIN CERTIFICATE-----
MIIBfDCCASGgAwIBAgIUQWJq4FcjdjY7B2u92EuCdM35kVswCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHRnV6eiBDQTAgFw0yNjEyMTUxOTI3MjVaGA8yMTI2MTEyMTE5
MjcyNVowEjEQMA4GA1UEAwwHRnV6eiBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABBxP+A6fPEtqn4v9fY5fJWC7XBGSnD6ZEg/oudcirT7zPC3zY5tRLk1NexyV
PSSbFIyEo/0kMS5hnHPFjyF9JfmjUzBRMB0GA1UdDgQWBBQaW1MCCxBZEwES1lRV
SbyP/5P9UjAfBgNVHSMEGDAWgBQaW1MCCxBZEwES1lRVSbyP/5P9UjAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQCN9mMDiS0yyUEsWNNldWeJg3M2
f8XVLfa2kKOzw0WZ5QIhALSX71CI7bI78c+EzbgCCuDw4boD5GyrqaJ7NUF8NGnj
-----END CERTIFICATE-----
)";

const net::ForwardedCertificateCheck& keyless_check() {
  static const auto* check = [] {
    const auto file = std::filesystem::temp_directory_path() / ("ocpp-fuzz-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(file) << kKeylessCa;
    auto* c = new net::ForwardedCertificateCheck(file.string());  // lives as long as the process
    std::filesystem::remove(file);
    return c;
  }();
  return *check;
}

std::string base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                  static_cast<int>(s.size()));
  return out;
}

}  // namespace

int credentials(const std::uint8_t* data, std::size_t size) {
  const std::string text(as_text(data, size));
  if (auto c = ocpp_cs::parse_basic_credentials(text); c && c->first.find(':') == std::string::npos) {
    auto again = ocpp_cs::parse_basic_credentials("Basic " + base64(c->first + ":" + c->second));
    require(again == c, "Basic credentials do not read back the same after writing");
  }
  require(!keyless_check().verified_common_name(text), "a text passed for a certificate of the keyless CA");

  // The same text as the address a proxy forwards: one entry, never empty, bounded.
  ocpp_cs::SecuritySettings behind_proxy;
  behind_proxy.TLS_PROXY_CLIENT_CERT_HEADER = "X-SSL-Client-Cert";
  net::HandshakeRequest request;
  request.peer_ip = "127.0.0.1";
  request.headers = {{"X-Forwarded-For", text}};
  const std::string address = ocpp_cs::client_address(request, behind_proxy);
  require(!address.empty() && address.size() <= 64 && address.find(',') == std::string::npos,
          "a forwarded address that is empty, unbounded or more than one entry");
  return 0;
}

}  // namespace ocpp_fuzz
