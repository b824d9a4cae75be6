#include "ocpp_cs/app.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>

#include "ocpp_cs/settings.hpp"
#include "ocpp_cs/utils/logging.hpp"
#include "ocpp_cs/utils/service_stop.hpp"

namespace ocpp_cs {

int run_service() {
  boost::asio::io_context ioc(1);
  auto& lg = log::get("ocpp_cs.main");
  if (SETTINGS.OCPP_CS.LOCAL_INSTALLATION) LOG_INFO(lg, "RUNNING LOCAL INSTALLATION - STANDALONE CS!");
  boost::asio::signal_set signals(ioc, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) record_stop({"", "KeyboardInterrupt", "()", 0});
  });
  set_stop_handler([&](const StopRequest&) { ioc.stop(); });
  ioc.run();
  if (auto r = stop_requested()) {
    std::printf("%s\n%s\n%s\nExit\n", r->text.c_str(), r->kind.c_str(), r->args.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace ocpp_cs
