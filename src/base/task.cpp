/*
 * Logs the failures of detached tasks, leaving out stops and cancellations, and holds two helpers
 * for durations: one writes them as text, one sleeps.
 */
#include "base/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>

#include "base/logging.hpp"
#include "base/service_stop.hpp"
#include "base/text_form.hpp"

namespace ocpp_cs {

void report_failure(std::exception_ptr failure, std::string_view task) {
  if (!failure) return;
  std::string what;
  try {
    // Rethrowing gives access to the type behind the pointer. The two special types derive from
    // std::exception, so their handlers must stay ahead of the general one.
    std::rethrow_exception(failure);
  } catch (const ServiceStopped&) {
    return;  // the stop itself, on its way out of the task that asked for it
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return;  // cancelled at shutdown
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown error";
  }
  LOG_ERROR(log::named<"ocpp_cs.utils.task">(), "Task %s failed: %s", task, what);
}

std::string seconds_text(double seconds) {
  // Whole values below 1e15 fit a long long exactly; larger ones, infinities and NaN fall through
  // to repr_double.
  if (std::trunc(seconds) == seconds && std::fabs(seconds) < 1e15)
    return std::to_string(static_cast<long long>(seconds));
  return repr_double(seconds);
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace ocpp_cs
