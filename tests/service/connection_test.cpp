#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <future>

#include "ocpp_cs/connections.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "support/service_fixture.hpp"
#include "support/thrown.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

bool registered(ServiceRunner& svc, const std::string& infra) {
  return svc.on_loop([&] { return svc.registry().contains(infra); });
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace

TEST(Handshake, PlainHttpGets426) {
  ServiceRunner svc;
  auto a = http_request(svc.ws_port(), "GET", "/ocpp/CP1");
  EXPECT_EQ(a.status, 426);
  EXPECT_EQ(a.reason, "Upgrade Required");
  EXPECT_EQ(a.header("Content-Type"), "text/plain");
  EXPECT_EQ(a.header("Upgrade"), "websocket");
  EXPECT_EQ(a.header("Connection"), "Upgrade, close");
  EXPECT_EQ(a.body, "This server only accepts WebSocket connections.");
}

TEST(Handshake, UpgradeWithoutKeyGets400) {
  ServiceRunner svc;
  auto a = http_request(svc.ws_port(), "GET", "/ocpp/CP1", "", {{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Missing required WebSocket header. Rejecting.");
}

namespace {

const std::vector<std::pair<std::string, std::string>> kUpgradeHeaders{
    {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
    {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Protocol", "ocpp1.6"}};

}  // namespace

// An id must be text that API answers, history records and log lines carry as it is: bytes that
// are no UTF-8, and control characters, are refused before the upgrade, with one log line.
TEST(Handshake, IdsThatAreNoCleanTextGet400) {
  LogLines log;
  ServiceRunner svc;
  const char* refused[] = {"/ocpp/CP\xff", "/ocpp/\xc3", "/ocpp/a\xed\xa0\x80", "/ocpp/\xc0\xafx",
                           "/ocpp/next\xc2\x85line", "/x\xff/ok/\xf4\x90\x80\x80"};
  for (const std::string target : refused) {
    auto a = http_request(svc.ws_port(), "GET", target, "", kUpgradeHeaders);
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.reason, "Bad Request");
    EXPECT_EQ(a.header("Content-Type"), "text/plain");
    EXPECT_EQ(a.body, "Invalid charge point id. Rejecting.");
    WsClient c;
    EXPECT_FALSE(c.connect(svc.ws_port(), target)) << target;
  }
  EXPECT_EQ(log.count("is not valid UTF-8 or contains control characters. Rejecting."), 2 * std::size(refused));
  EXPECT_TRUE(log.contains("Charge point id 'CP\\xff' is not valid UTF-8 or contains control characters. Rejecting."));
  EXPECT_FALSE(log.contains("is trying to connect to CS"));

  // Only the last segment is the id; well-formed text beyond ASCII is admitted.
  WsClient ok;
  ASSERT_TRUE(ok.connect(svc.ws_port(), "/\xff/Ladestation-\xc3\xa4"));
  EXPECT_EQ(ok.call("Heartbeat", {}).size(), 3u);
  auto infra = http_request(svc.http_port(), "POST", "/get_connected_infra");
  ASSERT_EQ(infra.status, 200);
  EXPECT_EQ(infra.json().at("infra").at(0).at("infra_id"), "Ladestation-\xc3\xa4*") << infra.body;
}

// Paths and headers of up to 16 KiB reach the handshake check; its log lines keep a few hundred
// bytes of each value and mark the cut.
TEST(Handshake, LongValuesAreCutInTheLog) {
  LogLines log;
  ServiceRunner svc;
  const std::string path = "/ocpp/" + std::string(5000, 'p');
  auto a = http_request(svc.ws_port(), "GET", path, "",
                        {{"User-Agent", std::string(5000, 'u')}, {"X-Forwarded-For", std::string(3000, 'f')}});
  EXPECT_EQ(a.status, 426);
  std::size_t seen = 0;
  for (const auto& line : log.lines()) {
    if (line.find("New connection attempt") == std::string::npos &&
        line.find("Invalid WebSocket Upgrade Request") == std::string::npos)
      continue;
    ++seen;
    EXPECT_LT(line.size(), 1500u) << line.substr(0, 200);
    EXPECT_NE(line.find("more bytes]"), std::string::npos) << line.substr(0, 200);
  }
  EXPECT_EQ(seen, 2u);
  EXPECT_TRUE(log.contains("User-Agent=" + std::string(256, 'u') + "...[4744 more bytes]"));
  EXPECT_TRUE(log.contains("Path=/ocpp/" + std::string(250, 'p') + "...[4750 more bytes]"));
}

TEST(Handshake, OtherOrNoSubprotocolNeverReachesAdmission) {
  LogLines log;
  ServiceRunner svc;
  for (auto offered : {std::vector<std::string>{"ocpp2.0.1"}, std::vector<std::string>{}}) {
    WsClient c;
    ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/CP1", offered));
    EXPECT_TRUE(c.wait_closed());
  }
  EXPECT_TRUE(log.contains("Protocols Mismatched | Expected Subprotocols: ['ocpp1.6'], but client supports ocpp2.0.1"));
  EXPECT_TRUE(log.wait_for("Unexpected error in on_connect"));
  EXPECT_FALSE(log.contains("is trying to connect to CS"));
  EXPECT_FALSE(registered(svc, "CP1*"));
}

TEST(Connection, OcppIdIsTheLastPathSegmentUnchanged) {
  ServiceRunner svc;
  const std::pair<const char*, const char*> cases[] = {
      {"/ocpp/CP1", "CP1*"}, {"/a/b/CP1?x=1", "CP1?x=1*"}, {"/CP%201", "CP%201*"}};
  for (auto [target, infra] : cases) {
    WsClient c;
    ASSERT_TRUE(c.connect(svc.ws_port(), target));
    EXPECT_EQ(c.agreed_subprotocol(), "ocpp1.6");
    auto answer = c.call("Heartbeat", {});
    ASSERT_EQ(answer.size(), 3u) << target;
    EXPECT_TRUE(registered(svc, infra)) << target;
    c.close();
    EXPECT_TRUE(eventually([&] { return !registered(svc, infra); })) << target;
  }
}

TEST(Connection, EmptyIdIsClosedAndTopicCharactersAreAdmitted) {
  LogLines log;
  ServiceRunner svc;
  {
    WsClient c;
    ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/"));
    EXPECT_TRUE(c.wait_closed());
  }
  EXPECT_TRUE(log.contains("Client didn't present a valid charge point id. Closing Connection"));
  EXPECT_EQ(svc.on_loop([&] { return svc.registry().size(); }), 0u);
  // MQTT wildcards are the broker's concern, not admission's: a local installation has no broker.
  for (auto [target, infra] : {std::pair{"/ocpp/a+b", "a+b*"}, std::pair{"/ocpp/bad#id", "bad#id*"}}) {
    WsClient c;
    ASSERT_TRUE(c.connect(svc.ws_port(), target));
    EXPECT_EQ(c.call("Heartbeat", {}).size(), 3u) << target;
    EXPECT_TRUE(registered(svc, infra)) << target;
  }
}

TEST(Connection, ControlCharactersInIdsAreRecognised) {
  const std::pair<std::string, bool> cases[] = {
      {"CP1", false}, {"a+b#c", false}, {"Ladestation-\xc3\xa4", false}, {std::string("a\0b", 3), true},
      {"a\tb", true}, {"a\x1f", true}, {"a\x7f", true},
  };
  for (const auto& [id, refused] : cases) EXPECT_EQ(ocpp_cs::has_control_characters(id), refused) << id;
}

TEST(Requests, UnknownActionAndInvalidRequest) {
  LogLines log;
  ServiceRunner svc;
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/CP1"));
  auto a = c.call("FooBar", {});
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[2], "NotImplemented");
  // A request its schema refuses: answered with a CALLERROR, then the connection is closed.
  auto bad = c.call("BootNotification", {{"chargePointVendor", 5}});
  ASSERT_EQ(bad.size(), 5u);
  EXPECT_EQ(bad[0].as_int64(), 4);
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(log.wait_for("Infrastructure CP1* sent invalid request: CP1"));
  EXPECT_TRUE(log.wait_for("Unexpected error in on_connect: Connection closed due to invalid request!"));
}

// The answer to the request with this id; the service's own requests meanwhile are accepted.
static std::optional<json::array> answer_to(WsClient& c, const std::string& id) {
  for (int i = 0; i < 50; ++i) {
    auto text = c.recv();
    if (!text) return std::nullopt;
    auto frame = json::parse(*text).as_array();
    if (frame.at(0) == 2) {
      c.send_text(json::serialize(json::array{3, frame.at(1), json::object{{"status", "Accepted"}}}));
      continue;
    }
    if (frame.at(1).is_string() && frame.at(1).get_string() == id) return frame;
  }
  return std::nullopt;
}

TEST(Requests, MessagesAreReadWhateverTheirSizeAndFraming) {
  ServiceRunner svc;
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/FRAMES"));
  auto data_transfer = [](const std::string& id, const std::string& data) {
    return json::serialize(json::array{2, id, "DataTransfer", json::object{{"vendorId", "V"}, {"data", data}}});
  };
  // Two-byte characters from byte 49 on: the piece ends at 1000 and 2000, and the end of the
  // service's first read of a message at 640, fall inside one.
  std::string accented;
  for (int i = 0; i < 3000; ++i) accented += "\xc3\xa9";
  const std::string heartbeat = R"([2,"HB","Heartbeat",{}])";
  const std::string long_text = data_transfer("LONG", std::string(5000, 'x'));
  const std::string utf8 = data_transfer("UTF8", accented);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string id;
  };
  const Case cases[] = {
      {"short, one frame", {heartbeat}, "HB"},
      {"long, one frame", {long_text}, "LONG"},
      {"long, in pieces across the first read", {long_text.substr(0, 10), long_text.substr(10, 990), long_text.substr(1000)}, "LONG"},
      {"empty frames among the pieces", {"", heartbeat.substr(0, 5), "", heartbeat.substr(5)}, "HB"},
      {"characters split between pieces", {utf8.substr(0, 1000), utf8.substr(1000, 1000), utf8.substr(2000)}, "UTF8"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.send_pieces(k.pieces);
    const auto answer = answer_to(c, k.id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at(0), 3);
  }
  // A binary message is no OCPP-J message: passed over, the next one answered.
  c.send_pieces({std::string(300, '\x01')}, true);
  c.send_text(heartbeat);
  const auto after_binary = answer_to(c, "HB");
  ASSERT_TRUE(after_binary);
  EXPECT_EQ(after_binary->at(0), 3);
  EXPECT_TRUE(registered(svc, "FRAMES*"));
}

TEST(Requests, InvalidRequestEndsTheSessionSoTheChargePointCanReturnAtOnce) {
  LogLines log;
  ServiceRunner svc;
  {
    WsClient c;
    ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/L3"));
    c.send_text(R"([2,"1","BootNotification",{"chargePointVendor":5,"chargePointModel":"M"}])");
    EXPECT_TRUE(c.wait_closed());
  }
  EXPECT_TRUE(log.wait_for("Removed Infrastructure L3* (session="));
  EXPECT_FALSE(registered(svc, "L3*"));
  EXPECT_EQ(http_request(svc.http_port(), "POST", "/is_evse_online_all").json().at("message"), "[]");
  // Well inside the reconnect threshold: admitted, not refused as a double connection.
  WsClient again;
  ASSERT_TRUE(again.connect(svc.ws_port(), "/ocpp/L3"));
  EXPECT_EQ(again.call("Heartbeat", {}).size(), 3u);
  EXPECT_FALSE(log.contains("Active connection for L3* still alive"));
}

TEST(StalledChargePoint, ABlockedSendEndsTheConnectionAndTheCommandAnswers) {
  struct Case {
    const char* name;
    double response_timeout;
    int ping_interval, ping_timeout;
    const char* closing_line;
  };
  const Case cases[] = {
      // The send's own deadline.
      {"send deadline", 1, 600, 600, "send not completed within 1000 ms"},
      // The keep-alive's time-out, although its ping waits behind the blocked write.
      {"ping time-out", 60, 2, 1, "keepalive ping timeout"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LogLines log;
    ServiceRunner svc([&](ocpp_cs::Settings& s) {
      s.OCPP_CS.RESPONSE_TIMEOUT = k.response_timeout;
      s.OCPP_CS.WEBSOCKETS_PING_INTERVAL = k.ping_interval;
      s.OCPP_CS.WEBSOCKETS_PING_TIMEOUT = k.ping_timeout;
    });
    // Answers the configuration requests of its admission, then never reads again.
    std::optional<WsClient> cp(std::in_place);
    cp->receive_buffer_size = 4096;
    ASSERT_TRUE(cp->connect(svc.ws_port(), "/ocpp/STALL"));
    for (int i = 0; i < 20; ++i) {
      const auto seen = cp->server_calls.size();
      std::this_thread::sleep_for(50ms);
      cp->call("Heartbeat", {});
      if (i >= 3 && cp->server_calls.size() == seen) break;
    }
    // A frame far larger than both socket buffers can hold: its write blocks.
    svc.post([&svc] {
      auto session = svc.registry().find("STALL*");
      boost::asio::co_spawn(svc.ioc(), session->connection()->send(std::string(16 << 20, 'x')),
                            [](std::exception_ptr, bool) {});
    });
    const std::string body = json::serialize(json::object{{"vendor_id", "V"}, {"message_id", "M"}});
    auto answer = std::async(std::launch::async, [&] {
      return http_request(svc.http_port(), "POST", "/data_transfer/STALL*", body).status;
    });
    const bool answered = answer.wait_for(15s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the command never answered";
    if (!answered) cp.reset();  // closes the socket: unblocks the service so the test can end
    answer.get();
    EXPECT_TRUE(eventually([&] { return !registered(svc, "STALL*"); }, 10s));
    EXPECT_TRUE(log.wait_for(k.closing_line));
  }
}

TEST(Commands, CallTimesOutWhenTheChargePointIsSilent) {
  ServiceRunner svc([](ocpp_cs::Settings& s) { s.OCPP_CS.RESPONSE_TIMEOUT = 0.3; });
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/CP1"));
  c.call("Heartbeat", {});
  auto result = std::make_shared<std::promise<std::string>>();
  svc.post([&svc, result] {
    auto cp = svc.registry().find("CP1*");
    boost::asio::co_spawn(
        svc.ioc(), cp->session().call("Reset", {{"type", "Soft"}}),
        [result](std::exception_ptr e, json::object) {
          try {
            if (e) std::rethrow_exception(e);
            result->set_value("answered");
          } catch (const ocpp::TimeoutError&) {
            result->set_value("timeout");
          } catch (const std::exception& ex) {
            result->set_value(ex.what());
          }
        });
  });
  auto fut = result->get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "timeout");
}

namespace {

// Connects a first charge point, pins the clock `minutes` after its creation, then connects a
// second one with the same id. The first client keeps reading meanwhile, as a real one would.
struct DoubleConnection {
  ServiceRunner svc;
  WsClient first, second;
  bool second_accepted = false;
  std::future<bool> first_closed;

  DoubleConnection(double minutes, bool expect_replacement) {
    using namespace ocpp_cs;
    const DateTime t0{2024, 5, 1, 10, 0, 0, 0};
    clock::set_override([t0] { return t0; });
    EXPECT_TRUE(first.connect(svc.ws_port(), "/ocpp/CP1"));
    EXPECT_EQ(first.call("Heartbeat", {}).size(), 3u);
    const auto later = t0.plus(std::chrono::microseconds(static_cast<long long>(minutes * 60e6)));
    clock::set_override([later] { return later; });
    if (expect_replacement)
      first_closed = std::async(std::launch::async, [this] { return first.wait_closed(std::chrono::seconds(15)); });
    EXPECT_TRUE(second.connect(svc.ws_port(), "/ocpp/CP1"));
    // Generous: the old session's closing handshake comes first, and loaded CI machines are slow.
    second_accepted = second.call("Heartbeat", {}, 10s).size() == 3u;
  }
  ~DoubleConnection() { ocpp_cs::clock::set_override({}); }
};

}  // namespace

TEST(DoubleConnectionRule, YoungSessionKeepsItsPlace) {
  LogLines log;
  DoubleConnection d(4.9, false);
  EXPECT_FALSE(d.second_accepted);
  EXPECT_TRUE(d.second.wait_closed());
  EXPECT_TRUE(log.contains("Client already connected \u2013 Minutes since last heartbeat: 4.9"));
  EXPECT_TRUE(log.contains("Active connection for CP1* still alive (4.9 min). Rejecting new connection."));
  EXPECT_EQ(d.first.call("Heartbeat", {}).size(), 3u);
}

TEST(DoubleConnectionRule, StaleSessionIsReplaced) {
  LogLines log;
  DoubleConnection d(5.0, true);
  EXPECT_TRUE(d.second_accepted);
  EXPECT_TRUE(d.first_closed.get());
  EXPECT_TRUE(log.contains("Stale connection detected \u2013 closing old connection (5.0 min old)"));
  EXPECT_TRUE(log.wait_for("Skipping removal of CP1* due to session mismatch or already replaced."));
  EXPECT_TRUE(registered(d.svc, "CP1*"));
  EXPECT_EQ(d.second.call("Heartbeat", {}).size(), 3u);
}

// A connection's usual life (admission, requests answered, a command, the close) is all values
// and branches on the service's loop: an exception there means a normal path took the error path.
TEST(UsualSession, ThrowsNothingOnTheServiceLoop) {
  ServiceRunner svc;
  const auto thrown = [&svc] { return svc.on_loop([] { return exceptions_thrown_here(); }); };
  const std::size_t before = thrown();
  {
    WsClient c;
    ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/CP1"));
    ASSERT_TRUE(eventually([&] { return registered(svc, "CP1*"); }));
    EXPECT_EQ(c.call("BootNotification", {{"chargePointVendor", "V"}, {"chargePointModel", "M"}})[0], 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.call("Heartbeat", {})[0], 3);
    EXPECT_EQ(c.call("StatusNotification", {{"connectorId", 1}, {"errorCode", "NoError"}, {"status", "Available"}})[0], 3);
    EXPECT_EQ(c.call("NoSuchAction", {})[0], 4);  // answered with a CALLERROR, not thrown
    c.close();
  }
  ASSERT_TRUE(eventually([&] { return !registered(svc, "CP1*"); }));
  EXPECT_EQ(thrown(), before);
  // The count sees a throw on the loop: the equality above is not the count's blindness.
  svc.on_loop([] {
    try {
      throw std::runtime_error("counted");
    } catch (const std::exception&) {
    }
  });
  EXPECT_EQ(thrown(), before + 1);
}
