#pragma once
#include <filesystem>
#include <string>

namespace ocpp_cs {

// The folder of the data files: OCPP_CS_RESOURCE_DIR, else the installed or source resources/.
std::filesystem::path resource_dir();

// The service version: the trimmed content of VERSION in the resource folder, "dev" without it.
std::string read_version();
const std::string& version();

}  // namespace ocpp_cs
