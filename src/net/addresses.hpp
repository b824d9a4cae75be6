#pragma once
#include <string>

namespace net {

// Whether an address (one to listen on, or a peer's) belongs to this host only.
bool is_loopback_host(const std::string& host);

}  // namespace net
