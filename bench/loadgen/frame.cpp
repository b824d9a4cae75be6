/*
 * Checks received text once and then gives typed access to it, and builds outgoing frames by
 * splicing text. Frame::parse has to return true before any accessor is used: they index the array
 * without checks and rely on the shape it verified. The builders insert payloads as they are, so a
 * payload must already be valid JSON.
 */
#include "loadgen/frame.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <fmt/format.h>

namespace loadgen {
namespace json = boost::json;

bool Frame::parse(std::string_view text, json::storage_ptr storage) {
    json::error_code ec;
    // The document allocates from `storage`. If that is a plain pointer to a memory resource, it
    // is not owned and must outlive the Frame.
    doc_ = json::parse(text, ec, std::move(storage));
    if (ec || !doc_.is_array()) return false;
    const auto& a = doc_.get_array();
    // The size test comes first because it guards the indexing after it. Only an integer type
    // number passes: 2.0 parses as a double and is refused.
    if (a.size() < 3 || !a[0].is_int64() || !a[1].is_string()) return false;
    switch (a[0].get_int64()) {
        case 2:
            type_ = MessageType::kCall;
            return a.size() == 4 && a[2].is_string() && a[3].is_object();
        case 3:
            type_ = MessageType::kCallResult;
            return a.size() == 3 && a[2].is_object();
        case 4:
            type_ = MessageType::kCallError;
            // Details may be absent: [4,"7","InternalError",""] passes with its four elements.
            return a.size() >= 4 && a[2].is_string();
        default:
            return false;
    }
}

std::string_view Frame::uid() const { return doc_.get_array()[1].get_string(); }

std::string_view Frame::action() const {
    return type_ == MessageType::kCall ? std::string_view(doc_.get_array()[2].get_string())
                                       : std::string_view();
}

std::string_view Frame::error_code() const {
    return type_ == MessageType::kCallError ? std::string_view(doc_.get_array()[2].get_string())
                                            : std::string_view();
}

const json::value& Frame::payload() const {
    // Static, so the reference returned for a CALLERROR stays valid after the call.
    static const json::value null_value;
    switch (type_) {
        case MessageType::kCall: return doc_.get_array()[3];
        case MessageType::kCallResult: return doc_.get_array()[2];
        default: return null_value;
    }
}

// call_frame(7, "Heartbeat", "{}") gives [2,"7","Heartbeat",{}]. The action is not escaped, so it
// must hold no quotes or backslashes.
std::string call_frame(std::uint64_t uid, std::string_view action, std::string_view payload) {
    return fmt::format(R"([2,"{}","{}",{}])", uid, action, payload);
}

std::string result_frame(std::string_view uid, std::string_view payload) {
    // serialize adds the quotes itself, which is why the format has none around the id.
    return fmt::format("[3,{},{}]", json::serialize(json::string_view(uid)), payload);
}

std::string_view answer_payload(std::string_view action) {
    struct Entry {
        std::string_view action;
        std::string_view payload;
    };
    static constexpr std::string_view kAccepted = R"({"status":"Accepted"})";
    // Answers whose schema does not take {"status":"Accepted"}.
    static constexpr std::array<Entry, 5> kSpecial{{
        {"GetConfiguration", R"({"configurationKey":[]})"},
        {"GetLocalListVersion", R"({"listVersion":0})"},
        {"UnlockConnector", R"({"status":"Unlocked"})"},
        {"GetDiagnostics", "{}"},
        {"UpdateFirmware", "{}"},
    }};
    static constexpr std::array<std::string_view, 21> kWithStatus{
        "CancelReservation", "ChangeAvailability", "ChangeConfiguration", "ClearCache",
        "ClearChargingProfile", "DataTransfer", "GetCompositeSchedule", "RemoteStartTransaction",
        "RemoteStopTransaction", "ReserveNow", "Reset", "SendLocalList", "SetChargingProfile",
        "TriggerMessage", "ExtendedTriggerMessage", "CertificateSigned", "InstallCertificate",
        "DeleteCertificate", "GetInstalledCertificateIds", "GetLog", "SignedUpdateFirmware"};
    // The returned views point at static text, so callers may keep them.
    for (const auto& e : kSpecial)
        if (e.action == action) return e.payload;
    for (auto a : kWithStatus)
        if (a == action) return kAccepted;
    return "{}";
}

std::string format_timestamp(std::time_t t) {
    // gmtime_r fills the caller's tm rather than a shared one, so several io threads can format at
    // once.
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace loadgen
