// What another node (or anyone who can publish to the broker) sends: no text breaks the reader,
// nothing passes without the secret's signature, and a message that is read seals and reads back
// the same. The input is tried as delivered and signed with the secret, so that the reader behind
// the signature check is reached too.
#include <algorithm>

#include "harnesses/support.hpp"
#include "ocpp_cs/cluster/link.hpp"

namespace ocpp_fuzz {

namespace {
constexpr std::string_view kSecret = "fuzz secret";

bool same(const ocpp_cs::cluster::Envelope& a, const ocpp_cs::cluster::Envelope& b) {
  return a.kind == b.kind && a.from == b.from && a.corr == b.corr && a.deadline_ms == b.deadline_ms && a.op == b.op &&
         a.data == b.data;
}
}  // namespace

int cluster_message(const std::uint8_t* data, std::size_t size) {
  using namespace ocpp_cs::cluster;
  const std::string_view text = as_text(data, size);
  if (auto e = unseal(text, kSecret)) {
    require(text.substr(0, 64) == signature(text.substr(std::min<std::size_t>(65, text.size())), kSecret),
            "a message passed without the secret's signature");
  }
  const std::string signed_text = signature(text, kSecret) + " " + std::string(text);
  require(!unseal(signed_text, "another secret"), "a message passed with another secret");
  if (auto e = unseal(signed_text, kSecret)) {
    const auto again = unseal(seal(*e, kSecret), kSecret);
    require(again && same(*again, *e), "a message read does not seal and read back the same");
  }
  return 0;
}

}  // namespace ocpp_fuzz
