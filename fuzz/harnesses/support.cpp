/*
 * Sets up the environment the harnesses run in and ends the process when a required property
 * fails. A failed check goes through violation(), which calls the installed handler and aborts
 * even if that handler returns. Logging and settings are built once per process, while each
 * InputLoop takes its own copy of the settings, its own event loop and a fresh local store. A
 * harness starts work on that loop, drains it with run_until_idle() and then inspects what was
 * sent. AnsweringConnection plays the peer by queueing a reply to each CALL from inside send().
 */
#include "harnesses/support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/utf8.hpp"
#include "mqtt/proxy.hpp"
#include "ocpp_cs/clients.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/database/store.hpp"
#include "ocpp_cs/session_services.hpp"
#include "ocpp_cs/settings.hpp"
#include "base/logging.hpp"

// Present when a sanitizer runtime is linked in.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace ocpp_fuzz {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

void print_and_abort(const std::string& what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A function-local static is built on first use, so a handler can be installed or called during
// static initialisation too.
ViolationHandler& handler() {
  static ViolationHandler h = print_and_abort;
  return h;
}

constexpr int kMaxRounds = 10000;

}  // namespace

void violation(const std::string& what) {
  handler()(what);
  std::abort();  // a handler that returns does not make the input acceptable
}

// A null handler restores the default, so violation() has something to call.
void set_violation_handler(ViolationHandler h) { handler() = h ? h : print_and_abort; }

std::span<const Harness> all_harnesses() {
  // Static storage keeps the returned span valid after the call.
  static constexpr std::array kAll = {
      Harness{"http_api", http_api},     Harness{"ocpp_frame", ocpp_frame},
      Harness{"session", session},       Harness{"datetime", datetime},
      Harness{"meter_data", meter_data}, Harness{"credentials", credentials},
      Harness{"cluster_message", cluster_message}, Harness{"typed_messages", typed_messages},
  };
  return kAll;
}

const ocpp_cs::Settings& harness_settings() {
  static const ocpp_cs::Settings s = [] {
    ocpp_cs::Settings s;
    s.OCPP_CS.LOCAL_INSTALLATION = true;
    // Not a URL: every backend request fails in the client before it opens a socket, the way an
    // unreachable backend fails, and the harness stays deterministic.
    s.OCPP2HTTP.HOST = "backend unreachable";
    return s;
  }();
  return s;
}

void init_service_environment() {
  // The initialiser of a local static runs once, even when several threads arrive together; later
  // calls cost only a check.
  static const bool done = [] {
    char path[] = "/tmp/ocpp-fuzz-logging.XXXXXX";
    const int fd = ::mkstemp(path);
    // A set-up failure goes straight to the default and bypasses an installed handler.
    if (fd < 0) print_and_abort("cannot write the logging configuration");
    ::close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before configure() reads it.
    std::ofstream(path) << "[logging]\nlevel = DEBUG\nsink = file:/dev/null\n";
    ocpp_cs::log::configure(path, "DEBUG");
    ::unlink(path);
    return true;
  }();
  (void)done;
}

InputLoop::InputLoop(ocpp::Validation validation) {
  // This is a copy, so the validation mode set for one input does not reach the next.
  auto settings = harness_settings();
  settings.OCPP_CS.VALIDATION = validation;
  services = ocpp_cs::make_session_services(std::move(settings), io.get_executor(),
                                            std::make_shared<ocpp_cs::database::LocalStore>());
}

// The body runs before the members are destroyed, and services, declared after io, goes before io
// does.
InputLoop::~InputLoop() {
  services->registry->clear();
  services->backend->close();
}

void run_until_idle(asio::io_context& io) {
  for (int round = 0;; ++round) {
    require(round < kMaxRounds, "the event loop never settles");
    // A poll() that runs out of work leaves the context stopped, and without restart() the next
    // one would return 0 at once.
    io.restart();
    // Zero means no handler was ready; timers may still be pending.
    if (io.poll() == 0) return;
  }
}

void require_json_text(std::string_view text, std::string_view what) {
  if (!ocpp_cs::utf8::is_valid(text)) violation(std::string(what) + " is not valid UTF-8: " + std::string(text));
  boost::system::error_code ec;
  (void)json::parse(text, ec);
  if (ec) violation(std::string(what) + " is not JSON (" + ec.message() + "): " + std::string(text));
}

std::size_t allocated_bytes() {
  // The weak symbol has a null address when no sanitizer runtime defines it.
  return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline, npos makes substr() take the whole remainder. "a\n\nb\n" gives "a", ""
    // and "b". The pieces are views, so the text must outlive them.
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

asio::awaitable<bool> AnsweringConnection::send(std::string text) {
  boost::system::error_code ec;
  // Parsing comes before the send because the move gives the text away.
  const json::value v = json::parse(text, ec);
  if (!co_await FakeConnection::send(std::move(text))) co_return false;
  if (ec || !v.is_array()) co_return true;
  const auto& frame = v.get_array();
  if (frame.size() < 2 || frame[0] != 2 || !frame[1].is_string()) co_return true;
  // Serializing restores the quotes and escapes of the id, so the reply carries the same JSON
  // string.
  const std::string id = json::serialize(frame[1]);
  // With id "7", the answer !"GenericError","",{} becomes [4,"7","GenericError","",{}]. The answer
  // is inserted unchecked, so an input can also produce a malformed reply.
  if (!answer.empty() && answer.front() == '!') push("[4," + id + "," + answer.substr(1) + "]");
  else push("[3," + id + "," + answer + "]");
  co_return true;
}

}  // namespace ocpp_fuzz
