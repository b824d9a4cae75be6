/*
 * Derives per-connection and per-answer costs from the raw counters in Results and renders the
 * whole set in two forms. render_table builds aligned text and render_json one serialized object,
 * both from the same const Results, so neither affects the other. Figures that were not measured
 * are marked by negative values in Results; both renderers test for them and leave out the memory
 * or CPU part.
 */
#include "loadgen/report.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

namespace loadgen {
namespace json = boost::json;

namespace {
// Latencies are kept in nanoseconds and shown in milliseconds: 1234567 ns gives 1.234567.
double ms(std::uint64_t ns) { return double(ns) / 1e6; }
}  // namespace

// Spreads the growth over the connections that came up, not over those requested. From 10000 to
// 14000 KiB with 1000 up it is 4000 * 1024 / 1000 = 4096 bytes. The result is negative too when
// memory shrank, so test the inputs to learn whether it was measured.
double Results::rss_per_connection_bytes() const {
    if (rss_start_kib < 0 || rss_end_kib < 0 || up == 0) return -1;
    return double(rss_end_kib - rss_start_kib) * 1024.0 / double(up);
}

// For example 0.5 s of CPU over 20000 answers is 25 us each. The zero check avoids a division by
// zero when nothing was answered in the window.
double Results::server_cpu_us_per_answer() const {
    if (server_cpu_s < 0 || measured_answers == 0) return -1;
    return server_cpu_s * 1e6 / double(measured_answers);
}

std::string render_table(const Results& r) {
    std::string out;
    // Pads the label to 22 columns; a longer label is not cut but pushes its value to the right.
    auto row = [&](std::string_view k, const std::string& v) { out += fmt::format("{:<22}{}\n", k, v); };
    row("scenario", r.scenario);
    row("url", r.url);
    row("charge points", fmt::format("{} (up {}, failed {}, booted {}, dropped {})", r.charge_points, r.up,
                                     r.failed, r.booted, r.dropped));
    row("ramp-up", fmt::format("{:.2f} s until every charge point booted or failed", r.settled_s));
    row("load", fmt::format("window {} per charge point, {}", r.window,
                            r.rate > 0 ? fmt::format("target {:.0f} requests/s", r.rate) : std::string("flat out")));
    row("requests sent", std::to_string(r.sent));
    row("answers", fmt::format("{} ({} CALLERROR)", r.answers, r.errors));
    row("server requests", fmt::format("{} answered", r.server_calls));
    if (r.bad_frames) row("unmatched messages", std::to_string(r.bad_frames));
    row("measurement", fmt::format("{:.2f} s, {} answers", r.measured_s, r.measured_answers));
    row("throughput", fmt::format("{:.1f} answers/s", r.throughput()));
    // The index doubles as the Action value, so the counters must be filled in enum order. Actions
    // without answers get no row, and a window of zero length prints none at all, which also
    // guards the division.
    for (std::size_t a = 0; a < kActionCount; ++a)
        if (r.measured_by_action[a] && r.measured_s > 0)
            row(fmt::format("  {}", action_name(Action(a))),
                fmt::format("{:.1f} answers/s", double(r.measured_by_action[a]) / r.measured_s));
    row("latency (ms)", fmt::format("p50 {:.3f}  p90 {:.3f}  p99 {:.3f}  max {:.3f}  ({} samples)",
                                    ms(r.latency.percentile(0.5)), ms(r.latency.percentile(0.9)),
                                    ms(r.latency.percentile(0.99)), ms(r.latency.max()), r.latency.count()));
    if (r.rss_end_kib >= 0)
        row("server VmRSS", fmt::format("{} KiB before, {} KiB at end, {:.0f} B per connection", r.rss_start_kib,
                                        r.rss_end_kib, r.rss_per_connection_bytes()));
    if (r.server_cpu_s >= 0)
        row("server CPU", fmt::format("{:.2f} s in the window, {:.1f} us per answer", r.server_cpu_s,
                                      r.server_cpu_us_per_answer()));
    return out;
}

// Scripts read these keys by name, so renaming one breaks them. Unlike the table, the unmatched
// count is present even when it is zero.
std::string render_json(const Results& r) {
    // Built first because it is moved into the main object below. An action without answers has no
    // key, and with a zero-length window the rate is written as 0 to avoid dividing by zero.
    json::object by_action;
    for (std::size_t a = 0; a < kActionCount; ++a)
        if (r.measured_by_action[a])
            by_action[action_name(Action(a))] =
                r.measured_s > 0 ? double(r.measured_by_action[a]) / r.measured_s : 0.0;
    // Boost.JSON turns a braced list into an object when every element is a pair starting with a
    // string, which is how latency_ms becomes a nested object.
    json::object o{
        {"scenario", r.scenario},
        {"url", r.url},
        {"charge_points", r.charge_points},
        {"window", r.window},
        {"rate", r.rate},
        {"connections_up", r.up},
        {"connections_failed", r.failed},
        {"booted", r.booted},
        {"dropped", r.dropped},
        {"settled_s", r.settled_s},
        {"sent", r.sent},
        {"answers", r.answers},
        {"callerrors", r.errors},
        {"server_calls", r.server_calls},
        {"unmatched", r.bad_frames},
        {"measured_s", r.measured_s},
        {"measured_answers", r.measured_answers},
        {"throughput", r.throughput()},
        {"throughput_by_action", std::move(by_action)},
        {"latency_ms",
         {{"p50", ms(r.latency.percentile(0.5))},
          {"p90", ms(r.latency.percentile(0.9))},
          {"p99", ms(r.latency.percentile(0.99))},
          {"max", ms(r.latency.max())},
          {"samples", r.latency.count()}}},
    };
    // Without a measurement the keys are absent, not null, so a reader has to check for them.
    if (r.rss_end_kib >= 0) {
        o["rss_start_kib"] = r.rss_start_kib;
        o["rss_end_kib"] = r.rss_end_kib;
        o["rss_per_connection_bytes"] = r.rss_per_connection_bytes();
    }
    if (r.server_cpu_s >= 0) {
        o["server_cpu_s"] = r.server_cpu_s;
        o["server_cpu_us_per_answer"] = r.server_cpu_us_per_answer();
    }
    return json::serialize(o);
}

}  // namespace loadgen
