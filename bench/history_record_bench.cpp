// Cost of the history record of a typical MeterValues exchange: building the record from the
// request fields and writing its JSON form.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "mqtt/influx_data.hpp"

namespace {

const boost::json::value& meter_values_request() {
  // Parsed once, on the first call. Both benchmarks call this before their timed loop, so parsing
  // stays out of the figures.
  static const boost::json::value v = boost::json::parse(R"({
    "connector_id": 1, "transaction_id": 48213377,
    "meter_value": [{"timestamp": "2024-05-01T10:00:00.123Z", "sampled_value": [
      {"value": "12345.6", "context": "Sample.Periodic", "measurand": "Energy.Active.Import.Register", "unit": "Wh"},
      {"value": "15.9", "context": "Sample.Periodic", "measurand": "Current.Import", "phase": "L1", "unit": "A"},
      {"value": "16.1", "context": "Sample.Periodic", "measurand": "Current.Import", "phase": "L2", "unit": "A"},
      {"value": "15.7", "context": "Sample.Periodic", "measurand": "Current.Import", "phase": "L3", "unit": "A"}]}]})");
  return v;
}

// Times the full path: each turn wraps the request in a new TextValue, builds a record from it and
// writes the JSON.
void BM_MeterValuesRecord(benchmark::State& state) {
  const auto& request = meter_values_request();
  for (auto _ : state) {
    auto record = mqtt::make_history_record("CP-0042*", "MeterValues", ocpp_cs::TextValue(request), ocpp_cs::TextMap{});
    std::string json = record.get_influx_ready_data();
    // Makes the string count as used, so that the optimizer cannot drop the work that produced it.
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_MeterValuesRecord);

// The record is built once, outside the loop. Subtracting this figure from that of
// BM_MeterValuesRecord gives roughly the cost of building the record.
void BM_MeterValuesJsonFormOnly(benchmark::State& state) {
  auto record = mqtt::make_history_record("CP-0042*", "MeterValues", ocpp_cs::TextValue(meter_values_request()),
                                          ocpp_cs::TextMap{});
  for (auto _ : state) {
    std::string json = record.get_influx_ready_data();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_MeterValuesJsonFormOnly);

}  // namespace
