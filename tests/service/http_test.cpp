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

// Percent-decoded path parameters can be any bytes; the answers that echo them stay UTF-8 JSON.
TEST(HttpApi, AnswersAreUtf8WhateverThePathHolds) {
  ServiceRunner svc;
  auto a = http_request(svc.http_port(), "POST", "/get_evse_status/%FF%C3");
  EXPECT_EQ(a.status, 500);
  boost::system::error_code ec;
  auto answer = boost::json::parse(a.body, ec);
  ASSERT_FALSE(ec) << "not a strict JSON text: " << a.body;
  EXPECT_EQ(answer.at("message"), "Internal Server Error: EVSE id without '*': '\xef\xbf\xbd\xef\xbf\xbd'");
}
