// The documentation page as a person sees it: headless Chromium loads /docs, the endpoint groups
// are shown, and "Try it out" of GET /health gets "OK".
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ocpp_cs/version.hpp"
#include "support/service_fixture.hpp"

namespace fs = std::filesystem;

// A Node script drives the browser against a service started here and prints its findings as JSON
// after a RESULT marker; the checks below run on that JSON.
TEST(DocsPage, GroupsShownAndHealthTriedOut) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  const fs::path root = ocpp_cs::resource_dir().parent_path();
  const fs::path script = root / "tests" / "service" / "docs_browser_check.js";
  ASSERT_TRUE(fs::exists(script)) << script;
  const char* env_modules = std::getenv("OCPP_TEST_NODE_MODULES");
  const fs::path modules = env_modules ? fs::path(env_modules) : root / "node_modules";

  testing_support::ServiceRunner svc;
  // The quotes keep paths with spaces whole, and 2>&1 puts the script's error output into the text
  // shown on failure.
  const std::string cmd = "NODE_PATH='" + modules.string() + "' node '" + script.string() + "' '" +
                          chromium.string() + "' " + std::to_string(svc.http_port()) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 4096> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  const int rc = pclose(p);
  ASSERT_EQ(rc, 0) << out;

  const auto pos = out.find("RESULT ");
  ASSERT_NE(pos, std::string::npos) << out;
  // Skips the seven characters of the marker. Everything after it is parsed as one JSON document,
  // so the script must print nothing but whitespace behind it.
  const auto result = boost::json::parse(out.substr(pos + 7)).as_object();
  const auto& tags = result.at("tags").as_array();
  auto shown = [&](const char* tag) { return std::find(tags.begin(), tags.end(), boost::json::value(tag)) != tags.end(); };
  EXPECT_TRUE(shown("Central System")) << out;
  EXPECT_TRUE(shown("HEMS")) << out;
  EXPECT_EQ(result.at("status"), "200");
  // The endpoint answers with a JSON string, so the quotes belong to the body.
  EXPECT_EQ(result.at("body"), "\"OK\"");
}
