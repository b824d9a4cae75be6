// Signed meter data (OCMF) and the meter configuration a charge point sends by DataTransfer.
// Each reader either reads its text or fails with its documented error; what it read is written
// and read again to the same JSON.
#include <boost/json/parse.hpp>

#include "harnesses/support.hpp"
#include "model/backend/ocmf.hpp"
#include "model/json_mapping.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "base/errors.hpp"

namespace ocpp_fuzz {

namespace {

template <class Record>
void require_round_trip(const Record& r, std::string_view what) {
  const boost::json::value written = model::to_backend_json(r);
  const boost::json::value again = model::to_backend_json(model::from_json<Record>(written));
  require(written == again, std::string(what) + " reads back differently: " + ocpp_cs::dump_json(written) +
                                " then " + ocpp_cs::dump_json(again));
}

}  // namespace

int meter_data(const std::uint8_t* data, std::size_t size) {
  init_service_environment();
  const std::string_view text = as_text(data, size);

  namespace ocmf = model::backend::ocmf;
  try {
    const auto d = ocmf::OcmfData::parse(text);
    require(d.header == "OCMF", "OCMF data read with the header " + d.header);
    require_round_trip(d.payload, "OCMF payload");
    require_round_trip(d.signature, "OCMF signature");
  } catch (const ocmf::OcmfFormatError&) {
  } catch (const model::ReadError&) {
  }

  try {
    const auto keys = ocpp_cs::read_meter_configuration(text);
    // The body the backend receives with these keys.
    require_json_text(model::encode_nested(keys), "the meter key body");
  } catch (const ocpp_cs::ValueError&) {
  }
  return 0;
}

}  // namespace ocpp_fuzz
