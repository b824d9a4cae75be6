#pragma once
#include <filesystem>
#include <string>

namespace ocpp_cs {

// The folder of the data files: OCPP_CS_RESOURCE_DIR, else the installed or source resources/.
std::filesystem::path resource_dir();

// The folder of the swagger-ui-dist files of the API's documentation page: OCPP_CS_DOCS_DIR when
// set; else node_modules/swagger-ui-dist beside the resource folder (the source tree's layout,
// and the installed one when the package is copied to <prefix>/share/ocpp-cs/../node_modules).
std::filesystem::path docs_dir();

// The service version: the trimmed content of VERSION in the resource folder, "dev" without it.
std::string read_version();
const std::string& version();

}  // namespace ocpp_cs
