#pragma once
// The operator's backend as the tests play it: an HTTP server on loopback that records every
// request and answers as the test tells it.
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent (percent-encoding kept)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
  boost::json::value json() const { return boost::json::parse(body); }
};

struct CannedAnswer {
  unsigned status = 200;
  std::string body = R"({"success": true})";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering, without holding up other requests
};

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  unsigned short port() const { return port_; }

  // The answer for a request; the default answers {"success": true} to everything.
  void set_handler(std::function<CannedAnswer(const RecordedRequest&)> handler);
  // Answers requests whose path starts with `prefix` with `answer` (later calls win).
  void answer(const std::string& prefix, CannedAnswer answer);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& prefix) const;
  // Waits until `count` requests with this path prefix have arrived.
  bool wait_for(const std::string& prefix, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  void clear();
  // The most requests that were being answered at the same moment.
  std::size_t max_in_flight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

}  // namespace testing_support
