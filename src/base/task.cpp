#include "base/task.hpp"

#include <boost/asio/redirect_error.hpp>

#include <cmath>

#include "base/text_form.hpp"

namespace ocpp_cs {

std::string seconds_text(double seconds) {
  if (std::trunc(seconds) == seconds && std::fabs(seconds) < 1e15)
    return std::to_string(static_cast<long long>(seconds));
  return repr_double(seconds);
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace ocpp_cs
