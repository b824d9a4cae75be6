/*
 * Turns command line arguments into an Options value, an error text or a help request.
 * parse_options walks the arguments once and writes each value through a table of setters into one
 * local Options, stopping at the first argument it can't accept. Only after the walk is the URL
 * split by parse_target, so the default URL takes the same path as a given one. The options member
 * is filled only at the very end, so a caller that finds it empty looks at help and error.
 */
#include "loadgen/options.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <fmt/format.h>
#include <functional>
#include <map>

namespace loadgen {

std::optional<Target> parse_target(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u || u->scheme() != "ws" || u->host().empty()) return std::nullopt;
    Target t;
    t.host = u->host();
    // The URL host keeps the brackets of an IPv6 literal, while Target carries the bare address:
    // [::1] becomes ::1.
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = u->has_port() ? std::string(u->port()) : "80";
    // The path stays percent-encoded, so escapes typed by the user are kept. It is never empty
    // after this line, which the call to back() below relies on.
    t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (t.path.back() != '/') t.path += '/';
    return t;
}

namespace {

// Accepts s only if the number uses up the whole string, so "10s" and an empty string fail, as
// does a minus sign for an unsigned T. On failure out keeps its old value.
template <class T>
bool parse_number(std::string_view s, T& out, T lo, T hi) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string_view>& args) {
    ParsedOptions r;
    Options o;
    using Setter = std::function<bool(std::string_view)>;
    // field, lo and hi must have exactly the same type, because parse_number deduces one T from
    // all three. That is why the bounds below are spelled 0u, 0.1 or std::uint64_t{1}.
    auto num = [](auto& field, auto lo, auto hi) {
        return Setter([&field, lo, hi](std::string_view v) { return parse_number(v, field, lo, hi); });
    };
    // The setters hold references into o, so they may run only while o is alive and not yet moved
    // from. A setter returning false ends the parse. A repeated option overwrites the earlier
    // value, and -n and --charge-points share one field.
    const std::map<std::string_view, Setter> with_value{
        {"--url", [&](std::string_view v) { o.url = v; return true; }},
        {"--prefix", [&](std::string_view v) { o.prefix = v; return !v.empty() && v.find('/') == v.npos; }},
        {"--first", num(o.first, std::uint64_t{0}, std::uint64_t{1} << 40)},
        {"-n", num(o.charge_points, std::uint64_t{1}, std::uint64_t{1000000})},
        {"--charge-points", num(o.charge_points, std::uint64_t{1}, std::uint64_t{1000000})},
        {"--ramp", num(o.ramp, 0.1, 1e6)},
        {"--scenario", [&](std::string_view v) {
             auto s = parse_scenario(v);
             if (s) o.script.scenario = *s;
             return s.has_value();
         }},
        {"--id-tag", [&](std::string_view v) { o.script.id_tag = v; return !v.empty() && v.size() <= 20; }},
        {"--meter-interval", num(o.script.meter_interval, 0.0, 3600.0)},
        {"--meters-per-session", num(o.script.meters_per_session, 0u, 1000000u)},
        {"--connectors", num(o.script.connectors, 0u, 100u)},
        {"--window", num(o.window, 1u, 1000u)},
        {"--rate", num(o.rate, 0.0, 1e7)},
        {"--duration", num(o.duration, 0.1, 86400.0)},
        {"--requests", num(o.requests, std::uint64_t{0}, std::uint64_t{1} << 40)},
        {"--pid", num(o.pid, 1, 1 << 30)},
        {"--threads", num(o.threads, 1, 2)},
        {"--sources", num(o.sources, 1, 254)},
        {"--connect-timeout", num(o.connect_timeout, 0.1, 600.0)},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto a = args[i];
        // Help wins over whatever follows it, but an error in an earlier argument has already
        // returned.
        if (a == "-h" || a == "--help") {
            r.help = true;
            return r;
        }
        if (a == "--json") { o.json = true; continue; }
        if (a == "--quiet") { o.quiet = true; continue; }
        auto it = with_value.find(a);
        if (it == with_value.end()) {
            r.error = fmt::format("unknown option {}", a);
            return r;
        }
        if (i + 1 >= args.size()) {
            r.error = fmt::format("{} needs a value", a);
            return r;
        }
        // The increment consumes the value, so the loop doesn't read it as an option. It also
        // means that "--prefix --json" takes --json as the prefix.
        if (!it->second(args[++i])) {
            r.error = fmt::format("bad value for {}: {}", a, args[i]);
            return r;
        }
    }
    auto target = parse_target(o.url);
    if (!target) {
        r.error = fmt::format("bad URL {} (expected ws://host:port/path/)", o.url);
        return r;
    }
    o.target = *target;
    // Moving o is the last use of it; the setters still refer to the moved-from object.
    r.options = std::move(o);
    return r;
}

// The defaults in parentheses are typed by hand, so a changed initialiser or a changed bound in
// parse_options needs a matching edit here. The text is returned without formatting, so its braces
// are single.
std::string usage() {
    return R"(Usage: ocpp-loadgen [options]
Simulates OCPP 1.6 charge points, each on its own WebSocket (subprotocol ocpp1.6), against a
central system, and reports throughput, latency and the server's resident memory.

  --url URL               base URL; the charge point id is appended (ws://127.0.0.1:9000/ocpp/)
  --prefix P              charge point id prefix: ids are <P><n> (LG)
  --first N               number of the first charge point (1)
  -n, --charge-points N   simulated charge points (1)
  --ramp R                new connections per second during ramp-up (1000)
  --scenario S            heartbeat | status | session | idle | arrival (heartbeat)
                            every charge point first sends BootNotification;
                            session: Authorize, StartTransaction, MeterValues..., StopTransaction
                            idle: connect and boot, then hold the connection
  --meter-interval S      seconds between MeterValues of one charge point (0: as fast as allowed)
  --meters-per-session M  MeterValues per transaction; 0: never stop the transaction (10)
  --connectors C          arrival: statuses reported for connectors 0 to C (2)
  --id-tag T              id tag for Authorize/StartTransaction (LOADGEN)
  --window W              unanswered requests allowed per charge point (1)
  --rate R                aggregate target rate in requests/s; 0 = flat out within the window (0)
  --duration S            seconds of measurement after the ramp-up (10)
  --requests N            stop after N answers in the measurement (no limit; duration still bounds)
  --pid PID               central system process: report its VmRSS before and after, and its
                          CPU time per answer in the measurement
  --threads T             io threads, 1 or 2 (1)
  --sources K             spread connections over source addresses 127.0.0.1..127.0.0.K (1)
  --connect-timeout S     TCP connect + WebSocket handshake limit per connection (10)
  --json                  print the results as JSON on stdout (the table goes to stderr)
  --quiet                 no progress lines
  -h, --help              this text
Requests from the central system are answered with {"status":"Accepted"} or the smallest valid
answer of their action.
)";
}

}  // namespace loadgen
