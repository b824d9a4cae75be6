/*
 * Checks one camelCase name, connectorId, against its snake_case form, connector_id.
 */
#include <gtest/gtest.h>
#include "ocpp/naming.hpp"
TEST(Naming, Placeholder) { EXPECT_EQ(ocpp::camel_to_snake("connectorId"), "connector_id"); }
