#include "base/logging.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <typeinfo>
#include <cxxabi.h>

namespace ocpp_cs::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  spdlog::level::level_enum level = spdlog::level::info;
  std::string pattern = "%Y-%m-%d %H:%M:%S,%e %^%l%$ [%n] %v";
};

Registry& registry() {
  static Registry r;
  return r;
}

void apply(spdlog::logger& lg, const Registry& r) {
  lg.sinks() = r.sinks;
  lg.set_level(r.level);
  lg.set_pattern(r.pattern);
}

std::string trim(std::string s) {
  auto notspace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notspace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notspace).base(), s.end());
  return s;
}

}  // namespace

spdlog::logger& get(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(name));
  apply(*lg, r);
  auto& ref = *lg;
  r.loggers.emplace(std::string(name), std::move(lg));
  return ref;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  std::string n;
  for (char c : name) n += char(std::toupper(static_cast<unsigned char>(c)));
  if (n == "DEBUG" || n == "TRACE" || n == "NOTSET") return spdlog::level::debug;
  if (n == "INFO") return spdlog::level::info;
  if (n == "WARNING" || n == "WARN") return spdlog::level::warn;
  if (n == "ERROR") return spdlog::level::err;
  if (n == "CRITICAL" || n == "FATAL") return spdlog::level::critical;
  if (n == "OFF") return spdlog::level::off;
  return std::nullopt;
}

void configure(const std::filesystem::path& file, const std::string& level) {
  std::ifstream in(file);
  if (!in) throw ConfigError("logging configuration file " + file.string() + " not found or not readable");
  std::vector<spdlog::sink_ptr> sinks;
  std::optional<spdlog::level::level_enum> lvl;
  std::string pattern;
  bool section = false;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line == "[logging]";
      continue;
    }
    if (!section) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      throw ConfigError(file.string() + ":" + std::to_string(lineno) + ": expected key = value");
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    for (size_t p; (p = value.find("${level}")) != std::string::npos;) value.replace(p, 8, level);
    if (key == "level") {
      lvl = parse_level(value);
      if (!lvl) throw ConfigError(file.string() + ": unknown log level '" + value + "'");
    } else if (key == "sink") {
      if (value == "stderr") sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
      else if (value == "stdout") sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
      else if (value.rfind("file:", 0) == 0)
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(value.substr(5)));
      else throw ConfigError(file.string() + ": unknown sink '" + value + "'");
    } else if (key == "pattern") {
      pattern = value;
    } else {
      throw ConfigError(file.string() + ": unknown key '" + key + "'");
    }
  }
  if (!lvl) throw ConfigError(file.string() + ": no [logging] level given");
  if (sinks.empty()) throw ConfigError(file.string() + ": no [logging] sink given");
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  r.level = *lvl;
  if (!pattern.empty()) r.pattern = pattern;
  for (auto& [_, lg] : r.loggers) apply(*lg, r);
}

std::string current_exception_trace() {
  auto eptr = std::current_exception();
  if (!eptr) return {};
  try {
    std::rethrow_exception(eptr);
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string kind = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return "Traceback: " + kind + ": " + e.what();
  } catch (...) {
    return "Traceback: unknown error";
  }
}

}  // namespace ocpp_cs::log
