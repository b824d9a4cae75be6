#include <gtest/gtest.h>

#include <string>

#include "ocpp/message_metrics.hpp"

// Label values come from the OCPP 1.6 actions alone; a name a charge point makes up, in any
// spelling, is "unknown".
TEST(MessageMetrics, ActionLabelsAreKnownActionsOrUnknown) {
  struct Case {
    std::string action;
    std::string label;
  };
  const Case cases[] = {
      {"BootNotification", "BootNotification"},
      {"Heartbeat", "Heartbeat"},
      {"SignCertificate", "SignCertificate"},  // security extension
      {"bootnotification", "unknown"},
      {"BootNotification ", "unknown"},
      {"MadeUpAction", "unknown"},
      {"", "unknown"},
      {std::string(5000, 'A'), "unknown"},
      {std::string("Heart\0beat", 10), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ocpp::action_label(c.action), c.label) << c.action.substr(0, 40);
}
