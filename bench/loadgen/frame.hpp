#pragma once
// OCPP-J framing as the simulated charge point needs it: build the CALLs it sends and the
// CALLRESULTs it gives back, and read whatever the central system sends.
#include <boost/json/value.hpp>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace loadgen {

enum class MessageType : int { kCall = 2, kCallResult = 3, kCallError = 4 };

// One message as received; views into `doc`, valid while the Frame lives.
class Frame {
public:
    // False when `text` is not a well-formed CALL, CALLRESULT or CALLERROR.
    bool parse(std::string_view text, boost::json::storage_ptr storage = {});

    MessageType type() const { return type_; }
    std::string_view uid() const;
    std::string_view action() const;      // CALL only
    std::string_view error_code() const;  // CALLERROR only
    const boost::json::value& payload() const;  // CALL and CALLRESULT; null otherwise

private:
    boost::json::value doc_;
    MessageType type_ = MessageType::kCall;
};

std::string call_frame(std::uint64_t uid, std::string_view action, std::string_view payload);
// `uid` is echoed as the central system sent it, escaped again for JSON.
std::string result_frame(std::string_view uid, std::string_view payload);

// The answer a cooperative charge point gives to a central-system request: "Accepted" where the
// answer carries a status, the smallest valid answer elsewhere, {} for actions it does not know.
std::string_view answer_payload(std::string_view action);

// "2024-05-01T12:00:00Z"
std::string format_timestamp(std::time_t t);

}  // namespace loadgen
