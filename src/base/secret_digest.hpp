#pragma once
// Salted one-way digests of secrets (group secrets, charge point passwords):
// "pbkdf2_sha256$<iterations>$<salt b64>$<digest b64>". Checking a secret is slow on purpose, so
// the checks that requests wait for run on a few threads beside the event loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ocpp_cs {

std::string make_secret_digest(std::string_view secret);
// False for a text that is no such digest. Compares in constant time.
bool verify_secret_digest(std::string_view digest, std::string_view secret);
// Whether the text has the form of such a digest (a check of stored digests, without the secret).
bool is_secret_digest(std::string_view text);
// Key stretching costs milliseconds of CPU per digest, so it runs beside the event loop on a few
// threads: a burst of wrong secrets queues there instead of stopping every session of the loop.
// The threads start with the first digest; the end of the workers waits for the digests under way.
class DigestWorkers {
 public:
  explicit DigestWorkers(std::size_t threads = 2) : threads_(threads < 1 ? 1 : threads) {}
  ~DigestWorkers() { stop(); }
  DigestWorkers(const DigestWorkers&) = delete;
  DigestWorkers& operator=(const DigestWorkers&) = delete;

  // verify_secret_digest and make_secret_digest on the digest threads; the caller's coroutine
  // resumes on its own executor.
  boost::asio::awaitable<bool> verify(std::string digest, std::string secret);
  boost::asio::awaitable<std::string> make(std::string secret);
  // Several digests made one after the other on one digest thread, in the order given.
  boost::asio::awaitable<std::vector<std::string>> make_all(std::vector<std::string> secrets);

  // Jobs the digest threads are computing right now: a slow check shows here while it runs.
  std::size_t in_progress() const { return computing_->load(); }

  // Waits for the digests under way and ends the threads (the next digest starts them again).
  void stop();

 private:
  template <class R, class F>
  boost::asio::awaitable<R> run(F f);
  std::shared_ptr<boost::asio::thread_pool> pool();

  std::mutex mu_;
  const std::size_t threads_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
  // Shared with the jobs: a job queued just before a stop may still count after the workers.
  std::shared_ptr<std::atomic<std::size_t>> computing_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// `length` characters from A-Z, a-z and 0-9, from the operating system's random source.
std::string random_password(std::size_t length);

// Standard base64 with padding; empty for a text that is not.
std::optional<std::string> base64_decode(std::string_view text);

// Unsalted SHA-256 (raw bytes) and a constant-time comparison, for secrets already seen valid.
std::string sha256(std::string_view text);
bool equal_digests(std::string_view a, std::string_view b);

}  // namespace ocpp_cs
