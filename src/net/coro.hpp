#pragma once
// Small helpers shared by the servers and the client of this folder.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <type_traits>
#include <utility>

namespace net {

// The completion token of every socket operation here: errors come back as values, so a closed
// connection is a branch, not an exception thrown through the coroutine frames.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// The same for the operations of every message: awaited as a deferred operation, it runs in the
// awaiting coroutine's frame instead of a frame of its own.
inline constexpr auto deferred_tuple = boost::asio::as_tuple(boost::asio::deferred);

// A deferred operation whose handler is bound to a cancellation slot when it starts (binding the
// deferred token itself does not compile in this Asio): `co_await with_slot(slot, op)`.
template <class Op>
struct SlotBound {
  Op op;
  boost::asio::cancellation_slot slot;
  template <class Handler>
  auto operator()(Handler&& handler) && -> decltype(std::move(op)(
      boost::asio::bind_cancellation_slot(slot, std::forward<Handler>(handler)))) {
    return std::move(op)(boost::asio::bind_cancellation_slot(slot, std::forward<Handler>(handler)));
  }
};

template <class Op>
SlotBound<std::decay_t<Op>> with_slot(boost::asio::cancellation_slot slot, Op&& op) {
  return {std::forward<Op>(op), slot};
}

// Header names and tokens compare without regard to ASCII letter case.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace net
