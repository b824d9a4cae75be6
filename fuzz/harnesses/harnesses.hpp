#pragma once
// The fuzz harnesses as plain functions: the libFuzzer programs under fuzz/ wrap them, and the
// corpus replay of the test command calls the same functions on the committed inputs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ocpp_fuzz {

using HarnessFn = int (*)(const std::uint8_t* data, std::size_t size);

// Method, target and body of one request to the HTTP API, with one charge point connected.
int http_api(const std::uint8_t* data, std::size_t size);
// One OCPP-J message through the frame reader, the schema checks and both key namings.
int ocpp_frame(const std::uint8_t* data, std::size_t size);
// A session of the local installation fed a sequence of messages, one per line.
int session(const std::uint8_t* data, std::size_t size);
// Date-time texts through every reader of the service and back through its writers.
int datetime(const std::uint8_t* data, std::size_t size);
// OCMF texts and the meter configuration of a DataTransfer.
int meter_data(const std::uint8_t* data, std::size_t size);
// Authorization headers and certificates forwarded by a TLS-terminating proxy.
int credentials(const std::uint8_t* data, std::size_t size);
// Messages between the nodes of a cluster, as the broker delivers them and as signed by a node.
int cluster_message(const std::uint8_t* data, std::size_t size);
// A payload read into the typed messages of an action, against the general validator.
int typed_messages(const std::uint8_t* data, std::size_t size);

struct Harness {
  const char* name;  // also the folder of its corpus: fuzz/corpus/<name>/
  HarnessFn run;
};
std::span<const Harness> all_harnesses();

// A property of the service that an input broke. Fuzzing aborts (the fuzzer keeps the input);
// the corpus replay installs a handler that turns it into a test failure instead.
[[noreturn]] void violation(const std::string& what);
using ViolationHandler = void (*)(const std::string& what);
void set_violation_handler(ViolationHandler handler);

}  // namespace ocpp_fuzz
