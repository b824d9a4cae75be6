/*
 * Locates the service's data files and reads its version from them. Each folder lookup tries a
 * non-empty environment variable first and ends in a fallback path that it returns without
 * checking that it exists. The documentation folder and the version file are both found through
 * the resource folder.
 */
#include "ocpp_cs/version.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ocpp_cs {

std::filesystem::path resource_dir() {
  if (const char* d = std::getenv("OCPP_CS_RESOURCE_DIR"); d && *d) return d;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For an executable /opt/x/bin/app these are /opt/x/bin/resources and /opt/x/share/ocpp-cs; a
    // folder counts only if it holds logging.conf.
    for (auto p : {exe.parent_path() / "resources", exe.parent_path().parent_path() / "share/ocpp-cs"})
      if (std::filesystem::exists(p / "logging.conf", ec)) return p;
  }
  return OCPP_SOURCE_RESOURCE_DIR;
}

std::filesystem::path docs_dir() {
  if (const char* d = std::getenv("OCPP_CS_DOCS_DIR"); d && *d) return d;
  // An installed service carries its copy of the files among its resources; the source tree has
  // them from npm.
  const auto resources = resource_dir();
  std::error_code ec;
  if (std::filesystem::exists(resources / "swagger-ui", ec)) return resources / "swagger-ui";
  return resources.parent_path() / "node_modules" / "swagger-ui-dist";
}

std::string read_version() {
  std::ifstream in(resource_dir() / "VERSION");
  if (!in) return "dev";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

const std::string& version() {
  // Read on the first call and kept, so a changed VERSION file shows only after a restart.
  static const std::string v = read_version();
  return v;
}

}  // namespace ocpp_cs
