#pragma once
// What an MQTT client counts, into counters its owner hands it.
namespace prometheus {
class Counter;
}

namespace mqtt {

// Where a client counts its publications and reconnections. The counters are its owner's; one not
// given counts nothing.
struct MqttCounters {
  prometheus::Counter* publications = nullptr;          // messages handed to the broker
  prometheus::Counter* publication_failures = nullptr;  // messages the client refused
  prometheus::Counter* reconnections = nullptr;         // connections made again
};

}  // namespace mqtt
