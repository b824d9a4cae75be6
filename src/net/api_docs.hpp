#pragma once
// The API's own description: GET "/openapi.json" and an interactive page at GET "/docs", whose
// script and style (the swagger-ui-dist npm package) the service serves itself under
// "/docs/static/", so the page needs no outside address.
#include <filesystem>
#include <memory>
#include <string>

#include "net/router.hpp"

namespace net {

struct ApiDocsOptions {
  std::string title = "OCPP Central System";
  std::string version{};
  std::filesystem::path assets_dir;  // the swagger-ui-dist files
};

// Adds the description and the page to `router`; they are left out of the description itself.
// The description is built from the routes when first asked for, so routes added later count.
// `router` must outlive the added routes' use.
void add_api_docs(Router& router, ApiDocsOptions opts);

}  // namespace net
