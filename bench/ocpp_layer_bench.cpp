// Cost of one request through the OCPP-J layer's synchronous steps: reading the frame, checking
// it against its schema, renaming its fields, checking and writing the answer.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "ocpp/frames.hpp"
#include "ocpp/naming.hpp"
#include "ocpp/schema_registry.hpp"

namespace {

const char* kHeartbeat = R"([2,"19223201","Heartbeat",{}])";
const char* kStatus =
    R"([2,"19223202","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Charging","timestamp":"2024-05-01T10:00:00.000Z"}])";
const char* kMeterValues =
    R"([2,"19223203","MeterValues",{"connectorId":1,"transactionId":17,"meterValue":[{"timestamp":"2024-05-01T10:00:00.000Z","sampledValue":[{"value":"12345.6","context":"Sample.Periodic","measurand":"Energy.Active.Import.Register","unit":"Wh"},{"value":"16.1","measurand":"Current.Import","phase":"L1","unit":"A"},{"value":"16.0","measurand":"Current.Import","phase":"L2","unit":"A"},{"value":"15.9","measurand":"Current.Import","phase":"L3","unit":"A"}]}]}])";

// Each pass parses the text into an arena, checks the request in its wire form, converts its keys,
// then checks the prepared answer and writes it as the reply. The answer is built once, outside
// the arena and the timed loop, so its construction is not measured.
void round_trip(benchmark::State& state, const char* text, boost::json::object answer) {
  const auto& reg = ocpp::SchemaRegistry::instance();
  unsigned char buf[16 * 1024];
  boost::json::monotonic_resource mr(buf, sizeof buf);
  boost::json::value answer_value(answer);
  for (auto _ : state) {
    std::string reply;
    {
      // The inner block ends the life of doc and of everything else in the arena before
      // mr.release() takes the memory back.
      const boost::json::storage_ptr arena(&mr);
      boost::json::value doc(arena);
      auto r = ocpp::read_frame(text, doc);
      // The text must be a well-formed message whose action the registry knows: std::get throws on
      // a frame error, and s is dereferenced directly.
      const auto& f = std::get<ocpp::Frame>(r);
      const auto* s = reg.find(f.action);
      bool ok = ocpp::SchemaRegistry::is_valid(*s->request_wire, *f.payload);
      auto snake = ocpp::to_snake_case(f.payload->get_object());
      benchmark::DoNotOptimize(snake);
      ok = ok && ocpp::SchemaRegistry::is_valid(*s->response_snake, answer_value);
      if (ok) reply = ocpp::write_call_result(f.id, answer_value.get_object());
    }
    // A monotonic resource frees nothing by itself. Releasing it makes the next pass start again
    // at buf instead of moving on to heap blocks.
    mr.release();
    benchmark::DoNotOptimize(reply);
  }
}

void BM_Heartbeat(benchmark::State& s) {
  // The key is in snake_case because the answer is checked against response_snake.
  round_trip(s, kHeartbeat, boost::json::object{{"current_time", "2024-05-01T10:00:00Z"}});
}
void BM_StatusNotification(benchmark::State& s) { round_trip(s, kStatus, {}); }
void BM_MeterValues(benchmark::State& s) { round_trip(s, kMeterValues, {}); }

BENCHMARK(BM_Heartbeat);
BENCHMARK(BM_StatusNotification);
BENCHMARK(BM_MeterValues);

}  // namespace
