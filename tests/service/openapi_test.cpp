// The API description as independent tools read it: swagger-parser validates the document that a
// running service serves, and Ajv compiles each of its schemas in the dialect its version names.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ocpp_cs/version.hpp"
#include "support/service_fixture.hpp"

namespace fs = std::filesystem;

TEST(ApiDescription, PassesOpenApiValidators) {
  const fs::path root = ocpp_cs::resource_dir().parent_path();
  const fs::path script = root / "tests" / "service" / "openapi_check.js";
  ASSERT_TRUE(fs::exists(script)) << script;
  const char* env_modules = std::getenv("OCPP_TEST_NODE_MODULES");
  const fs::path modules = env_modules ? fs::path(env_modules) : root / "node_modules";
  ASSERT_TRUE(fs::exists(modules / "@apidevtools" / "swagger-parser")) << "run scripts/setup.sh";

  testing_support::ServiceRunner svc;
  const std::string cmd = "NODE_PATH='" + modules.string() + "' node '" + script.string() + "' " +
                          std::to_string(svc.http_port()) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 4096> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("openapi ok: 3.1.0"), std::string::npos) << out;
}
