#pragma once
// The API's own description: GET "/openapi.json" and an interactive page at GET "/docs", whose
// script and style (the swagger-ui-dist npm package) the service serves itself under
// "/docs/static/", so the page needs no outside address.
#include <filesystem>
#include <memory>
#include <string>

#include "net/router.hpp"

namespace net {

// The folder of the swagger-ui-dist files: OCPP_CS_DOCS_DIR when set; else
// node_modules/swagger-ui-dist beside the resource folder (the source tree's layout, and the
// installed one when the package is copied to <prefix>/share/ocpp-cs/../node_modules).
std::filesystem::path docs_dir();

struct ApiDocsOptions {
  std::string title = "OCPP Central System";
  std::string version{};
  std::filesystem::path assets_dir = docs_dir();
};

// Adds the description and the page to `router`; they are left out of the description itself.
// The description is built from the routes when first asked for, so routes added later count.
// `router` must outlive the added routes' use.
void add_api_docs(Router& router, ApiDocsOptions opts);

}  // namespace net
