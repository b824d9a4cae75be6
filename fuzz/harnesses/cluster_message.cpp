// What another node (or anyone who can publish to the broker) sends: no payload breaks the
// reader, nothing opens without the key, and a message that is read seals and reads back the
// same. The input is tried as delivered and sealed with the key, so that the reader behind the
// seal is reached too.
#include "harnesses/support.hpp"
#include "ocpp_cs/cluster/link.hpp"

namespace ocpp_fuzz {

namespace {
bool same(const ocpp_cs::cluster::Envelope& a, const ocpp_cs::cluster::Envelope& b) {
  return a.kind == b.kind && a.from == b.from && a.to == b.to && a.corr == b.corr && a.deadline_ms == b.deadline_ms &&
         a.op == b.op && a.data == b.data;
}
}  // namespace

int cluster_message(const std::uint8_t* data, std::size_t size) {
  using namespace ocpp_cs::cluster;
  static const std::string key = link_key("fuzz secret");
  static const std::string other_key = link_key("another secret");
  const std::string_view text = as_text(data, size);
  require(!unseal(text, key), "a message passed without the key's seal");
  const std::string sealed = seal_text(text, key);
  require(!unseal(sealed, other_key), "a message passed with another key");
  const auto opened = open_text(sealed, key);
  require(opened && *opened == text, "a sealed text does not open to itself");
  if (auto e = unseal(sealed, key)) {
    const auto again = unseal(seal(*e, key), key);
    require(again && same(*again, *e), "a message read does not seal and read back the same");
  }
  return 0;
}

}  // namespace ocpp_fuzz
