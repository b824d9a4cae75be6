#include <gtest/gtest.h>

#include "support/service_fixture.hpp"

using namespace testing_support;

TEST(HttpApi, HealthUnknownPathsAndDescription) {
  ServiceRunner svc;
  auto health = http_request(svc.http_port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), "OK");
  EXPECT_EQ(http_request(svc.http_port(), "GET", "/nope").status, 404);
  EXPECT_EQ(http_request(svc.http_port(), "POST", "/health").status, 405);
  auto description = http_request(svc.http_port(), "GET", "/openapi.json");
  ASSERT_EQ(description.status, 200);
  auto doc = description.json().as_object();
  EXPECT_TRUE(doc.at("paths").as_object().contains("/health"));
  EXPECT_EQ(doc.at("info").at("version"), "0.1.0");
}
