#pragma once
// Command line of ocpp-loadgen.
#include "loadgen/script.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

struct Target {
    std::string host;
    std::string port;
    std::string path;  // ends with '/'; the charge point id is appended
};
std::optional<Target> parse_target(std::string_view url);

struct Options {
    std::string url = "ws://127.0.0.1:9000/ocpp/";
    Target target;
    std::string prefix = "LG";
    std::uint64_t first = 1;
    std::uint64_t charge_points = 1;
    double ramp = 1000;  // connections per second
    ScriptConfig script;
    std::uint32_t window = 1;  // outstanding CALLs per charge point
    double rate = 0;           // aggregate requests per second; 0 = flat out
    double duration = 10;      // seconds of measurement after the ramp
    std::uint64_t requests = 0;  // stop after this many answers in the measurement; 0 = no limit
    int pid = 0;               // central system process, for its resident memory
    int threads = 1;
    int sources = 1;           // source addresses 127.0.0.1 .. 127.0.0.<sources>
    double connect_timeout = 10;
    bool json = false;
    bool quiet = false;
};

struct ParsedOptions {
    std::optional<Options> options;  // empty on error or --help
    std::string error;
    bool help = false;
};
ParsedOptions parse_options(const std::vector<std::string_view>& args);
std::string usage();

}  // namespace loadgen
