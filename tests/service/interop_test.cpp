#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ocpp_cs/version.hpp"
#include "support/service_fixture.hpp"

using namespace testing_support;

// An independent OCPP-J client with strict validation boots and sends heartbeats.
TEST(Interop, OcppRpcStrictClientBootsAndHeartbeats) {
  const char* modules = std::getenv("OCPP_TEST_NODE_MODULES");
  if (!modules || !std::filesystem::exists(std::filesystem::path(modules) / "ocpp-rpc"))
    GTEST_SKIP() << "ocpp-rpc not installed";
  ServiceRunner svc;
  // Found from the resource folder, not __FILE__: the compiler cache makes that a relative path.
  const auto script =
      ocpp_cs::resource_dir().parent_path() / "tests" / "service" / "interop" / "ocpp_rpc_client.js";
  const std::string cmd = "node '" + script.string() + "' '" + modules + "' " + std::to_string(svc.ws_port()) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("interop ok"), std::string::npos) << out;
}
