/*
 * Exercises OcmfData::parse, which splits a text at "|" into header, JSON payload, JSON signature
 * and an optional public key. Two kinds of failure are kept apart: OcmfFormatError for a wrong
 * number of sections or a wrong header, and model::ReadError for a payload or signature that
 * cannot be read. The tests build their input from a full sample payload or from a minimal one
 * that each case extends.
 */
#include "model/backend/ocmf.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace model::backend::ocmf;

namespace {

// A payload with many optional fields filled. IF carries four flags, one from each group, in the
// fixed order RFID, OCPP, ISO 15118, PLMN.
const std::string kPayload =
    R"({"FV":"1.0","GI":"ABL SBC-301","GS":"808829900001","GV":"1.4p3","PG":"T12345","MV":"Phoenix Contact",)"
    R"("MS":"BQ27400330016","IS":true,"IL":"VERIFIED","IF":["RFID_PLAIN","OCPP_RS_TLS","ISO15118_NONE","PLMN_NONE"],)"
    R"("IT":"ISO14443","ID":"1F2D3A4F5506C7","CT":"EVSEID","CI":"DE*ABC*E1","TT":"tariff text",)"
    R"("RD":[{"TM":"2018-07-24T13:22:04,000+0200 S","TX":"B","RV":2935.6,"RI":"01-00:98.08.00.FF","RU":"kWh","RT":"AC","EF":"","ST":"G"}]})";
const std::string kSignature = R"({"SD":"887FABF407AC82782EEFFF2220C2F856AEB0BC22364BBCC6B55761911ED651D1A922BADA88818C9671AFEE7094D7F536"})";

// Wraps a payload in the shortest accepted envelope: an empty signature object and no key section.
std::string with_payload(const std::string& payload) { return "OCMF|" + payload + "|{}"; }

}  // namespace

TEST(Ocmf, ParsesAllSections) {
  const auto d = OcmfData::parse("OCMF|" + kPayload + "|" + kSignature + "|3059301306072A8648CE3D0201");
  EXPECT_EQ(d.header, "OCMF");
  EXPECT_EQ(d.payload.FV, "1.0");
  EXPECT_EQ(d.payload.IL, UserMappingState::VERIFIED);
  // Must stop the test on failure, because the next line dereferences the optional. IF is read as
  // a tuple, so index 1 is the OCPP flag.
  ASSERT_TRUE(d.payload.IF);
  EXPECT_EQ(std::get<1>(*d.payload.IF), UserMappingDetailOcpp::OCPP_RS_TLS);
  ASSERT_EQ(d.payload.RD.size(), 1u);
  EXPECT_DOUBLE_EQ(d.payload.RD[0].RV, 2935.6);
  EXPECT_EQ(d.payload.RD[0].ST, "G");
  EXPECT_TRUE(d.signature.SD);
  EXPECT_FALSE(d.signature.SA);
  EXPECT_EQ(d.public_key, "3059301306072A8648CE3D0201");
}

// An empty object is a valid signature, and leaving out the fourth section leaves public_key
// unset.
TEST(Ocmf, EmptySignatureObjectLeavesEverySignatureFieldAbsent) {
  const auto d = OcmfData::parse("OCMF|" + kPayload + "|{}");
  EXPECT_FALSE(d.signature.SA || d.signature.SE || d.signature.SM || d.signature.SD);
  EXPECT_FALSE(d.public_key);
}

TEST(Ocmf, FormatErrors) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  // The first two texts have fewer than three sections. The other two have enough, but the header
  // is matched exactly, so lower case or a leading space fails.
  const Case cases[] = {
      {"", kOcmfSectionsError},
      {"OCMF|" + kPayload, kOcmfSectionsError},
      {"ocmf|" + kPayload + "|{}", kOcmfHeaderError},
      {" OCMF|" + kPayload + "|{}", kOcmfHeaderError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)OcmfData::parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const OcmfFormatError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The loop above compares against the constants themselves, so their wording is pinned here
  // separately.
  EXPECT_EQ(kOcmfSectionsError,
            "The Format of your OCMF data is incorrect. Please check the ocmf_string (delimiter, number of sections, ...)");
  EXPECT_EQ(kOcmfHeaderError, "The Format of your OCMF data is incorrect. Please check the header.)");
}

TEST(Ocmf, ValidationCases) {
  const std::string reading = R"({"TM":"2018-07-24T13:22:04,000+0200 S","RV":1.5,"RU":"kWh"})";
  // Left without braces and without RD, so that each case can add, omit or spoil one thing.
  const std::string base = R"("FV":"1.0","PG":"T1","IS":false,"IT":"NONE")";
  struct Case {
    std::string text;
    bool ok;
  };
  // The text is split before the JSON is read, so "CI":"A|B" cuts the payload off after A and
  // leaves broken JSON. That, and an empty signature section, must surface as ReadError, not
  // OcmfFormatError. TM and ST are accepted as free text, whereas IL and IF must match their
  // enumerations, IF with exactly four flags in order.
  const Case cases[] = {
      {with_payload("{" + base + R"(,"RD":[]})"), true},
      {with_payload("{" + base + R"(,"RD":[)" + reading + "]}"), true},
      {with_payload("{" + base + "}"), false},                                           // no RD
      {with_payload("{" + base + R"(,"RD":[{"RV":1.5,"RU":"kWh"}]})"), false},            // reading without TM
      {with_payload("{" + base + R"(,"RD":[{"TM":"x","RU":"kWh"}]})"), false},            // without RV
      {with_payload("{" + base + R"(,"RD":[{"TM":"x","RV":1}]})"), false},                // without RU
      {with_payload(R"({"FV":"1.0","PG":"T1","IT":"NONE","RD":[]})"), false},             // without IS
      {with_payload("{" + base + R"(,"IL":"SOMEWHAT","RD":[]})"), false},                 // outside enumeration
      {with_payload("{" + base + R"(,"IF":["RFID_PLAIN","OCPP_RS"],"RD":[]})"), false},   // too few flags
      {with_payload("{" + base + R"(,"IF":["RFID_PLAIN","OCPP_RS","ISO15118_NONE","PLMN_NONE","PLMN_SMS"],"RD":[]})"), false},
      {with_payload("{" + base + R"(,"IF":["OCPP_RS","RFID_PLAIN","ISO15118_NONE","PLMN_NONE"],"RD":[]})"), false},
      {with_payload("{" + base + R"(,"RD":[{"TM":"whenever Q","RV":1,"RU":"kWh","ST":"Q"}],"CT":"ANY"})"), true},
      {with_payload("{" + base + R"(,"RD":[],"CI":"A|B"})"), false},                      // "|" inside a text
      {with_payload(R"({"FV":"1.0",)"), false},                                           // not JSON
      {"OCMF|{" + base + R"(,"RD":[]}|)", false},                                         // empty signature section
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ok) EXPECT_NO_THROW((void)OcmfData::parse(c.text));
    else EXPECT_THROW((void)OcmfData::parse(c.text), model::ReadError);
  }
}

TEST(Ocmf, FifthSectionDropsThePublicKey) {
  const std::string ok = R"(OCMF|{"FV":"1.0","PG":"T1","IS":true,"IT":"NONE","RD":[]}|{})";
  EXPECT_EQ(OcmfData::parse(ok + "|KEY").public_key, "KEY");
  // A further section is no error, but the key is then not reported.
  EXPECT_FALSE(OcmfData::parse(ok + "|KEY|MORE").public_key);
  // A trailing delimiter yields a key that is present and empty, unlike a missing section, which
  // yields none.
  EXPECT_EQ(OcmfData::parse(ok + "|").public_key, "");
}

TEST(Ocmf, CodeEnumerationsCarryTheirLetters) {
  EXPECT_EQ(model::enum_text(MeterState::OK), "G");
  EXPECT_EQ(model::enum_text(MeterState::READ_ERROR), "F");
  EXPECT_EQ(model::enum_text(TimeStatus::SYNCHRONIZED), "S");
  // The lookup also works from letter to enumerator, and an unknown letter gives an empty result
  // instead of throwing.
  EXPECT_EQ(model::enum_from_text<MeterState>("X"), MeterState::EXCHANGED);
  EXPECT_FALSE(model::enum_from_text<TimeStatus>("Z"));
}
