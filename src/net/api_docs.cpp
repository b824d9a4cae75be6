/*
 * Adds three GET routes to a router: the OpenAPI description, an HTML page that loads Swagger UI,
 * and the files that page needs. The handlers share one state object, which holds the options, the
 * description text once built and the files already read. A browser opens the page first, and the
 * page then asks for the other two.
 */
#include "net/api_docs.hpp"
#include "net/loggers.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/logging.hpp"

namespace net {

namespace {

// Only these files are served: a request names a file of this list, never a path.
const std::map<std::string, std::string, std::less<>>& asset_types() {
  // The keys are both the permitted file names and the names looked up on disk; the values are the
  // content types sent. A new file that the page refers to must be added here or it gets a 404.
  static const std::map<std::string, std::string, std::less<>> types{
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"swagger-ui-bundle.js", "application/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "application/javascript; charset=utf-8"},
      {"favicon-32x32.png", "image/png"},
      {"favicon-16x16.png", "image/png"},
  };
  return types;
}

// Works in a single pass over the input, so the ampersands it writes are not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string docs_page(std::string_view title) {
  const std::string t = html_escape(title);
  // The raw string ends at the first closing parenthesis followed by a double quote, so the page
  // text must not contain that pair.
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>)" + t + R"( - Swagger UI</title>
<link type="text/css" rel="stylesheet" href="/docs/static/swagger-ui.css">
<link rel="icon" type="image/png" href="/docs/static/favicon-32x32.png" sizes="32x32">
</head>
<body>
<div id="swagger-ui"></div>
<script src="/docs/static/swagger-ui-bundle.js" charset="utf-8"></script>
<script>
window.ui = SwaggerUIBundle({
  url: "/openapi.json",
  dom_id: "#swagger-ui",
  layout: "BaseLayout",
  deepLinking: true,
  showExtensions: true,
  showCommonExtensions: true,
  presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset]
});
</script>
</body>
</html>
)";
}

// Owned jointly by the route handlers through a shared_ptr, so it lives as long as any of them.
// The router is only pointed to, not owned.
struct DocsState {
  const Router* router = nullptr;
  ApiDocsOptions opts;
  std::string openapi_text;                      // built on first request
  std::map<std::string, std::string, std::less<>> assets;  // file name -> content, read once
};

Response not_found() { return Response::json_body(boost::json::object{{"detail", "Not Found"}}, 404); }

}  // namespace

void add_api_docs(Router& router, ApiDocsOptions opts) {
  auto state = std::make_shared<DocsState>();
  state->router = &router;
  state->opts = std::move(opts);

  Route openapi{.method = "GET", .path = "/openapi.json", .summary = "OpenAPI description"};
  openapi.include_in_schema = false;
  // The documentation is open: a browser cannot send the token when it opens a page, and the
  // page's "Authorize" button adds it to the calls it makes.
  openapi.needs_token = false;
  openapi.handler = [state](Request&) -> boost::asio::awaitable<Response> {
    auto& s = *state;
    // Empty text means not built yet. Once built it is kept, so routes added after the first
    // request do not appear in it.
    if (s.openapi_text.empty())
      s.openapi_text = ocpp_cs::dump_json(s.router->openapi(s.opts.title, s.opts.version), ocpp_cs::kCompactJson);
    co_return Response::raw_body(s.openapi_text, "application/json");
  };

  Route page{.method = "GET", .path = "/docs", .summary = "API documentation"};
  page.include_in_schema = false;
  page.needs_token = false;
  page.handler = [state](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::raw_body(docs_page(state->opts.title), "text/html; charset=utf-8");
  };

  Route asset{.method = "GET", .path = "/docs/static/{file}", .summary = "API documentation files"};
  asset.include_in_schema = false;
  asset.needs_token = false;
  asset.handler = [state](Request& req) -> boost::asio::awaitable<Response> {
    const auto& name = req.path_param("file");
    const auto type = asset_types().find(name);
    // The name is checked before any path is formed from it, so a name outside the list, such as
    // "../x", ends here without touching the disk.
    if (type == asset_types().end()) co_return not_found();
    auto cached = state->assets.find(name);
    if (cached == state->assets.end()) {
      std::ifstream in(state->opts.assets_dir / name, std::ios::binary);
      if (!in) {
        LOG_WARNING(api_docs_log(), "API documentation file %s not found in %s", name,
                    state->opts.assets_dir.string());
        // The miss is not remembered: a file put in place later is found by the next request,
        // whereas a file already read is not read again when it changes on disk.
        co_return not_found();
      }
      std::ostringstream ss;
      ss << in.rdbuf();
      cached = state->assets.emplace(name, ss.str()).first;
    }
    auto res = Response::raw_body(cached->second, type->second);
    // 86400 seconds is one day, so a browser may go on using its old copy for that long after the
    // file is replaced.
    res.headers.emplace_back("Cache-Control", "public, max-age=86400");
    co_return res;
  };

  router.add(std::move(openapi));
  router.add(std::move(page));
  router.add(std::move(asset));
}

}  // namespace net
