#pragma once
// Named loggers configured from "logging.conf". Messages are printf-style texts; a message at a
// level that is off is never formatted.
#include <spdlog/logger.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/pyformat.hpp"

namespace ocpp_cs::log {

// The logger of that name; created on first use, configured by `configure`.
spdlog::logger& get(std::string_view name);

// A logger's name as a template argument: `named<"ocpp_cs.cp">()`.
template <std::size_t N>
struct LoggerName {
  char text[N];
  constexpr LoggerName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// The logger of that name, looked up once per name for the whole program (one accessor per name
// in a header, rather than one per file, keeps files free to be compiled together).
template <LoggerName Name>
spdlog::logger& named() {
  static spdlog::logger& l = get(Name.text);  // loggers live as long as the process
  return l;
}

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Loads the logging configuration file, offering it `level` (upper case) as ${level}.
// Throws ConfigError when the file is missing or cannot be read.
void configure(const std::filesystem::path& file, const std::string& level);

// Parses a level name (DEBUG, INFO, WARNING, WARN, ERROR, CRITICAL, OFF), any letter case.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name);

// Formatted trace of the exception being handled (kind and message), for "with its trace" lines.
std::string current_exception_trace();

}  // namespace ocpp_cs::log

#define OCS_LOG(logger, lvl, ...)                                  \
  do {                                                             \
    auto& ocs_lg_ = (logger);                                      \
    if (ocs_lg_.should_log(lvl)) ocs_lg_.log(lvl, ::ocpp_cs::pyformat(__VA_ARGS__)); \
  } while (0)
#define LOG_DEBUG(logger, ...) OCS_LOG(logger, ::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(logger, ...) OCS_LOG(logger, ::spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(logger, ...) OCS_LOG(logger, ::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(logger, ...) OCS_LOG(logger, ::spdlog::level::err, __VA_ARGS__)
