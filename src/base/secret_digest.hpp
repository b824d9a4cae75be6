#pragma once
// Salted one-way digests of secrets (group secrets, charge point passwords):
// "pbkdf2_sha256$<iterations>$<salt b64>$<digest b64>". Checking a secret is slow on purpose, so
// the checks that requests wait for run on a few threads beside the event loop.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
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
// The same check on the digest threads; the caller's coroutine resumes on its own executor.
boost::asio::awaitable<bool> verify_secret_digest_async(std::string digest, std::string secret);
boost::asio::awaitable<std::string> make_secret_digest_async(std::string secret);
// Several digests made one after the other on one digest thread, in the order given.
boost::asio::awaitable<std::vector<std::string>> make_secret_digests_async(std::vector<std::string> secrets);

// Jobs the digest threads are computing right now: a slow check shows here while it runs.
std::size_t digests_in_progress();

// Threads that compute digests at once (at start, before the first check; a pool already running
// keeps its size until stop_digest_workers).
void set_digest_threads(std::size_t n);
// Waits for the digests under way and ends their threads (when the service stops; the next use
// starts them again).
void stop_digest_workers();

// `length` characters from A-Z, a-z and 0-9, from the operating system's random source.
std::string random_password(std::size_t length);

// Standard base64 with padding; empty for a text that is not.
std::optional<std::string> base64_decode(std::string_view text);

// Unsalted SHA-256 (raw bytes) and a constant-time comparison, for secrets already seen valid.
std::string sha256(std::string_view text);
bool equal_digests(std::string_view a, std::string_view b);

}  // namespace ocpp_cs
