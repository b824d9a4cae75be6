#include "net/addresses.hpp"

#include <boost/asio/ip/address.hpp>

namespace net {

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  // An IPv4 peer of a dual-stack socket shows as ::ffff:127.0.0.1.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

}  // namespace net
