#pragma once
// Small helpers shared by the servers and the client of this folder.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace net {

// The completion token of every socket operation here: errors come back as values, so a closed
// connection is a branch, not an exception thrown through the coroutine frames.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Header names and tokens compare without regard to ASCII letter case.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace net
