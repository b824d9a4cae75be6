/*
 * Turns secrets into salted PBKDF2 texts and checks secrets against them, with the slow part moved
 * to a thread pool. Making one draws a salt, stretches the secret and joins four fields with '$'.
 * Checking splits the fields, stretches the given secret with the stored salt and count, and
 * compares the results. DigestWorkers wraps both in pool jobs; its mutex guards the pool pointer,
 * which is filled on demand and emptied by a stop.
 */
#include "base/secret_digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/offload.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (len < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QQ==" gives
  // len 3 and pad 2, which leaves the single byte 'A'.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

namespace {

// Machine-issued secrets do not need a password-grade work factor, and every check holds a digest
// thread this long; the count travels in each digest, so it can be raised later.
constexpr int kIterations = 20000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;
constexpr std::string_view kScheme = "pbkdf2_sha256";

std::string b64_encode(const unsigned char* data, std::size_t n) {
  // Four characters for each started group of three bytes: 16 bytes take 24, 32 take 44.
  // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}


std::string pbkdf2(std::string_view secret, const std::string& salt, int iterations) {
  std::string out(kDigestBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

struct ParsedDigest {
  int iterations = 0;
  std::string salt;
  std::string digest;
};

std::optional<ParsedDigest> parse_digest(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final field, which no '$' closes, is stored
  // too.
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '$') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  if (parts.size() != 4 || parts[0] != kScheme) return std::nullopt;
  ParsedDigest p;
  // At most nine digits keep the count within 999999999, so the sum below cannot overflow an int.
  if (parts[1].empty() || parts[1].size() > 9) return std::nullopt;
  for (char c : parts[1]) {
    if (c < '0' || c > '9') return std::nullopt;
    p.iterations = p.iterations * 10 + (c - '0');
  }
  if (p.iterations < 1) return std::nullopt;
  auto salt = base64_decode(parts[2]);
  auto digest = base64_decode(parts[3]);
  // A digest of another length could never equal what pbkdf2 returns, so it counts as malformed.
  if (!salt || salt->empty() || !digest || digest->size() != kDigestBytes) return std::nullopt;
  p.salt = std::move(*salt);
  p.digest = std::move(*digest);
  return p;
}

// Held by a worker while it computes.
class Computing {
 public:
  // Counting in the constructor and destructor lowers the number again even when the job throws.
  explicit Computing(std::atomic<std::size_t>& n) : n_(n) { ++n_; }
  ~Computing() { --n_; }
  Computing(const Computing&) = delete;
  Computing& operator=(const Computing&) = delete;

 private:
  std::atomic<std::size_t>& n_;
};

}  // namespace

// The fresh salt makes two digests of one secret differ, so they must be verified, not compared as
// texts.
std::string make_secret_digest(std::string_view secret) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes for the salt");
  const std::string salt_text(reinterpret_cast<const char*>(salt), sizeof salt);
  const std::string digest = pbkdf2(secret, salt_text, kIterations);
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + b64_encode(salt, sizeof salt) + "$" +
         b64_encode(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Salt and count come from the stored text, not from the constants, so digests made with another
// count still verify.
bool verify_secret_digest(std::string_view digest, std::string_view secret) {
  auto parsed = parse_digest(digest);
  if (!parsed) return false;
  return equal_digests(pbkdf2(secret, parsed->salt, parsed->iterations), parsed->digest);
}

bool is_secret_digest(std::string_view text) { return parse_digest(text).has_value(); }

// Shared, so that a stop while a check is being queued cannot pull the pool from under it.
std::shared_ptr<asio::thread_pool> DigestWorkers::pool() {
  // Callers on several threads may arrive at once; the lock lets one of them create the pool and
  // orders this against stop.
  std::lock_guard lk(mu_);
  if (!pool_) pool_ = std::make_shared<asio::thread_pool>(threads_);
  return pool_;
}

// Runs f on a digest thread, counted by in_progress while it computes.
template <class R, class F>
asio::awaitable<R> DigestWorkers::run(F f) {
  auto pool = this->pool();
  // The job owns f and a share of the counter, so it reads no member of the workers while it
  // computes.
  auto work = offload<R>(*pool, [f = std::move(f), computing = computing_] {
    const Computing busy(*computing);
    return f();
  });
  co_return co_await std::move(work);
}

asio::awaitable<bool> DigestWorkers::verify(std::string digest, std::string secret) {
  return run<bool>(
      [digest = std::move(digest), secret = std::move(secret)] { return verify_secret_digest(digest, secret); });
}

asio::awaitable<std::string> DigestWorkers::make(std::string secret) {
  return run<std::string>([secret = std::move(secret)] { return make_secret_digest(secret); });
}

asio::awaitable<std::vector<std::string>> DigestWorkers::make_all(std::vector<std::string> secrets) {
  // The whole list is one job: it occupies one thread and in_progress counts it once.
  return run<std::vector<std::string>>([secrets = std::move(secrets)] {
    std::vector<std::string> out;
    for (const auto& secret : secrets) out.push_back(make_secret_digest(secret));
    return out;
  });
}

void DigestWorkers::stop() {
  std::shared_ptr<asio::thread_pool> pool;
  {
    std::lock_guard lk(mu_);
    // Taking the pointer under the lock but joining outside it keeps pool() from blocking while
    // digests finish. A second stop finds null and does nothing.
    pool = std::move(pool_);
  }
  if (pool) pool->join();
}

std::string random_password(std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 248 up are thrown away: 248 is the largest multiple of 62 in a byte, so every
  // character stays equally likely.
  constexpr unsigned kAccepted = 256 / kAlphabet.size() * kAlphabet.size();
  std::string out;
  out.reserve(length);
  unsigned char bytes[64];
  // A round draws 64 bytes and may lose some to the cutoff, so rounds repeat until the length is
  // reached.
  while (out.size() < length) {
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the password");
    for (const unsigned char b : bytes)
      if (b < kAccepted && out.size() < length) out.push_back(kAlphabet[b % kAlphabet.size()]);
  }
  // The bytes map straight to password characters, so they are wiped from the stack.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

std::string sha256(std::string_view text) {
  std::string out(kDigestBytes, '\0');
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                 nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return out;
}

bool equal_digests(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ocpp_cs
