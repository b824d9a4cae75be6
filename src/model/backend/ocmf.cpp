#include "model/backend/ocmf.hpp"

namespace model::backend::ocmf {

namespace {

std::vector<std::string_view> split_sections(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto bar = s.find('|');
    out.push_back(s.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    s.remove_prefix(bar + 1);
  }
}

}  // namespace

OcmfData OcmfData::parse(std::string_view ocmf_string) {
  const auto sections = split_sections(ocmf_string);
  if (sections.size() < 3) throw OcmfFormatError(std::string(kOcmfSectionsError));
  OcmfData d;
  d.header = sections[0];
  if (d.header != "OCMF") throw OcmfFormatError(std::string(kOcmfHeaderError));
  d.payload = from_json_text<OcmfPayloadSection>(sections[1]);
  d.signature = from_json_text<OcmfSignatureSection>(sections[2]);
  // A fifth section or more means the key cannot be told apart: no key is recorded.
  if (sections.size() == 4) d.public_key = std::string(sections[3]);
  return d;
}

}  // namespace model::backend::ocmf
