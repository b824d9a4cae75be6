/*
 * Starts the service: reads the command line, applies the startup profile unless told not to,
 * loads the settings, sets up logging and hands over to run_service, whose result becomes the exit
 * code. A configuration error in the settings or in logging ends the process with 1 before the
 * service runs.
 */
#include <cstdio>
#include <cstring>
#include <iostream>

#include "ocpp_cs/app.hpp"
#include "ocpp_cs/settings.hpp"
#include "base/logging.hpp"
#include "ocpp_cs/version.hpp"
#include "startup_profile.hpp"

namespace {

const char* kUsage =
    "Usage: ocpp-cs [--no-startup-profile] [--help] [--version]\n"
    "\n"
    "OCPP 1.6 central system: WebSocket server for charge points and HTTP control API.\n"
    "\n"
    "  --no-startup-profile  take the configuration from the environment alone (cloud mode)\n"
    "  --help                show this text and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "Without --no-startup-profile the service runs as a local installation with 5-second\n"
    "meter-value intervals and the HTTP API on 127.0.0.1. See README.md for the variables.\n";

}  // namespace

int main(int argc, char** argv) {
  bool profile = true;
  // Arguments are taken left to right and the first one that ends the run wins: "--version
  // --bogus" prints the version and returns 0, while "--bogus --version" returns kExitUsage.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", ocpp_cs::version().c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--no-startup-profile") == 0) {
      profile = false;
      continue;
    }
    std::fprintf(stderr, "ocpp-cs: unknown argument %s\n%s", argv[i], kUsage);
    return ocpp_cs::kExitUsage;
  }
  // Has to come before read_settings, which is called just once here.
  if (profile) startup_profile::apply_startup_profile();
  ocpp_cs::Settings settings;
  try {
    settings = ocpp_cs::read_settings();
  } catch (const ocpp_cs::ConfigError& e) {
    std::fprintf(stderr, "ocpp-cs: %s\n", e.what());
    return 1;
  }
  std::string level;
  // The cast matters: toupper is undefined for negative char values other than EOF.
  for (char c : settings.OCPP_CS.LOGGING_LEVEL) level += char(std::toupper(static_cast<unsigned char>(c)));
  try {
    ocpp_cs::log::configure(ocpp_cs::resource_dir() / "logging.conf", level);
  } catch (const ocpp_cs::log::ConfigError& e) {
    std::fprintf(stderr, "ocpp-cs: %s\n", e.what());
    return 1;
  }
  // settings is moved from here, so nothing may read it afterwards.
  return ocpp_cs::run_service(std::move(settings));
}
