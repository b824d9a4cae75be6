/*
 * Answers a charge point's vendor data and its status, security and certificate messages, and
 * writes them to the history when that is enabled. Vendor data is judged by vendor id, then
 * message id; meter keys found in it are parsed and handed to the backend signals before the
 * record is written. The firmware, diagnostics, log and security notifications run through one
 * shared coroutine and differ in their debug line and in whether the request is recorded.
 * Certificate signing is refused by an exception instead of a confirmation.
 */
#include <boost/json.hpp>

#include <charconv>

#include "model/common/enums.hpp"
#include "model/json_mapping.hpp"
#include "ocpp/errors.hpp"
#include "ocpp_cs/cp/data_transfer.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/numbers.hpp"
#include "ocpp_cs/loggers.hpp"
#include "ocpp_cs/cp/records.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;
namespace messages = ocpp::messages;
using model::backend::requests::CpPubKeys;
using model::backend::requests::CpSetMeterPubKey;

namespace {

constexpr std::string_view kPushTheButton = "PushTheButton";
constexpr std::string_view kPushTheButtonReply = "Please, push the button!!! :-)";

// "<status>::<the other fields>"
template <class Request>
std::string status_and_rest(const Request& request) {
  return std::string(messages::wire_text(request.status)) + "::" +
         text_form(TextValue(json::value(fields_except(request, {"status"}))));
}

// Only an absent key throws here. A JSON null counts as present and is returned, so the caller
// decides whether null is acceptable. The reference points into `meter` and is valid only as long
// as that object.
const json::value& meter_key(const json::object& meter, std::string_view key) {
  const auto* v = meter.if_contains(key);
  if (!v) throw ValueError("meter configuration: entry without \"" + std::string(key) + "\"");
  return *v;
}

// A whole number given as a JSON number or as its decimal text.
std::int64_t connector_number(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // The bound keeps the cast from wrapping to a negative number. A larger value matches none of
  // the later type tests and ends at the throw.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) {
    if (const auto n = exactly_to<std::int64_t>(v.get_double())) return *n;
  }
  if (v.is_string()) {
    std::string_view s = v.get_string();
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // std::from_chars accepts a leading minus but no plus, so the plus is dropped first: " +7 " is
    // trimmed to "+7", then read from "7" as 7.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The end check refuses trailing characters: "7a" parses 7 but stops before the "a", so it
    // throws. An empty text and a number beyond 64 bits also fail here.
    if (!s.empty() && ec == std::errc{} && end == s.data() + s.size()) return n;
  }
  throw ValueError("meter configuration: connectorId is not a whole number: " + json::serialize(v));
}

}  // namespace

CpSetMeterPubKey read_meter_configuration(std::string_view data) {
  json::value doc;
  try {
    doc = json::parse(data);
  } catch (const std::exception& e) {
    // Parser errors are turned into ValueError, so callers see one exception type for unreadable
    // text and for a wrong structure.
    throw ValueError(std::string("meter configuration is not JSON: ") + e.what());
  }
  const auto* root = doc.if_object();
  // A root that is not an object gives a null `meters`, so the next line handles it together with
  // a missing key.
  const auto* meters = root ? root->if_contains("meters") : nullptr;
  if (!meters || !meters->is_array()) throw ValueError("meter configuration without a list \"meters\"");
  CpSetMeterPubKey out;
  // One bad entry throws and discards the keys gathered so far, so a caller gets the whole list or
  // nothing. An empty "meters" list is valid and gives an empty result.
  for (const auto& entry : meters->get_array()) {
    const auto* meter = entry.if_object();
    if (!meter) throw ValueError("meter configuration: entry is not an object");
    CpPubKeys key;
    key.connector_id = connector_number(meter_key(*meter, "connectorId"));
    const auto& serial = meter_key(*meter, "meterSerial");
    // The serial may be null, which leaves the field at its default, but the key itself must be
    // there. The public key below must be text.
    if (serial.is_string()) key.meter_serial = std::string(serial.get_string());
    else if (!serial.is_null()) throw ValueError("meter configuration: meterSerial is not text");
    const auto& sign_key = meter_key(*meter, "publicKey");
    if (!sign_key.is_string()) throw ValueError("meter configuration: publicKey is not text");
    key.sign_key = std::string(sign_key.get_string());
    out.pub_keys.push_back(std::move(key));
  }
  return out;
}

// Parsing comes first, so a ValueError leaves before anything is passed to the backend signals.
asio::awaitable<void> DataTransferHandler::process_meter_configuration(std::string data) {
  auto payload = read_meter_configuration(data);
  co_await signals_.try_send_meterpubkey(std::move(payload));
}

asio::awaitable<void> DataTransferHandler::on_data_transfer_to_cs(messages::DataTransferRequest request,
                                                                  messages::DataTransferConfirmation& confirmation) {
  LOG_DEBUG(cp_log(), "%s", "REQUEST " + text_of(request));
  const std::string& vendor_id = request.vendor_id;
  const std::optional<std::string>& message_id = request.message_id;
  const bool has_data = request.data.has_value();

  using Status = messages::DataTransferStatus;
  // Rejected is what remains when no branch below sets a status: a known vendor without a message
  // id, and for the first vendor also without data.
  confirmation = {Status::Rejected, std::nullopt};
  bool meter_configuration = false;
  if (vendor_id == model::enum_text(model::common::VendorId::abl)) {
    // An unset optional never equals a text, so a missing message id fails this test and the next
    // one and reaches the data check.
    if (message_id == kPushTheButton) {
      confirmation.status = Status::Accepted;
      // The reply text goes out only if the request carried data; without data the answer is a
      // bare Accepted.
      if (has_data) confirmation.data = std::string(kPushTheButtonReply);
    } else if (message_id) {
      confirmation.status = Status::UnknownMessageId;
    } else if (has_data) {
      confirmation.status = Status::Accepted;
      confirmation.data = std::string(kPushTheButtonReply);
    }
  } else if (vendor_id == model::enum_text(model::common::VendorId::general_configuration)) {
    if (message_id == model::enum_text(model::common::MessageId::set_meter_configuration)) {
      confirmation.status = Status::Accepted;
      // The message is accepted with or without data, but only data leads to the forwarding below,
      // which also makes the dereference of request.data there valid.
      meter_configuration = has_data;
    } else if (message_id) {
      confirmation.status = Status::UnknownMessageId;
    }
  } else {
    confirmation.status = Status::UnknownVendorId;
  }

  // Awaited before the history step, so data that cannot be read leaves the handler by exception
  // and no record is written.
  if (meter_configuration) co_await process_meter_configuration(*request.data);

  if (services_.history->enabled()) {
    TextValue recorded = record_of(request);
    TextMap response{{"status", record_enum("DataTransferStatus", confirmation.status)},
                     {"data", TextValue(confirmation.data)}};
    co_await services_.history->record(state_.infra_id, "DataTransfer", std::move(recorded), std::move(response));
  }
}

namespace {
// The acknowledgement shared by the notifications: debug line, record, empty confirmation. The
// line and the recorded request are only written out when the log level or the history asks.
template <class Request, class Line, class Action = typename messages::MessageTraits<Request>::Action>
asio::awaitable<void> acknowledge(HistoryPublisher& history, std::optional<std::string> infra_id,
                                  const Request& request, Line debug_line, bool record_request) {
  LOG_DEBUG(cp_log(), "%s", debug_line());
  if (history.enabled()) {
    // Without record_request the history still gets an entry for the action, with an empty map in
    // place of the request's fields.
    TextValue recorded = record_request ? record_of(request) : TextValue(TextMap());
    TextValue no_fields = TextMap();
    // The action name comes from the request type through MessageTraits, so callers do not pass it
    // and it cannot disagree with the request.
    co_await history.record(infra_id, std::string(Action::name), std::move(recorded), std::move(no_fields));
  }
}
}  // namespace

asio::awaitable<void> DataTransferHandler::on_firmware_status_notification(
    messages::FirmwareStatusNotificationRequest request, messages::FirmwareStatusNotificationConfirmation&) {
  // Capturing by reference works because `request` lives in this coroutine's frame, which stays
  // until the awaited acknowledge has finished. The same holds for the handlers below.
  const auto line = [&] { return "REQUEST " + text_of(request); };
  co_await acknowledge(*services_.history, state_.infra_id, request, line, true);
}

asio::awaitable<void> DataTransferHandler::on_diagnostic_status_notification(
    messages::DiagnosticsStatusNotificationRequest request, messages::DiagnosticsStatusNotificationConfirmation&) {
  const auto line = [&] { return "REQUEST " + text_of(request); };
  co_await acknowledge(*services_.history, state_.infra_id, request, line, true);
}

// The three below keep the request out of the record.
asio::awaitable<void> DataTransferHandler::on_log_status_notification(messages::LogStatusNotificationRequest request,
                                                                      messages::LogStatusNotificationConfirmation&) {
  // The status is put in front of the remaining fields, so the line has the form "REQUEST
  // <status>::<rest>".
  const auto line = [&] { return "REQUEST " + status_and_rest(request); };
  co_await acknowledge(*services_.history, state_.infra_id, request, line, false);
}

asio::awaitable<void> DataTransferHandler::on_security_event_notification(
    messages::SecurityEventNotificationRequest request, messages::SecurityEventNotificationConfirmation&) {
  const auto line = [&] { return "REQUEST " + text_of(request); };
  co_await acknowledge(*services_.history, state_.infra_id, request, line, false);
}

asio::awaitable<void> DataTransferHandler::on_signed_firmware_status_notification(
    messages::SignedFirmwareStatusNotificationRequest request,
    messages::SignedFirmwareStatusNotificationConfirmation&) {
  const auto line = [&] { return "REQUEST " + status_and_rest(request); };
  co_await acknowledge(*services_.history, state_.infra_id, request, line, false);
}

asio::awaitable<void> DataTransferHandler::on_sign_certificate(messages::SignCertificateRequest request,
                                                               messages::SignCertificateConfirmation&) {
  LOG_DEBUG(cp_log(), "%s", "REQUEST csr: " + request.csr);
  // Certificates are not signed here: the refusal is only recorded, the charge point learns that
  // the action is not implemented.
  const messages::SignCertificateConfirmation refusal{messages::GenericStatus::Rejected};
  TextMap response{{"status", record_enum("GenericStatus", refusal.status)}};
  TextValue no_fields = TextMap();
  if (services_.history->enabled()) {
    // The record has to be awaited before the throw, which ends the coroutine. It holds the
    // Rejected status and no request fields, so the CSR does not enter the history.
    co_await services_.history->record(state_.infra_id, "SignCertificate", std::move(no_fields), std::move(response));
  }
  throw ocpp::NotImplementedError();
}

}  // namespace ocpp_cs
