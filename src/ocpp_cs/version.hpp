#pragma once
#include <filesystem>
#include <string>

namespace ocpp_cs {

// The folder of the data files: OCPP_CS_RESOURCE_DIR, else the installed or source resources/.
std::filesystem::path resource_dir();

// The folder of the swagger-ui-dist files of the API's documentation page: OCPP_CS_DOCS_DIR when
// set; else swagger-ui/ inside the resource folder (the installed layout, <prefix>/share/ocpp-cs);
// else node_modules/swagger-ui-dist beside the resource folder (the source tree's layout).
std::filesystem::path docs_dir();

// The service version: the trimmed content of VERSION in the resource folder, "dev" without it.
std::string read_version();
const std::string& version();

}  // namespace ocpp_cs
