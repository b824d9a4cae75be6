/*
 * Runs a real HTTP server and a client coroutine on one single-threaded event loop and compares
 * statuses, headers and often whole bodies. A shared route table supplies handlers that echo, read
 * a body, throw or answer late. A typical test declares these routes on the harness's router, sets
 * options or steps, and then calls serve(), which starts the server, runs the request coroutine
 * and stops the server when that coroutine ends. What is checked after serve(), such as connection
 * counts, captured log lines and the order of events, therefore describes a finished run.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "loop_harness.hpp"
#include "net/api_docs.hpp"
#include "net/http_client.hpp"
#include "base/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using net::Request;
using net::Response;
using net_test::Harness;
using net_test::url;

// The path parameter arrives percent-decoded: a request for /items/A%2FB%2A answers with item_id
// "A/B*". The key q is added just when the query has it, so /items/CP1* answers with item_id
// alone. The insertion order of the keys matters, because the tests compare the answer as text.
asio::awaitable<Response> echo_item(Request& req) {
  json::object o{{"item_id", req.path_param("item_id")}};
  if (auto q = req.query_param("q")) o["q"] = *q;
  co_return Response::json_body(o);
}

std::vector<net::Route> central_routes() {
  std::vector<net::Route> routes;
  routes.push_back({.method = "GET", .path = "/items/{item_id}", .summary = "Read Item", .handler = echo_item});
  // The reader's result reaches the handler as req.model, a std::any. Reader and handler must
  // agree on the exact type, here std::string, or std::any_cast throws.
  routes.push_back({
      .method = "POST",
      .path = "/items/{item_id}",
      .summary = "Store Item",
      .body_schema = json::object{{"$ref", "#/components/schemas/Item"}},
      .body_reader = [](const json::value& body) -> std::any {
        // if_object() gives null for a body that is no object, and contains() comes before at()
        // because at() throws on a missing key. A non-object, a missing name and a name that is
        // not a string thus end in the same "Field required" error.
        const auto* o = body.if_object();
        if (!o || !o->contains("name") || !o->at("name").is_string())
          throw net::RequestValidationError({"body", "name"}, "Field required", "missing");
        // Converts Boost's own string type to std::string: this is the type the handler casts to,
        // and the copy does not depend on the parsed document staying alive.
        return std::string(o->at("name").as_string());
      },
      .response_schema = json::object{{"type", "object"}},
      .handler = [](Request& req) -> asio::awaitable<Response> {
        // The value is a double on purpose: the tests expect it as 5.0, which pins how the server
        // writes decimals, since Boost.JSON's own serializer would use an exponent.
        co_return Response::json_body(json::object{{"name", std::any_cast<std::string>(req.model)}, {"value", 5.0}});
      },
  });
  routes.push_back({
      .method = "GET",
      .path = "/evse/{evse_id}/{connector}",
      .params = {{"connector", net::ParamType::integer}},
      .handler = [](Request& req) -> asio::awaitable<Response> {
        co_return Response::json_body(json::object{{"connector", req.path_param_int("connector")}});
      },
  });
  routes.push_back({
      .method = "POST",
      .path = "/boom",
      .handler = [](Request&) -> asio::awaitable<Response> {
        throw std::runtime_error("kaboom");
        // Never reached, but it makes this lambda a coroutine. The exception is then raised when
        // the result is awaited, not when the handler is called.
        co_return Response{};
      },
  });
  // The trailing slash is part of the path: the same request without it is expected to get 404.
  routes.push_back({
      .method = "POST",
      .path = "/stop_no_id/",
      .handler = [](Request&) -> asio::awaitable<Response> { co_return Response::json_body("stopped"); },
  });
  // The 300 ms leave room for a stop at 50 ms, so the graceful stop test catches this request
  // while it is still being worked on.
  routes.push_back({
      .method = "GET",
      .path = "/slow",
      .handler = [](Request&) -> asio::awaitable<Response> {
        co_await net_test::pause(300ms);
        co_return Response::json_body("slow");
      },
  });
  return routes;
}

std::vector<net::Route> system_routes() {
  std::vector<net::Route> routes;
  routes.push_back({.method = "GET", .path = "/health", .handler = [](Request&) -> asio::awaitable<Response> {
                      co_return Response::json_body("OK");
                    }});
  return routes;
}

// Tests call this on the harness's router before serving. The order of the two groups is visible
// from outside, as the published description lists its tags in that order.
void declare_routes(net::Router& r) {
  r.add_group("Central System", "", central_routes());
  r.add_group("System Status", "", system_routes());
  // This is the schema that the body_schema reference of POST /items/{item_id} points to, so both
  // must use the name Item.
  r.add_component_schema("Item", json::object{{"type", "object"},
                                              {"properties", json::object{{"name", json::object{{"type", "string"}}}}},
                                              {"required", json::array{"name"}}});
}


struct Case {
  std::string method, target;
  // Without a value the request is sent with no body, which for a route that reads one is a fault
  // of its own: the error names the body as a whole, not a field in it.
  std::optional<std::string> body;
  unsigned status;
  std::string answer;  // exact body; empty: not compared
};

// Sends the cases one after another through one client. Since the connection count must stay at
// one, the test also shows that the 404, 405, 422 and 500 answers leave the connection usable.
TEST(HttpServer, AnswersRoutesAndRequestFaults) {
  // Paths are split before they are decoded: A%2FB%2A is one segment and matches {item_id}, while
  // a/b is two segments and finds no route. A known path with an undeclared method gives 405
  // instead of 404. The answer to the malformed JSON is left empty here and examined in parts
  // further down.
  const std::vector<Case> cases{
      {"GET", "/health", {}, 200, R"("OK")"},
      {"GET", "/items/A%2FB%2A?q=x%20y", {}, 200, R"({"item_id":"A/B*","q":"x y"})"},
      {"GET", "/items/CP1*", {}, 200, R"({"item_id":"CP1*"})"},
      {"GET", "/items/a/b", {}, 404, R"({"detail":"Not Found"})"},
      {"GET", "/nope", {}, 404, R"({"detail":"Not Found"})"},
      {"POST", "/stop_no_id", {}, 404, R"({"detail":"Not Found"})"},
      {"POST", "/stop_no_id/", {}, 200, R"("stopped")"},
      {"DELETE", "/health", {}, 405, R"({"detail":"Method Not Allowed"})"},
      {"POST", "/items/X", R"({"name":"n"})", 200, R"({"name":"n","value":5.0})"},
      {"POST", "/items/X", R"({"x":1})", 422,
       R"({"detail":[{"loc":["body","name"],"msg":"Field required","type":"missing"}]})"},
      {"POST", "/items/X", {}, 422, R"({"detail":[{"loc":["body"],"msg":"Field required","type":"missing"}]})"},
      {"POST", "/items/X", "{bad json", 422, ""},
      {"GET", "/evse/E1*/7", {}, 200, R"({"connector":7})"},
      {"GET", "/evse/E1*/x7", {}, 422,
       R"({"detail":[{"loc":["path","connector"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}]})"},
      {"POST", "/boom", {}, 500, R"({"message":"Internal Server Error: kaboom"})"},
  };
  // Keeps the last 16 log messages in memory. The pattern holds just level and text, without time
  // or thread, so that a whole line can be compared.
  auto errors = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  errors->set_pattern("%l %v");
  auto& api_log = ocpp_cs::log::get("ocpp_cs.api");
  // The logger is shared and outlives this test, so the sink is taken off again after the run.
  // pop_back() finds it because it was added last.
  api_log.sinks().push_back(errors);
  Harness h;
  declare_routes(*h.router);
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    // The client uses the executor of this coroutine, so client and server take turns on the same
    // loop and neither may block it.
    net::HttpClient client(co_await asio::this_coro::executor);
    for (const auto& c : cases) {
      auto res = co_await net_test::fetch(client, c.method, url(port, c.target), c.body, 5s);
      EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << ": " << res.body;
      if (!c.answer.empty()) {
        EXPECT_EQ(res.body, c.answer) << c.method << " " << c.target;
      }
      EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
      // The 405 answer must name the methods the path does have; /health has just GET.
      if (c.status == 405) {
        EXPECT_EQ(res.header("allow").value_or(""), "GET");
      }
      if (c.body && c.body->starts_with("{bad")) {
        // The item is copied, because the parsed document is a temporary that is gone after this
        // statement. The wording of the parser's message is left unchecked.
        auto item = json::parse(res.body).at("detail").at(0);
        EXPECT_EQ(item.at("loc").at(0), "body");
        EXPECT_EQ(item.at("type"), "json_invalid");
      }
    }
    // Every request above went over one kept-alive connection.
    EXPECT_EQ(client.connections_opened(), 1u);
  });
  // The server's own count is compared as well, so both ends agree on a single connection.
  EXPECT_EQ(h.server->connections_accepted(), 1u);
  api_log.sinks().pop_back();
  // Comparing the whole list shows that /boom logged one line and that the other cases, including
  // the 4xx answers, logged nothing here.
  EXPECT_EQ(errors->last_formatted(), (std::vector<std::string>{
                                          "error Exception occured Traceback: std::runtime_error: kaboom\n"}));
}

namespace {

// Does the work of net_test::fetch with request headers added. The strings are taken by value so
// that they live in the coroutine's frame; client is a reference and must outlive the await.
asio::awaitable<net::ClientResponse> fetch_with(net::HttpClient& client, std::string method, std::string url,
                                                net::HeaderList headers, std::optional<std::string> body) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  co_return co_await client.request(req, std::chrono::seconds(5));
}

}  // namespace

// A page in a browser may send text/plain or a form to any address without asking first: such a
// body is never read as JSON, so it never reaches a handler. Bodies without a Content-Type or
// with a JSON one are read as before.
TEST(HttpServer, ReadsBodiesAsJsonOnlyWithoutOrWithAJsonContentType) {
  struct TypeCase {
    // No value means that no Content-Type header is added, while "" adds the header with an empty
    // value. Both are expected to be read as JSON.
    std::optional<std::string> content_type;
    unsigned status;
  };
  // Letter case and parameters after the semicolon do not count, and a +json suffix is accepted.
  // The match is otherwise exact: text/json and application/jsonx are both refused.
  const TypeCase cases[] = {
      {std::nullopt, 200},
      {"application/json", 200},
      {"Application/JSON; charset=utf-8", 200},
      {"application/merge-patch+json", 200},
      {"", 200},
      {"text/plain", 422},
      {"text/plain;charset=UTF-8", 422},
      {"application/x-www-form-urlencoded", 422},
      {"multipart/form-data; boundary=x", 422},
      {"text/json", 422},
      {"application/jsonx", 422},
  };
  int handled = 0;
  Harness h;
  declare_routes(*h.router);
  // This reader accepts whatever JSON it is given, so a refusal on this route can come only from
  // the step before the reader. The counter records whether the handler ran.
  h.router->add({.method = "POST", .path = "/plain", .body_schema = json::object{{"type", "object"}},
                 .body_reader = [](const json::value& body) -> std::any { return body; },
                 .handler = [&](Request&) -> asio::awaitable<Response> {
                   ++handled;
                   co_return Response::json_body("ran");
                 }});
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    net::HttpClient client(co_await asio::this_coro::executor);
    for (const auto& c : cases) {
      net::HeaderList headers;
      if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
      // The body is valid for this route in each case, which leaves the Content-Type as the one
      // thing that decides between 200 and 422.
      auto res = co_await fetch_with(client, "POST", url(port, "/items/X"), headers, R"({"name":"n"})");
      EXPECT_EQ(res.status, c.status) << c.content_type.value_or("(none)") << ": " << res.body;
      if (c.status == 422) {
        EXPECT_EQ(json::parse(res.body).at("detail").at(0).at("loc").at(0), "body") << res.body;
      }
    }
    const net::HeaderList text{{"Content-Type", "text/plain"}};
    // A reader that would take any value still never sees an undeclared body.
    auto plain = co_await fetch_with(client, "POST", url(port, "/plain"), text, "{}");
    EXPECT_EQ(plain.status, 422u);
    // Parsed as JSON, {} would be an object and would pass. The message says that the input is no
    // object, so the declared type and not the look of the text decided.
    EXPECT_EQ(plain.body,
              R"({"detail":[{"loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","type":"model_attributes_type"}]})");
    // An empty body is missing whatever its type; a route without a body ignores one.
    auto empty = co_await fetch_with(client, "POST", url(port, "/items/X"), text, "");
    EXPECT_EQ(empty.body, R"({"detail":[{"loc":["body"],"msg":"Field required","type":"missing"}]})");
    auto ignored = co_await fetch_with(client, "POST", url(port, "/stop_no_id/"), text, "x");
    EXPECT_EQ(ignored.status, 200u);
  });
  // Read after the run has ended, so a late call of the /plain handler would be counted too.
  EXPECT_EQ(handled, 0);
}

// A request that names an origin is answered only for the API's own address (as the client
// reached it: the Host header) and the allowed origins.
TEST(HttpServer, RefusesOriginsThatAreNeitherOwnNorAllowed) {
  // The buffer must hold every refusal, or the count at the end would fall short. Six refused
  // origins on three targets plus one refused preflight make 19 lines, within the 64 kept here.
  auto refusals = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  refusals->set_pattern("%l %v");
  auto& api_log = ocpp_cs::log::get("ocpp_cs.api");
  api_log.sinks().push_back(refusals);
  Harness h;
  declare_routes(*h.router);
  h.router->set_allowed_origins({"https://hems.example/", "http://10.0.0.5:3000"});
  std::size_t refused = 0;
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    // The port is chosen when the server starts to listen, so the cases that name the server's own
    // address can be built only inside this coroutine.
    const std::string own = "127.0.0.1:" + std::to_string(port);
    struct OriginCase {
      std::optional<std::string> origin;
      unsigned status;
    };
    // For the own address just host and port are compared, so http, https and HTTP all pass.
    // localhost with the right port is refused, because the client reached the server as
    // 127.0.0.1. A missing Origin passes, but an empty one and the literal "null" do not.
    const OriginCase cases[] = {
        {std::nullopt, 200},
        {"http://" + own, 200},
        {"https://" + own, 200},
        {"HTTP://" + own, 200},
        {"https://hems.example", 200},
        {"http://10.0.0.5:3000", 200},
        {"http://127.0.0.1:1", 403},
        {"http://localhost:" + std::to_string(port), 403},
        {"https://evil.example", 403},
        {"http://10.0.0.5", 403},
        {"null", 403},
        {"", 403},
    };
    struct Target {
      const char* method;
      const char* path;
      std::optional<std::string> body;
    };
    // The unknown path shows the order of the checks: a refused origin gets 403 there too, so it
    // does not learn whether a route exists.
    const Target targets[] = {{"GET", "/health", std::nullopt}, {"POST", "/items/X", R"({"name":"n"})"},
                              {"GET", "/nope", std::nullopt}};
    net::HttpClient client(co_await asio::this_coro::executor);
    for (const auto& c : cases) {
      for (const auto& t : targets) {
        net::HeaderList headers;
        if (c.origin) headers.emplace_back("Origin", *c.origin);
        auto res = co_await fetch_with(client, t.method, url(port, t.path), headers, t.body);
        // The condition reads as (allowed and /nope) ? 404 : c.status. An accepted origin goes on
        // to routing and finds nothing, while a refused one keeps its 403.
        const unsigned want = c.status == 200 && std::string_view(t.path) == "/nope" ? 404 : c.status;
        EXPECT_EQ(res.status, want) << c.origin.value_or("(none)") << " " << t.method << " " << t.path;
        if (want == 403) {
          ++refused;
          EXPECT_EQ(res.body, R"({"detail":"Origin not allowed"})");
        }
        // Only a page of another, allowed origin needs to be told by CORS that it may read the answer.
        const bool foreign_allowed = want != 403 && c.origin && c.origin->find(own) == std::string::npos;
        EXPECT_EQ(res.header("access-control-allow-origin"),
                  foreign_allowed ? std::optional<std::string_view>(*c.origin) : std::nullopt)
            << c.origin.value_or("(none)");
      }
    }
    // The browser of an allowed page asks before it sends JSON; others are refused at that step.
    for (const std::string origin : {"https://hems.example", "https://evil.example"}) {
      // These headers make up a CORS preflight: the page's origin, the method it wants to use and
      // the header it wants to set.
      const net::HeaderList ask{{"Origin", origin},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "content-type"}};
      auto pre = co_await fetch_with(client, "OPTIONS", url(port, "/items/X"), ask, std::nullopt);
      if (origin == "https://evil.example") {
        ++refused;
        EXPECT_EQ(pre.status, 403u);
        continue;
      }
      EXPECT_EQ(pre.status, 200u);
      EXPECT_EQ(pre.header("access-control-allow-origin"), std::optional<std::string_view>(origin));
      // The list comes from the routes of the path, not from the question: POST was asked for, and
      // the GET of /items/{item_id} is named too.
      EXPECT_EQ(pre.header("access-control-allow-methods"), std::optional<std::string_view>("GET, POST"));
      EXPECT_EQ(pre.header("access-control-allow-headers"), std::optional<std::string_view>("content-type"));
    }
  });
  api_log.sinks().pop_back();
  const auto lines = refusals->last_formatted();
  // One log line per refusal: 18 from the nested loops and one from the preflight.
  EXPECT_EQ(lines.size(), refused);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning Refused POST /items/X: origin 'https://evil.example' is not allowed\n"),
            lines.end());
}

// A plain Beast client: pipelined requests on one kept-alive connection, and a malformed request.
TEST(HttpServer, ServesRawClients) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = asio::ip::tcp;
  Harness h;
  declare_routes(*h.router);
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    {
      // Each block owns its stream, which closes at the end of the block. This gives the two
      // connections counted at the end of the test.
      beast::tcp_stream stream(ex);
      co_await stream.async_connect(ep, asio::use_awaitable);
      // Both requests leave in one write, so the second is already on its way before the first is
      // answered. The answers must come back in the order of the requests.
      const std::string two = "GET /health HTTP/1.1\r\nHost: t\r\n\r\nGET /items/a%20b HTTP/1.1\r\nHost: t\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(two), asio::use_awaitable);
      // One buffer serves both reads, because a read may already take in the start of the second
      // response. With a new buffer per response those bytes would be lost.
      beast::flat_buffer buf;
      for (const char* expected : {R"("OK")", R"({"item_id":"a b"})"}) {
        http::response<http::string_body> res;
        co_await http::async_read(stream, buf, res, asio::use_awaitable);
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(res.body(), expected);
        EXPECT_TRUE(res.keep_alive());
      }
    }
    {
      beast::tcp_stream stream(ex);
      co_await stream.async_connect(ep, asio::use_awaitable);
      // The blank line completes the header, so the server need not wait for more input before it
      // answers.
      const std::string broken = "NOT HTTP AT ALL\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(broken), asio::use_awaitable);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      co_await http::async_read(stream, buf, res, asio::use_awaitable);
      EXPECT_EQ(res.result_int(), 400u);
      EXPECT_FALSE(res.keep_alive());
      // as_tuple returns the error as a value instead of throwing it. end_of_stream means that the
      // connection closed cleanly between messages.
      auto [ec, n] = co_await http::async_read(stream, buf, res, asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, http::error::end_of_stream) << "the server closes after a malformed request";
    }
  });
  EXPECT_EQ(h.server->connections_accepted(), 2u);
}

TEST(HttpServer, RefusesBodiesOverTheLimit) {
  Harness h;
  // Must be set before serve(), which builds the server from these options.
  h.options.body_limit = 1024;
  declare_routes(*h.router);
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    net::HttpClient client(co_await asio::this_coro::executor);
    // 4096 bytes exceed the limit of 1024. The body is not JSON either, but the size is judged
    // first: the answer is 413, not 422.
    auto big = co_await net_test::fetch(client, "POST", url(port, "/items/X"), std::string(4096, 'x'), 5s);
    EXPECT_EQ(big.status, 413u);
    auto ok = co_await net_test::fetch(client, "POST", url(port, "/items/X"), R"({"name":"a"})", 5s);
    EXPECT_EQ(ok.status, 200u);
  });
}

TEST(HttpServer, PublishesOpenApiDescriptionAndDocsPage) {
  // The page's assets come from an installed swagger-ui-dist package, so without its location the
  // test is skipped rather than failed.
  const char* modules = std::getenv("OCPP_TEST_NODE_MODULES");
  if (!modules) GTEST_SKIP() << "OCPP_TEST_NODE_MODULES not set";
  const auto assets = std::filesystem::path(modules) / "swagger-ui-dist";
  Harness h;
  declare_routes(*h.router);
  net::add_api_docs(*h.router, {.title = "OCPP Central System", .version = "1.2.3", .assets_dir = assets});
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    net::HttpClient client(co_await asio::this_coro::executor);
    auto res = co_await net_test::fetch(client, "GET", url(port, "/openapi.json"), std::nullopt, 5s);
    EXPECT_EQ(res.status, 200u);
    // Takes the object out of the temporary parse result, since the references below point into
    // doc.
    auto doc = json::parse(res.body).as_object();
    EXPECT_EQ(doc.at("info").at("version"), "1.2.3");
    EXPECT_EQ(doc.at("info").at("title"), "OCPP Central System");
    EXPECT_EQ(json::serialize(doc.at("tags")), R"([{"name":"Central System"},{"name":"System Status"}])");
    const auto& paths = doc.at("paths").as_object();
    // The description leaves out the routes that serve the documentation itself.
    EXPECT_FALSE(paths.contains("/openapi.json"));
    EXPECT_FALSE(paths.contains("/docs"));
    const auto& post = paths.at("/items/{item_id}").at("post");
    EXPECT_EQ(post.at("tags").at(0), "Central System");
    EXPECT_EQ(post.at("summary"), "Store Item");
    // The route declares no params, so this entry is derived from {item_id} in its path.
    EXPECT_EQ(post.at("parameters").at(0).at("name"), "item_id");
    EXPECT_EQ(post.at("requestBody").at("content").at("application/json").at("schema").at("$ref"),
              "#/components/schemas/Item");
    // The route states only a response schema; the 422 answer is added to the description without
    // being declared.
    EXPECT_TRUE(post.at("responses").as_object().contains("422"));
    // Parameters follow their order in the path: evse_id is at index 0 although it is undeclared,
    // and connector is at 1 with its declared type.
    EXPECT_EQ(paths.at("/evse/{evse_id}/{connector}").at("get").at("parameters").at(1).at("schema").at("type"),
              "integer");
    EXPECT_EQ(paths.at("/health").at("get").at("tags").at(0), "System Status");
    const auto& schemas = doc.at("components").at("schemas").as_object();
    EXPECT_TRUE(schemas.contains("Item"));
    EXPECT_TRUE(schemas.contains("HTTPValidationError"));

    auto page = co_await net_test::fetch(client, "GET", url(port, "/docs"), std::nullopt, 5s);
    EXPECT_EQ(page.status, 200u);
    EXPECT_TRUE(page.header("content-type").value_or("").starts_with("text/html"));
    EXPECT_NE(page.body.find("\"/openapi.json\""), std::string::npos);
    EXPECT_NE(page.body.find("/docs/static/swagger-ui-bundle.js"), std::string::npos);
    // Looks for the bare letters http anywhere in the page, so even a link or a namespace
    // attribute with an absolute address fails the test.
    EXPECT_EQ(page.body.find("http"), std::string::npos) << "the page must not load outside addresses";

    auto css = co_await net_test::fetch(client, "GET", url(port, "/docs/static/swagger-ui.css"), std::nullopt, 5s);
    EXPECT_EQ(css.status, 200u);
    // Compares sizes with the file on disk, which would reveal a truncated answer. file_size()
    // throws when the file is missing, and serve() passes that on as a failure.
    EXPECT_EQ(css.body.size(), std::filesystem::file_size(assets / "swagger-ui.css"));
    EXPECT_TRUE(css.header("content-type").value_or("").starts_with("text/css"));
    auto js = co_await net_test::fetch(client, "GET", url(port, "/docs/static/swagger-ui-bundle.js"), std::nullopt, 5s);
    EXPECT_EQ(js.status, 200u);
    EXPECT_EQ(js.body.size(), std::filesystem::file_size(assets / "swagger-ui-bundle.js"));

    // The first target decodes to ../package.json and tries to leave the folder. The other two
    // name files of the package that the page does not use; they are answered 404 as well.
    for (auto target : {"/docs/static/..%2Fpackage.json", "/docs/static/package.json", "/docs/static/index.html"}) {
      auto bad = co_await net_test::fetch(client, "GET", url(port, target), std::nullopt, 5s);
      EXPECT_EQ(bad.status, 404u) << target;
    }
  });
}

TEST(HttpServer, RunsStepsAndStopsGracefully) {
  Harness h;
  declare_routes(*h.router);
  std::vector<std::string> events;
  // Built before serve() so that the steps can be registered; serve() creates a server only when
  // there is none yet.
  auto& server = h.make_server();
  server.on_startup([&]() -> asio::awaitable<void> {
    events.push_back("startup");
    co_return;
  });
  server.on_shutdown([&]() -> asio::awaitable<void> {
    events.push_back("shutdown");
    co_return;
  });
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    events.push_back("listening");
    auto ex = co_await asio::this_coro::executor;
    // An idle kept-alive connection must not hold the stop up.
    net::HttpClient idle(ex);
    EXPECT_EQ((co_await net_test::fetch(idle, "GET", url(port, "/health"))).status, 200u);

    net::HttpClient client(ex);
    // Fires after 50 ms, while /slow still has about 250 ms to go. The harness calls stop() once
    // more when this coroutine ends, so a second stop must do no harm.
    asio::steady_timer stop_timer(ex, 50ms);
    stop_timer.async_wait([&](auto) {
      events.push_back("stop");
      h.server->stop();
    });
    auto res = co_await net_test::fetch(client, "GET", url(port, "/slow"), std::nullopt, 5s);
    events.push_back("slow answered");
    EXPECT_EQ(res.status, 200u);
    // Tells the client not to reuse this connection, as the server is going away.
    EXPECT_EQ(res.header("connection").value_or(""), "close");
    co_await net_test::pause(50ms);
    bool refused = false;
    try {
      co_await net_test::fetch(client, "GET", url(port, "/health"), std::nullopt, 2s);
    } catch (const net::TransportError&) {
      refused = true;
    }
    EXPECT_TRUE(refused) << "a stopped server must not accept connections";
  });
  // The order is the point: startup ends before the server listens, and the shutdown step waits
  // until the request in progress has been answered.
  EXPECT_EQ(events, (std::vector<std::string>{"startup", "listening", "stop", "slow answered", "shutdown"}));
}

// Spawns run() directly instead of using serve(), because the failure itself is examined here and
// no request coroutine is needed.
TEST(HttpServer, FailingStartupStepEndsRunUnserved) {
  Harness h;
  auto& server = h.make_server();
  bool listened = false, shut_down = false;
  server.on_startup([]() -> asio::awaitable<void> {
    throw std::runtime_error("broker unreachable");
    // Unreachable, but needed to make the lambda a coroutine, so that the exception appears when
    // the step is awaited.
    co_return;
  });
  server.on_shutdown([&]() -> asio::awaitable<void> {
    shut_down = true;
    co_return;
  });
  server.on_listening([&](std::uint16_t) { listened = true; });
  std::exception_ptr failure;
  asio::co_spawn(h.ioc, server.run(), [&](std::exception_ptr e) { failure = e; });
  // Returns as soon as the loop has no work left; the five seconds are just an upper bound.
  h.ioc.run_for(5s);
  // Must be an assertion that ends the test, because rethrowing a null exception_ptr is undefined
  // behaviour.
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
  EXPECT_FALSE(listened);
  // Shutdown steps are not run after a failed startup, so a startup step cannot leave its cleanup
  // to them.
  EXPECT_FALSE(shut_down);
}

}  // namespace
