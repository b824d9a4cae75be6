// A charge point session of the local installation, admitted as a connection is, fed one message
// per input line (a line ">payload" sets how the charge point answers the session's own CALLs
// from then on). Every CALL the session read gets exactly one answer, everything it sends is
// JSON, its loop ends when the connection closes, and its memory stays bounded.
#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <map>
#include <variant>

#include "base/utf8.hpp"
#include "harnesses/support.hpp"
#include "ocpp/frames.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/settings.hpp"

namespace ocpp_fuzz {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// What one session may hold beyond its state at admission, whatever it is sent: the request
// queue is bounded in bytes (1 MiB), the rest is per-connector state of a few entries.
constexpr std::size_t kSessionMemoryBound = 8 << 20;

struct Answers {
  std::map<std::string, int> by_id;  // answers under ids that JSON carries unchanged
  int total = 0;
};

// Takes what the session sent: each text is JSON; CALLRESULTs and CALLERRORs are counted.
void collect(AnsweringConnection& conn, Answers& answers) {
  while (auto text = conn.take_sent()) {
    require_json_text(*text, "a message of the session");
    const json::value v = json::parse(*text);
    const auto* frame = v.if_array();
    require(frame && frame->size() >= 2 && (*frame)[0].is_int64() && (*frame)[1].is_string(),
            "the session sent no OCPP-J message: " + *text);
    const auto type = (*frame)[0].get_int64();
    require(type >= 2 && type <= 4, "the session sent an unknown message type: " + *text);
    if (type == 2) continue;  // its own CALL, answered by the connection
    ++answers.total;
    ++answers.by_id[std::string((*frame)[1].get_string())];
  }
}

// The id under which the session must answer `line`, if it must.
std::optional<std::string> answerable_id(std::string_view line) {
  json::value doc;
  const auto parsed = ocpp::read_frame(line, doc);
  if (const auto* e = std::get_if<ocpp::FrameError>(&parsed)) {
    if (e->answerable()) return e->id;
    return std::nullopt;
  }
  const auto& f = std::get<ocpp::Frame>(parsed);
  if (f.type == ocpp::MessageType::kCall) return std::string(f.id);
  return std::nullopt;
}

// One session fed `input` under a validation mode.
void run_session(std::string_view input, ocpp::Validation validation) {
  InputLoop loop(validation);
  auto& io = loop.io;
  auto conn = std::make_shared<AnsweringConnection>();
  {
    auto cp = std::make_shared<ocpp_cs::ChargePoint>("CP1", conn, loop.services);

    // Admitted as a new connection is: registered, configured, then its receive loop.
    bool admitted = false;
    asio::co_spawn(io, cp->try_cp_connect(), [&](std::exception_ptr e, bool ok) { admitted = !e && ok; });
    run_until_idle(io);
    require(admitted && cp->state().infra_id, "the local installation refused the charge point");
    loop.services->registry->set(*cp->state().infra_id, cp);
    cp->set_ocpp_config_default_values();
    if (cp->state().is_lama.value_or(false)) cp->set_lama_config();
    bool ended = false;
    asio::co_spawn(io, cp->run(), [&](std::exception_ptr, ocpp::SessionEnd) { ended = true; });
    run_until_idle(io);

    Answers answers;
    collect(*conn, answers);
    std::map<std::string, int> expected;
    int expected_total = 0;
    const std::size_t baseline = allocated_bytes();

    for (const auto line : lines(input)) {
      if (!line.empty() && line.front() == '>') {
        conn->answer = std::string(line.substr(1));
        continue;
      }
      if (ended) break;
      conn->push(std::string(line));
      run_until_idle(io);
      collect(*conn, answers);
      if (conn->pending_in() == 0) {  // read, not left behind by a loop that ended
        if (auto id = answerable_id(line)) {
          ++expected_total;
          if (ocpp_cs::utf8::is_valid(*id)) ++expected[*id];
        }
      }
      const std::size_t now = allocated_bytes();
      require(now <= baseline || now - baseline <= kSessionMemoryBound,
              "the session holds " + std::to_string(now - baseline) + " bytes more than at admission");
    }

    conn->close_remote();
    run_until_idle(io);
    collect(*conn, answers);
    require(ended, "the receive loop did not end when the connection closed");

    for (const auto& [id, n] : expected) {
      const auto it = answers.by_id.find(id);
      const int got = it == answers.by_id.end() ? 0 : it->second;
      require(got == n, "CALL " + id + " read " + std::to_string(n) + " times, answered " + std::to_string(got) +
                            " times");
    }
    require(answers.total == expected_total, std::to_string(expected_total) + " answerable CALLs read, " +
                                                 std::to_string(answers.total) + " answers sent");
  }
}

}  // namespace

// Each input is played against a strict session and a tolerant one, whose normalising reading
// sees the same outside input.
int session(const std::uint8_t* data, std::size_t size) {
  init_service_environment();
  const std::string_view input = as_text(data, size);
  run_session(input, ocpp::Validation::strict);
  run_session(input, ocpp::Validation::tolerant);
  return 0;
}

}  // namespace ocpp_fuzz
