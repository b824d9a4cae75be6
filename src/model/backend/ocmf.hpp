#pragma once
// Signed meter data in the Open Charge Metering Format: "OCMF|{payload}|{signature}[|public key]".
// Meter value processing parses it only as a plausibility check; the signed text itself is what
// the service stores and forwards.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/json_mapping.hpp"

namespace model::backend::ocmf {

enum class UserMappingState { NONE, HEARSAY, TRUSTED, VERIFIED, CERTIFIED, SECURE, MISMATCH, INVALID, OUTDATED, UNKNOWN };
OC_ENUM(UserMappingState, NONE, HEARSAY, TRUSTED, VERIFIED, CERTIFIED, SECURE, MISMATCH, INVALID, OUTDATED, UNKNOWN)

enum class UserMappingDetailRfid { RFID_NONE, RFID_PLAIN, RFID_RELATED, RFID_PSK };
OC_ENUM(UserMappingDetailRfid, RFID_NONE, RFID_PLAIN, RFID_RELATED, RFID_PSK)

enum class UserMappingDetailOcpp {
  OCPP_NONE, OCPP_RS, OCPP_AUTH, OCPP_RS_TLS, OCPP_AUTH_TLS, OCPP_CACHE, OCPP_WHITELIST, OCPP_CERTIFIED
};
OC_ENUM(UserMappingDetailOcpp, OCPP_NONE, OCPP_RS, OCPP_AUTH, OCPP_RS_TLS, OCPP_AUTH_TLS, OCPP_CACHE, OCPP_WHITELIST,
        OCPP_CERTIFIED)

enum class UserMappingDetailIso { ISO15118_NONE, ISO15118_PNC };
OC_ENUM(UserMappingDetailIso, ISO15118_NONE, ISO15118_PNC)

enum class UserMappingDetailPlmn { PLMN_NONE, PLMN_RING, PLMN_SMS };
OC_ENUM(UserMappingDetailPlmn, PLMN_NONE, PLMN_RING, PLMN_SMS)

// Codes of the meter status (`ST`); the field itself stays plain text.
enum class MeterState {
  NOT_PRESENT, OK, TIMEOUT, DISCONNECTED, NOT_FOUND, MANIPULATED, EXCHANGED, INCOMPATIBLE, OUT_OF_RANGE, SUBSTITUTE,
  OTHER_ERROR, READ_ERROR
};
OC_ENUM(MeterState, NOT_PRESENT, OK, TIMEOUT, DISCONNECTED, NOT_FOUND, MANIPULATED, EXCHANGED, INCOMPATIBLE,
        OUT_OF_RANGE, SUBSTITUTE, OTHER_ERROR, READ_ERROR)
OC_ENUM_VALUES(MeterState, "N", "G", "T", "D", "R", "M", "X", "I", "O", "S", "E", "F")

// Codes of the charge point identification type (`CT`); the field stays plain text.
enum class ChargePointMapping { EVSEID, CBIDC };
OC_ENUM(ChargePointMapping, EVSEID, CBIDC)

// The status letter of a reading time (`TM`); the field stays plain text.
enum class TimeStatus { UNKNOWN, INFORMATIVE, SYNCHRONIZED, RELATIVE };
OC_ENUM(TimeStatus, UNKNOWN, INFORMATIVE, SYNCHRONIZED, RELATIVE)
OC_ENUM_VALUES(TimeStatus, "U", "I", "S", "R")

// The identification flags: exactly one flag of each kind, in this order.
using IdentificationFlags =
    std::tuple<UserMappingDetailRfid, UserMappingDetailOcpp, UserMappingDetailIso, UserMappingDetailPlmn>;

struct OcmfReadings {
  std::string TM;
  std::optional<std::string> TX;
  double RV = 0;
  std::optional<std::string> RI;
  std::string RU;
  std::optional<std::string> RT;
  std::optional<std::string> EF;
  std::optional<std::string> ST;
};
OC_RECORD(OcmfReadings, (), (TM, TX, RV, RI, RU, RT, EF, ST))

struct OcmfPayloadSection {
  std::string FV;
  std::optional<std::string> GI;
  std::optional<std::string> GS;
  std::optional<std::string> GV;
  std::string PG;
  std::optional<std::string> MV;
  std::optional<std::string> MM;
  std::optional<std::string> MS;
  std::optional<std::string> MF;
  bool IS = false;
  std::optional<UserMappingState> IL;
  std::optional<IdentificationFlags> IF;
  std::string IT;
  std::optional<std::string> ID;
  std::optional<std::string> CT;
  std::optional<std::string> CI;
  std::vector<OcmfReadings> RD;
};
OC_RECORD(OcmfPayloadSection, (), (FV, GI, GS, GV, PG, MV, MM, MS, MF, IS, IL, IF, IT, ID, CT, CI, RD))

struct OcmfSignatureSection {
  std::optional<std::string> SA;
  std::optional<std::string> SE;
  std::optional<std::string> SM;
  std::optional<std::string> SD;
};
OC_RECORD(OcmfSignatureSection, (), (SA, SE, SM, SD))

// Wrong number of sections or wrong header. A section that does not fit its model raises
// model::ReadError instead; both derive from std::runtime_error.
struct OcmfFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kOcmfSectionsError =
    "The Format of your OCMF data is incorrect. Please check the ocmf_string (delimiter, number of sections, ...)";
inline constexpr std::string_view kOcmfHeaderError =
    "The Format of your OCMF data is incorrect. Please check the header.)";

struct OcmfData {
  std::string header;
  OcmfPayloadSection payload;
  OcmfSignatureSection signature;
  std::optional<std::string> public_key;  // only with exactly four sections

  // Throws OcmfFormatError or model::ReadError.
  static OcmfData parse(std::string_view ocmf_string);
};

}  // namespace model::backend::ocmf
