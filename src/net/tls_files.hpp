#pragma once
// What the WebSocket server's TLS is made of, apart from the TLS machinery itself: the server and
// the TLS set-up both name it, without either including the other.
#include <string>

namespace net {

// The server's certificate chain and key (PEM); with a client CA, every client must present a
// certificate chained to it.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;
};

}  // namespace net
