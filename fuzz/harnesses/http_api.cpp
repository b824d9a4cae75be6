// One request to the HTTP API through the real router, with one charge point connected ("CP1*",
// booted, connector 1 available) that answers every command at once. Input: a request line
// "METHOD TARGET[ ANSWER]", then the body; ANSWER is how the charge point answers the commands
// the request causes (see AnsweringConnection). The answer's status is one the API documents,
// and a JSON answer is valid UTF-8 JSON.
#include <boost/asio/co_spawn.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <algorithm>

#include "base/utf8.hpp"
#include "harnesses/support.hpp"
#include "net/router.hpp"
#include "ocpp_cs/api/routes.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/session_services.hpp"
#include "ocpp_cs/settings.hpp"
#include "support/state_access.hpp"
#include "base/text_form.hpp"

namespace ocpp_fuzz {

namespace {

namespace asio = boost::asio;

constexpr std::array<unsigned, 8> kStatuses = {200, 400, 403, 404, 405, 413, 422, 500};

struct Input {
  std::string method, target, answer, body;
};

Input read_input(std::string_view text) {
  Input in;
  const auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  if (nl != std::string_view::npos) in.body = std::string(text.substr(nl + 1));
  const auto sp1 = line.find(' ');
  in.method = std::string(line.substr(0, sp1));
  if (sp1 == std::string_view::npos) return in;
  line.remove_prefix(sp1 + 1);
  const auto sp2 = line.find(' ');
  in.target = std::string(line.substr(0, sp2));
  if (sp2 != std::string_view::npos) in.answer = std::string(line.substr(sp2 + 1));
  return in;
}

// Built once: the endpoints reach the sessions through these services' registry and store; each
// input registers its charge point there. Their executor is never used by the endpoints.
const std::shared_ptr<const ocpp_cs::SessionServices>& api_services() {
  static asio::io_context unused;
  static const auto s = ocpp_cs::make_session_services(harness_settings(), unused.get_executor(),
                                                       std::make_shared<ocpp_cs::database::LocalStore>());
  return s;
}

const net::Router& router() {
  static const auto r = ocpp_cs::api::build_router({api_services(), {}});
  return *r;
}

// The body as the server writes it.
std::string written_body(const net::Response& res) {
  return res.raw ? *res.raw : ocpp_cs::dump_json(res.json, ocpp_cs::kCompactJson);
}

void check_response(const net::Response& res, const Input& in) {
  const std::string request = in.method + " " + in.target;
  require(std::find(kStatuses.begin(), kStatuses.end(), res.status) != kStatuses.end(),
          request + " answered with status " + std::to_string(res.status));
  const std::string body = written_body(res);
  const std::string_view type = res.content_type;
  if (type.starts_with("application/json")) require_json_text(body, "the answer to " + request);
  else if (type.starts_with("text/") || type.starts_with("application/javascript"))
    require(ocpp_cs::utf8::is_valid(body), "the answer to " + request + " is not valid UTF-8");
}

}  // namespace

int http_api(const std::uint8_t* data, std::size_t size) {
  init_service_environment();
  const Input in = read_input(as_text(data, size));
  const net::Router& api = router();

  InputLoop loop;
  auto& io = loop.io;
  auto conn = std::make_shared<AnsweringConnection>();
  if (!in.answer.empty()) conn->answer = in.answer;
  {
    auto cp = std::make_shared<ocpp_cs::ChargePoint>("CP1", conn, loop.services);
    auto& state = ocpp_cs::testing::state_of(*cp);
    state.infra_id = "CP1*";
    state.is_lama = true;
    state.charge_point_vendor = "ABL";
    state.charge_point_model = "eMH3";
    state.firmware_version = "1.2.3";
    state.status.set(1, "Available");
    api_services()->registry->set(*state.infra_id, cp);
    struct Unregister {
      ~Unregister() { api_services()->registry->clear(); }
    } unregister;
    bool ended = false;
    asio::co_spawn(io, cp->run(), [&](std::exception_ptr, ocpp::SessionEnd) { ended = true; });
    run_until_idle(io);

    // The headers a backend's JSON client sends.
    net::HeaderList headers{{"Host", "127.0.0.1:8000"}, {"Content-Type", "application/json"}};
    auto req = net::make_request(in.method, in.target, std::move(headers), in.body);
    if (req) {
      std::optional<net::Response> res;
      std::exception_ptr escaped;
      asio::co_spawn(io, net::dispatch(api, *req), [&](std::exception_ptr e, net::Response r) {
        if (e) escaped = e;
        else res = std::move(r);
      });
      run_until_idle(io);
      require(!escaped, "an exception left the router on " + in.method + " " + in.target);
      require(res.has_value(), in.method + " " + in.target + " got no answer");
      check_response(*res, in);
    }  // else the server answers 400 itself

    conn->close_remote();
    run_until_idle(io);
    require(ended, "the charge point's receive loop did not end when its connection closed");
  }
  return 0;
}

}  // namespace ocpp_fuzz
