#pragma once
// Final results of a run, as a table for people and as JSON for scripts.
#include "loadgen/histogram.hpp"
#include "loadgen/script.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace loadgen {

struct Results {
    std::string scenario;
    std::string url;
    std::uint64_t charge_points = 0;
    std::uint32_t window = 1;
    double rate = 0;
    std::uint64_t up = 0, failed = 0, booted = 0, dropped = 0;
    std::uint64_t sent = 0, answers = 0, errors = 0, server_calls = 0, bad_frames = 0;
    double settled_s = 0;              // from the first connection until every charge point booted or failed
    double measured_s = 0;             // measurement window (after the ramp-up)
    std::uint64_t measured_answers = 0;
    std::array<std::uint64_t, kActionCount> measured_by_action{};
    Histogram latency;                 // ns, requests sent inside the window
    std::int64_t rss_start_kib = -1;   // -1: not measured
    std::int64_t rss_end_kib = -1;
    double server_cpu_s = -1;          // server user+system CPU over the window; -1: not measured

    double throughput() const { return measured_s > 0 ? double(measured_answers) / measured_s : 0.0; }
    // Growth of the server's resident memory per connection that came up; -1 when unknown.
    double rss_per_connection_bytes() const;
    // Server CPU per answer in the window, in microseconds; -1 when unknown.
    double server_cpu_us_per_answer() const;
};

std::string render_table(const Results& r);
std::string render_json(const Results& r);

}  // namespace loadgen
