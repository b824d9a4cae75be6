/*
 * Checks who may open a charge point's WebSocket under three security profiles: a Basic password,
 * the same inside TLS, and a client certificate. Most cases start a service from settings made by
 * profile(), store a password over the HTTP port, connect to the WebSocket port, and read a
 * refusal's status from a plain HTTP request carrying the same headers. TLS clients are Node
 * scripts that are given cases as JSON and report an outcome by name, with certificates made by a
 * shell script on first use. The throttle, the digest slots, the login cache and the client
 * address rule are also tested directly, without a service.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/handshake_auth.hpp"
#include "ocpp_cs/version.hpp"
#include "api_helpers.hpp"
#include "base/secret_digest.hpp"
#include "support/service_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Every started group of three bytes becomes four characters, so "a:b" takes 4 and "CP1:" takes 8.
// EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
std::string base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                  static_cast<int>(s.size()));
  return out;
}

// Two lowercase digits for each byte. The loop variable is unsigned because a negative char would
// give a negative index into the digits.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The first colon separates the two parts when the header is read, so a password may contain
// colons but a user name may not.
std::string basic(const std::string& user, const std::string& password) { return "Basic " + base64(user + ":" + password); }

fs::path interop_dir() { return ocpp_cs::resource_dir().parent_path() / "tests" / "service" / "interop"; }

// Null when the variable is unset or the directory holds no ws package, and the TLS cases then
// skip.
const char* node_modules() {
  const char* m = std::getenv("OCPP_TEST_NODE_MODULES");
  return m && fs::exists(fs::path(m) / "ws") ? m : nullptr;
}

// Makes one shell word of any text: it's becomes 'it'\''s', which closes the quotes, adds an
// escaped quote and opens them again. JSON arguments need this because they are full of double
// quotes.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Run {
  // The value from pclose, which is a wait status and not the bare exit code. Zero still means a
  // clean exit, and -1 here means that the command could not be started.
  int status;
  std::string out;
};
Run run(const std::string& cmd) {
  // Standard error is merged into the output, so that a failing script's message shows up in the
  // test's own failure text.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  return {pclose(p), out};
}

// A throwaway PKI, made once for the whole program.
const fs::path& pki() {
  // A local static is initialised once even when several threads arrive together. If the script
  // fails, the exception leaves it uninitialised and the next caller tries again.
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("ocpp-pki-" + std::to_string(::getpid()));
    fs::create_directories(d);
    auto r = run("bash " + quoted((interop_dir() / "make_certs.sh").string()) + " " + quoted(d.string()));
    if (r.status != 0) throw std::runtime_error("certificates not made: " + r.out);
    return d;
  }();
  return dir;
}
// Gives a path, not the contents. The first call makes the certificates.
std::string pem(const std::string& name) { return (pki() / name).string(); }

// Each case's outcome by name, as tls_cases.js reports it.
std::map<std::string, json::object> tls_cases(const json::array& cases) {
  // Blocks until the Node process has ended, so a case that needs the service changed meanwhile
  // has to call this from another thread.
  auto r = run("node " + quoted((interop_dir() / "tls_cases.js").string()) + " " + quoted(node_modules()) + " " +
               quoted(json::serialize(cases)));
  std::map<std::string, json::object> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    // Output that is not JSON, such as a warning on standard error, sets the error code and is
    // skipped instead of throwing.
    auto v = json::parse(line, ec);
    if (!ec && v.is_object()) out[std::string(v.at("name").as_string())] = v.as_object();
  }
  EXPECT_EQ(r.status, 0) << r.out;
  // Results are keyed by name, so a missing report, or two cases sharing a name, makes the sizes
  // differ.
  EXPECT_EQ(out.size(), cases.size()) << r.out;
  return out;
}
// A case without a report reads as "missing", so the comparison fails with a clear word instead of
// an exception.
std::string outcome(const std::map<std::string, json::object>& r, const std::string& name) {
  auto it = r.find(name);
  return it == r.end() ? "missing" : std::string(it->second.at("outcome").as_string());
}

// ca and client are base names: "cp1" stands for cp1.pem and cp1.key. With an empty ca or client
// the entry is left out of the case altogether.
json::object tls_case(const std::string& name, unsigned short port, const std::string& id, const std::string& ca,
                      const std::string& client = "", json::object headers = {}) {
  json::object c{{"name", name}, {"url", "wss://127.0.0.1:" + std::to_string(port) + "/ocpp/" + id}};
  if (!ca.empty()) c["ca"] = pem(ca + ".pem");
  if (!client.empty()) {
    c["cert"] = pem(client + ".pem");
    c["key"] = pem(client + ".key");
  }
  c["headers"] = std::move(headers);
  return c;
}

// Goes to the HTTP port. On a service where the charge point is connected, the call also sends it
// the new password and waits for the answer.
HttpAnswer set_password(ServiceRunner& svc, const std::string& id, const std::string& password) {
  return http_request(svc.http_port(), "POST", "/set_charge_point_password/" + id,
                      json::serialize(json::object{{"password", password}}), {{"Content-Type", "application/json"}});
}

// The headers that make a GET a WebSocket handshake, so that a plain HTTP request meets the same
// checks as a real client and its status can be read.
const std::vector<std::pair<std::string, std::string>> kUpgrade{
    {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
    {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Protocol", "ocpp1.6"}};

std::vector<std::pair<std::string, std::string>> upgrade_with(std::vector<std::pair<std::string, std::string>> more) {
  auto h = kUpgrade;
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

// Returns a function for ServiceRunner to apply to its settings. Both arguments are captured by
// value because that function is called after profile() has returned.
auto profile(int n, std::function<void(ocpp_cs::SecuritySettings&)> more = {}) {
  return [n, more](ocpp_cs::Settings& s) {
    s.SECURITY.SECURITY_PROFILE = n;
    // Refusals are answered at once here; one test sees the slowing down.
    s.SECURITY.AUTH_FAILURE_DELAY = 0.001;
    s.SECURITY.AUTH_FAILURE_DELAY_MAX = 0.001;
    // Each use names a new password database, which keeps passwords stored by one case out of the
    // next.
    s.SECURITY.PASSWORDS_PATH = "///" + (fs::temp_directory_path() / ("ocpp-pw-" + std::to_string(::getpid()) + "-" +
                                                                       std::to_string(std::rand()) + ".db"))
                                            .string();
    // Profile 1 has no TLS, so its cases need no certificates and run without the script that
    // makes them.
    if (n >= 2) {
      s.SECURITY.TLS_CERT_FILE = pem("server.pem");
      s.SECURITY.TLS_KEY_FILE = pem("server.key");
      s.SECURITY.TLS_CLIENT_CA_FILE = pem("ca.pem");
    }
    // Runs last, so a case can replace anything set above, such as the delays or the certificate
    // paths.
    if (more) more(s.SECURITY);
  };
}

}  // namespace

TEST(BasicCredentials, ParsesTheBasicFormOnly) {
  struct Case {
    std::string header;
    // Empty means that the header must be rejected.
    std::optional<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {basic("CP1", "secret:with:colons"), std::pair<std::string, std::string>{"CP1", "secret:with:colons"}},
      {"basic " + base64("CP1:"), std::pair<std::string, std::string>{"CP1", ""}},
      {"  Basic   " + base64("a:b") + " ", std::pair<std::string, std::string>{"a", "b"}},
      {"Bearer " + base64("a:b"), std::nullopt},
      {"Basic " + base64("no colon"), std::nullopt},
      {"Basic not*base64", std::nullopt},
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},
  };
  // The table shows that the scheme's case and surrounding spaces do not matter, that an empty
  // password is valid, and that text without a colon is not.
  for (const auto& c : cases) EXPECT_EQ(ocpp_cs::parse_basic_credentials(c.header), c.expected) << c.header;
}

TEST(FailureThrottle, SlowsAnAddressAfterAFewFailuresWithinABoundedTable) {
  using ocpp_cs::FailureThrottle;
  // The 3 bounds the table, as the last check shows; the durations are the first delay and the
  // cap.
  FailureThrottle t(3, 100ms, 350ms);
  const auto t0 = FailureThrottle::Clock::now();
  std::vector<long> waits;
  // The same instant is passed each time, so nothing sleeps. Three failures are free, then the
  // delay doubles: 100, 200, and 400 cut to 350.
  for (int i = 0; i < 7; ++i) waits.push_back(t.failed("10.0.0.1", t0).count());
  EXPECT_EQ(waits, (std::vector<long>{0, 0, 0, 100, 200, 350, 350}));
  // The next attempt waits before it is looked at, by what one more failure would earn.
  FailureThrottle u(3, 100ms, 350ms);
  std::vector<long> holds;
  for (int i = 0; i < 6; ++i) {
    // Asked before the failure is recorded, so the fourth attempt is already held for 100 ms
    // although only three failures are known.
    holds.push_back(u.hold("10.0.0.9", t0).count());
    u.failed("10.0.0.9", t0);
  }
  EXPECT_EQ(holds, (std::vector<long>{0, 0, 0, 100, 200, 350}));
  EXPECT_EQ(u.hold("10.0.0.9", t0 + FailureThrottle::kForget + 1s).count(), 0);
  // Other addresses are not slowed by it; a success forgets the address.
  EXPECT_EQ(t.failed("10.0.0.2", t0).count(), 0);
  t.succeeded("10.0.0.1");
  // After seven failures one more would cost 350 ms; a wait of 0 shows that the count was cleared.
  EXPECT_EQ(t.failed("10.0.0.1", t0).count(), 0);
  // A quiet address starts again.
  for (int i = 0; i < 5; ++i) t.failed("10.0.0.3", t0);
  // Without the pause this sixth failure would cost 350 ms.
  EXPECT_EQ(t.failed("10.0.0.3", t0 + FailureThrottle::kForget + 1s).count(), 0);
  // Many addresses keep the table at its size: the one seen longest ago goes.
  for (int i = 0; i < 100; ++i) t.failed("192.168.0." + std::to_string(i), t0);
  EXPECT_EQ(t.size(), 3u);
}

// Profile 1: the user name is the charge point's id and the password its stored one; every other
// attempt is answered 401 with a Basic challenge, and no password reaches the log.
TEST(SecurityProfile, BasicAuthenticationAdmitsOnlyTheRightCredentials) {
  LogLines log;
  ServiceRunner svc(profile(1));
  const std::string password = "correct horse battry";  // 20 bytes, the most allowed
  // Only CP1 gets a password. CP2 stays without one for the case that expects a refusal even when
  // the user name fits the path.
  ASSERT_EQ(set_password(svc, "CP1", password).status, 200);
  struct Case {
    std::string name, id;
    std::optional<std::string> authorization;
    bool admitted;
  } cases[] = {
      {"no credentials", "CP1", std::nullopt, false},
      {"another id's user name", "CP1", basic("CP2", password), false},
      {"wrong password", "CP1", basic("CP1", "wrong horse battery"), false},
      {"not Basic", "CP1", "Bearer " + password, false},
      {"no password set", "CP2", basic("CP2", password), false},
      {"right", "CP1", basic("CP1", password), true},
      {"right, hex-encoded", "CP1", basic("CP1", hex(password)), true},
  };
  // The last row sends the password in hex, the form in which a rotation delivers it, and it
  // counts as the same password.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (c.authorization) extra.emplace_back("Authorization", *c.authorization);
    WsClient client;
    EXPECT_EQ(client.connect(svc.ws_port(), "/ocpp/" + c.id, {"ocpp1.6"}, extra), c.admitted) << c.name;
    if (c.admitted) {
      // Type 3 is an OCPP call result, so the session works and was not merely opened.
      EXPECT_EQ(client.call("Heartbeat", {}).at(0).as_int64(), 3) << c.name;
      client.close();
      continue;
    }
    // connect() only says whether it worked, so the same headers are sent again to read the status
    // and the challenge.
    auto a = http_request(svc.ws_port(), "GET", "/ocpp/" + c.id, "", upgrade_with(extra));
    EXPECT_EQ(a.status, 401) << c.name;
    EXPECT_EQ(a.header("WWW-Authenticate"), "Basic realm=\"OCPP\", charset=\"UTF-8\"") << c.name;
  }
  // All refusals look alike to the client, same status and same challenge. The reason appears in
  // the log alone.
  EXPECT_TRUE(log.contains("Charge point 'CP1' refused: wrong password (Client IP=127.0.0.1)"));
  EXPECT_TRUE(log.contains("Charge point 'CP1' refused: no credentials"));
  for (const auto& line : log.lines()) {
    // The password is looked for both as plain text and in the encoded form in which it arrives in
    // the header.
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(base64("CP1:" + password)), std::string::npos) << line;
  }
}

// After the first few refusals an address waits longer for each answer; a right login is not held.
TEST(SecurityProfile, RepeatedFailuresFromOneAddressAreSlowedDown) {
  ServiceRunner svc(profile(1, [](ocpp_cs::SecuritySettings& s) {
    // Long enough that a loaded machine's slow answer is never taken for the delay.
    s.AUTH_FAILURE_DELAY = 2.0;
    s.AUTH_FAILURE_DELAY_MAX = 2.0;
  }));
  ASSERT_EQ(set_password(svc, "CP1", "0123456789abcdefXYZ").status, 200);
  // Measures the whole exchange, so a delay inside the service can only lengthen the result.
  auto attempt = [&](const std::string& pw) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = http_request(svc.ws_port(), "GET", "/ocpp/CP1", "", upgrade_with({{"Authorization", basic("CP1", pw)}}));
    return std::pair{a.status, std::chrono::steady_clock::now() - t0};
  };
  for (int i = 0; i < ocpp_cs::FailureThrottle::kFreeFailures; ++i) {
    auto [status, took] = attempt("wrong-wrong-wrong");
    EXPECT_EQ(status, 401);
    // Below the 2 s delay with half a second to spare, so a free failure and a delayed one cannot
    // be confused.
    EXPECT_LT(took, 1500ms) << i;
  }
  // The free failures are used up now, so this attempt is held for the full 2 s before its answer.
  auto [status, took] = attempt("wrong-wrong-wrong");
  EXPECT_EQ(status, 401);
  EXPECT_GE(took, 2s);
  WsClient ok;
  EXPECT_TRUE(ok.connect(svc.ws_port(), "/ocpp/CP1", {"ocpp1.6"}, {{"Authorization", basic("CP1", "0123456789abcdefXYZ")}}));
}

// Profile 2: wss with the server's certificate, and Basic authentication inside.
TEST(SecurityProfile, TlsWithBasicAuthentication) {
  if (!node_modules()) GTEST_SKIP() << "ws not installed";
  ServiceRunner svc(profile(2));
  ASSERT_EQ(set_password(svc, "CP1", "a-password-of-20-chr").status, 200);
  const auto port = svc.ws_port();
  json::object right{{"Authorization", basic("CP1", "a-password-of-20-chr")}};
  json::object wrong{{"Authorization", basic("CP1", "not-the-password-at-all")}};
  // "untrusted server" gives the client a CA that did not sign the server's certificate, so the
  // client itself breaks off even with the right password. "plain ws" speaks without TLS to a TLS
  // port.
  auto r = tls_cases({tls_case("right", port, "CP1", "ca", "", right), tls_case("wrong", port, "CP1", "ca", "", wrong),
                      tls_case("none", port, "CP1", "ca"), tls_case("untrusted server", port, "CP1", "ca2", "", right),
                      json::object{{"name", "plain ws"}, {"url", "ws://127.0.0.1:" + std::to_string(port) + "/ocpp/CP1"},
                                   {"headers", right}}});
  EXPECT_EQ(outcome(r, "right"), "open");
  EXPECT_EQ(outcome(r, "wrong"), "status 401");
  EXPECT_EQ(outcome(r, "none"), "status 401");
  // rfind with position 0 matches only at the start, so anything but npos means that the outcome
  // begins with "tls".
  EXPECT_NE(outcome(r, "untrusted server").rfind("tls", 0), std::string::npos) << outcome(r, "untrusted server");
  // How a plain client fails against a TLS port is left open; it must only not get in.
  EXPECT_NE(outcome(r, "plain ws"), "open");
}

// Profile 3: a client certificate chained to the client CA whose common name is the path's id.
TEST(SecurityProfile, ClientCertificates) {
  if (!node_modules()) GTEST_SKIP() << "ws not installed";
  LogLines log;
  ServiceRunner svc(profile(3));
  const auto port = svc.ws_port();
  // No certificate, or one from a foreign CA, already fails in the TLS handshake. The other
  // refused ones chain to the client CA, so TLS succeeds and the name check answers 403.
  auto r = tls_cases({tls_case("right", port, "CP1", "ca", "cp1"), tls_case("none", port, "CP1", "ca"),
                      tls_case("untrusted", port, "CP1", "ca", "rogue-cp1"),
                      tls_case("another id", port, "CP1", "ca", "cp2"),
                      tls_case("two common names", port, "CP1", "ca", "cp1-cp2"),
                      tls_case("two common names, reversed", port, "CP1", "ca", "cp2-cp1"),
                      tls_case("no common name", port, "CP1", "ca", "no-cn")});
  EXPECT_EQ(outcome(r, "right"), "open");
  // cp1-cp2 and cp2-cp1 hold the same names in opposite order. Both are refused, so a match on the
  // first or the last name alone does not admit.
  EXPECT_EQ(outcome(r, "two common names"), "status 403");
  EXPECT_EQ(outcome(r, "two common names, reversed"), "status 403");
  EXPECT_EQ(outcome(r, "no common name"), "status 403");
  EXPECT_EQ(outcome(r, "none").rfind("tls", 0), 0u) << outcome(r, "none");
  EXPECT_EQ(outcome(r, "untrusted").rfind("tls", 0), 0u) << outcome(r, "untrusted");
  EXPECT_EQ(outcome(r, "another id"), "status 403");
  EXPECT_TRUE(log.contains("Charge point 'CP1' refused: client certificate of 'CP2'"));
  // Two at least: the client without a certificate and the one from the foreign CA.
  EXPECT_GE(log.count("TLS handshake with 127.0.0.1 failed"), 2u);
}

// An independent client boots under each profile with what that profile asks of it.
TEST(SecurityProfile, OcppRpcClientBootsUnderEachProfile) {
  // The null check comes first because a path must not be built from a null pointer.
  if (!node_modules() || !fs::exists(fs::path(node_modules()) / "ocpp-rpc")) GTEST_SKIP() << "ocpp-rpc not installed";
  const std::string password = "Interop-Password-123";
  for (int n : {1, 2, 3}) {
    ServiceRunner svc(profile(n));
    // Under profile 3 the identity has to be the common name in cp1.pem. The password profiles can
    // use any id that has a password stored.
    json::object opts{{"identity", n == 3 ? "CP1" : "RPC-CP1"}};
    if (n != 3) {
      ASSERT_EQ(set_password(svc, "RPC-CP1", password).status, 200);
      opts["password"] = password;
    }
    // From profile 2 on the client needs the CA to verify the server; only profile 3 asks for its
    // own certificate as well.
    if (n >= 2) {
      json::object tls{{"ca", pem("ca.pem")}};
      if (n == 3) {
        tls["cert"] = pem("cp1.pem");
        tls["key"] = pem("cp1.key");
      }
      opts["tls"] = tls;
    }
    auto r = run("node " + quoted((interop_dir() / "ocpp_rpc_client.js").string()) + " " + quoted(node_modules()) + " " +
                 std::to_string(svc.ws_port()) + " " + quoted(json::serialize(opts)));
    EXPECT_EQ(r.status, 0) << "profile " << n << ": " << r.out;
    EXPECT_NE(r.out.find("interop ok"), std::string::npos) << "profile " << n << ": " << r.out;
  }
}

// New certificates are taken without dropping the connections opened with the old ones; files
// that cannot be used leave the ones in use in place.
TEST(SecurityProfile, ReloadTakesNewCertificatesAndKeepsOpenConnections) {
  if (!node_modules()) GTEST_SKIP() << "ws not installed";
  const auto dir = fs::temp_directory_path() / ("ocpp-reload-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The service is given copies, so that overwriting them below leaves the shared certificates
  // intact for other cases.
  fs::copy_file(pem("server.pem"), dir / "server.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(pem("server.key"), dir / "server.key", fs::copy_options::overwrite_existing);
  LogLines log;
  ServiceRunner svc(profile(3, [&](ocpp_cs::SecuritySettings& s) {
    s.TLS_CERT_FILE = (dir / "server.pem").string();
    s.TLS_KEY_FILE = (dir / "server.key").string();
  }));
  const auto port = svc.ws_port();
  // One connection stays open over the reload and answers a ping after it.
  auto held_case = tls_case("held", port, "CP1", "ca", "cp1");
  // Asks the script to keep the connection open for 1.5 s, long enough for the reload to fall
  // within it.
  held_case["hold_ms"] = 1500;
  auto held = std::async(std::launch::async, [&] { return tls_cases({held_case}); });
  // The reload may only start once the held connection is up; otherwise it would be opened with
  // the new certificate and prove nothing.
  ASSERT_TRUE(log.wait_for("is now connected to the CS", 10s));

  fs::copy_file(pem("server2.pem"), dir / "server.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(pem("server2.key"), dir / "server.key", fs::copy_options::overwrite_existing);
  // Runs on the service's own loop. True means that the new files were taken into use.
  EXPECT_TRUE(svc.on_loop([&] { return svc.service().reload_tls(); }));
  // A client that knows only the first CA must now fail and one that knows ca2 must get in, so the
  // new certificate is being served. The path is CP2 because CP1 is still held open.
  auto r = tls_cases({tls_case("old CA", port, "CP2", "ca", "cp2"), tls_case("new CA", port, "CP2", "ca2", "cp2")});
  EXPECT_EQ(outcome(r, "old CA").rfind("tls", 0), 0u) << outcome(r, "old CA");
  EXPECT_EQ(outcome(r, "new CA"), "open");
  auto h = held.get();
  EXPECT_EQ(outcome(h, "held"), "open");
  EXPECT_EQ(h["held"].at("still_open_after_hold").as_bool(), true);

  // Only the key is spoilt; the certificate next to it is still readable.
  std::ofstream(dir / "server.key") << "not a key";
  EXPECT_FALSE(svc.on_loop([&] { return svc.service().reload_tls(); }));
  EXPECT_TRUE(log.contains("TLS files not reloaded, the ones in use stay"));
  // Trusting ca2 still works, so the certificate from the good reload is the one that stayed.
  EXPECT_EQ(outcome(tls_cases({tls_case("after a bad reload", port, "CP2", "ca2", "cp2")}), "after a bad reload"), "open");
  fs::remove_all(dir);
}

// Behind a TLS-terminating proxy on this machine, the certificate comes in a header; it is
// checked against the client CA again and must name the path's id.
TEST(SecurityProfile, ClientCertificateForwardedByAProxy) {
  // Naming the header makes the port take plain connections even under profile 3, since TLS ends
  // at the proxy. That is why WsClient can be used here.
  ServiceRunner svc(profile(3, [](ocpp_cs::SecuritySettings& s) { s.TLS_PROXY_CLIENT_CERT_HEADER = "X-SSL-Client-Cert"; }));
  auto escaped = [](const std::string& file) {  // as nginx's $ssl_client_escaped_cert
    std::ifstream in(pem(file));
    std::stringstream text;
    text << in.rdbuf();
    std::string out;
    // Unsigned because isalnum is undefined for negative values other than EOF.
    for (unsigned char c : text.str()) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += char(c);
      else {
        // A percent sign, two hex digits and the terminating zero; a line break becomes %0A and a
        // plus sign %2B.
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        out += b;
      }
    }
    return out;
  };
  struct Case {
    std::string name;
    std::optional<std::string> cert;
    int status;  // 101: admitted
  } cases[] = {{"right", escaped("cp1.pem"), 101},
               {"none", std::nullopt, 403},
               {"another id", escaped("cp2.pem"), 403},
               {"untrusted", escaped("rogue-cp1.pem"), 403},
               {"two common names, the first the id", escaped("cp1-cp2.pem"), 403},
               {"two common names, the last the id", escaped("cp2-cp1.pem"), 403},
               {"no common name", escaped("no-cn.pem"), 403},
               {"garbage", "-----BEGIN CERTIFICATE-----%0Anope%0A-----END CERTIFICATE-----", 403}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (c.cert) extra.emplace_back("X-SSL-Client-Cert", *c.cert);
    WsClient client;
    // 101 stands for an admitted client, so connect() must succeed for that row and fail for the
    // others.
    EXPECT_EQ(client.connect(svc.ws_port(), "/ocpp/CP1", {"ocpp1.6"}, extra), c.status == 101) << c.name;
    if (c.status != 101) {
      EXPECT_EQ(http_request(svc.ws_port(), "GET", "/ocpp/CP1", "", upgrade_with(extra)).status, c.status) << c.name;
    }
  }
}

// The white paper's rotation: a charge point connected with its password gets a new one from the
// API as a hex AuthorizationKey; the old one admits it until it has logged in with the new one,
// and from then on only the new one does.
TEST(SecurityProfile, ARotatedPasswordReachesTheChargePointAndAdmitsIt) {
  ServiceRunner svc(profile(1));
  const std::string old_password = "old-password-1234", new_password = "new-password-5678";
  ASSERT_EQ(set_password(svc, "CP1", old_password).status, 200);
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc.ws_port(), "/ocpp/CP1", {"ocpp1.6"}, {{"Authorization", basic("CP1", old_password)}}));
  (void)cp.call("BootNotification", {{"chargePointVendor", "V"}, {"chargePointModel", "M"}});

  // The call returns only after the charge point has answered, so it runs on another thread while
  // this one plays the charge point.
  auto answer = std::async(std::launch::async, [&] { return set_password(svc, "CP1", new_password); });
  // The charge point answers the service's calls (Accepted) while the API waits for it.
  std::optional<std::string> key;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Each heartbeat lets the client read and answer what the service sent; the search then goes
  // through all calls collected so far.
  while (!key && std::chrono::steady_clock::now() < until) {
    (void)cp.call("Heartbeat", {}, 200ms);
    std::this_thread::sleep_for(20ms);
    for (const auto& c : cp.server_calls)
      if (c.at(2).as_string() == "ChangeConfiguration" && c.at(3).at("key").as_string() == "AuthorizationKey")
        key = std::string(c.at(3).at("value").as_string());
  }
  ASSERT_EQ(answer.get().status, 200);
  ASSERT_TRUE(key);
  // The 17 bytes of the password arrive as 34 hex digits.
  EXPECT_EQ(*key, hex(new_password));
  cp.close();

  // A real login, with its effects: getting in with the new password retires the old one. The
  // order of the four checks below therefore matters.
  auto admits = [&](const std::string& password) {
    WsClient c;
    const bool in = c.connect(svc.ws_port(), "/ocpp/CP1", {"ocpp1.6"}, {{"Authorization", basic("CP1", password)}});
    if (in) {
      (void)c.call("Heartbeat", {});
      c.close();
    }
    return in;
  };
  EXPECT_TRUE(admits(old_password));  // the charge point may not have switched yet
  EXPECT_TRUE(admits(hex(new_password)));
  EXPECT_FALSE(admits(old_password));
  // The plain form works after a login with the hex form, so both count as one password.
  EXPECT_TRUE(admits(new_password));
}

// How the charge point took its new key decides which passwords admit it afterwards: refused (an
// answer other than Accepted, or an error) leaves the old one alone; no answer at all keeps both,
// since it may have taken the key; in every case the old one stops once the new one is used.
TEST(SecurityProfile, ARotationTheChargePointRefusesLeavesTheOldPassword) {
  // profile() hands its extra function only the security settings, so it is applied by hand here
  // to reach the response timeout as well.
  ServiceRunner svc([](ocpp_cs::Settings& s) {
    profile(1)(s);
    s.OCPP_CS.RESPONSE_TIMEOUT = 0.5;  // the charge point that never answers
  });
  struct Case {
    std::string id;
    std::optional<api_test::Reply> reply;  // none: no answer
    bool success;
    // Whether the new password lets the charge point in afterwards. It can be true where success
    // is false, as for the one that never answers.
    bool new_admits;
    // Empty for the timeout case, where only the beginning of the message is compared.
    std::string message;
  };
  api_test::Reply error;
  error.error_code = "InternalError";
  const Case cases[] = {
      {"CP-A", api_test::Reply{{{"status", "Accepted"}}}, true, true,
       "Password stored and sent to the charge point as AuthorizationKey and accepted."},
      {"CP-R", api_test::Reply{{{"status", "Rejected"}}}, false, false,
       "Password not changed: sent to the charge point as AuthorizationKey, which answered Rejected. The old password "
       "stays valid."},
      {"CP-N", api_test::Reply{{{"status", "NotSupported"}}}, false, false,
       "Password not changed: sent to the charge point as AuthorizationKey, which answered NotSupported. The old "
       "password stays valid."},
      {"CP-E", error, false, false,
       "Password not changed: sent to the charge point as AuthorizationKey, which answered with an error. The old "
       "password stays valid."},
      {"CP-T", std::nullopt, false, true, ""},
  };
  const std::string old_password = "old-password-1234", new_password = "new-password-5678";
  // Each case has its own id, so neither passwords nor sessions carry over to the next.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    ASSERT_EQ(set_password(svc, k.id, old_password).status, 200);
    WsClient cp;
    ASSERT_TRUE(cp.connect(svc.ws_port(), "/ocpp/" + k.id, {"ocpp1.6"}, {{"Authorization", basic(k.id, old_password)}}));
    ASSERT_EQ(cp.call("BootNotification", {{"chargePointVendor", "V"}, {"chargePointModel", "M"}}).size(), 3u);
    api_test::serve_connection_setup(cp);
    HttpAnswer a;
    if (k.reply) {
      const api_test::Responder respond = [&](const std::string&, const json::object&) { return *k.reply; };
      a = api_test::post(svc, cp, "/set_charge_point_password/" + k.id,
                         json::serialize(json::object{{"password", new_password}}), respond, 1);
    } else {
      a = set_password(svc, k.id, new_password);  // the charge point reads nothing meanwhile
    }
    // A failed rotation is still answered 200; the success field and the message tell what
    // happened.
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json().at("success"), k.success) << a.body;
    if (!k.message.empty()) {
      EXPECT_EQ(a.json().at("message"), json::value(k.message));
    } else {
      EXPECT_EQ(a.json().at("message").as_string().find("Password not changed: not delivered"), 0u) << a.body;
    }
    cp.close();
    ASSERT_TRUE(cp.wait_closed());

    auto admits = [&](const std::string& password) {
      WsClient c;
      // At least a second in all, with 20 ms between attempts.
      for (int attempt = 0; attempt < 50; ++attempt) {  // the closed session may still be leaving
        if (c.connect(svc.ws_port(), "/ocpp/" + k.id, {"ocpp1.6"}, {{"Authorization", basic(k.id, password)}})) {
          c.close();
          (void)c.wait_closed();
          return true;
        }
        // 401 is a verdict on the password and ends the wait. Any other status may come from the
        // old session, so the attempt is repeated.
        if (http_request(svc.ws_port(), "GET", "/ocpp/" + k.id, "",
                         upgrade_with({{"Authorization", basic(k.id, password)}}))
                .status == 401)
          return false;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    // The old password is tried first because a login with the new one ends it. It still works in
    // every case, even after the charge point accepted the new key.
    EXPECT_TRUE(admits(old_password));
    EXPECT_EQ(admits(new_password), k.new_admits);
    // Where the new password was never taken, the old one goes on working; where it has just been
    // used, the old one is refused.
    EXPECT_EQ(admits(old_password), !k.new_admits);  // used, the new one ends the old one
  }
}

// Removing a password ends the session it let in; the next connection must log in again.
TEST(SecurityProfile, RemovingAPasswordEndsTheSessionItAdmitted) {
  LogLines log;
  ServiceRunner svc(profile(1));
  const std::string password = "removed-password-01";
  ASSERT_EQ(set_password(svc, "CP1", password).status, 200);
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc.ws_port(), "/ocpp/CP1", {"ocpp1.6"}, {{"Authorization", basic("CP1", password)}}));
  ASSERT_EQ(cp.call("Heartbeat", {}).size(), 3u);
  const auto removed = http_request(svc.http_port(), "POST", "/delete_charge_point_password/CP1");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The client does not close by itself here, so the end must come from the service.
  ASSERT_TRUE(cp.wait_closed());
  // 1008 is the WebSocket close code for a policy violation.
  EXPECT_EQ(cp.close_code(), 1008);
  EXPECT_TRUE(log.wait_for("Closing the connection of charge point CP1: its password was removed"));
  const auto again = http_request(svc.ws_port(), "GET", "/ocpp/CP1", "", upgrade_with({{"Authorization", basic("CP1", password)}}));
  // The credentials that worked a moment ago now meet an id without a stored password.
  EXPECT_EQ(again.status, 401);
}

// Behind the proxy the client's address is the one the proxy wrote: the rightmost X-Forwarded-For
// entry (those left of it are the client's own words), or the named header's value.
TEST(ClientAddress, IsWhatTheTrustedProxyWrote) {
  struct Case {
    const char* name;
    bool behind_proxy;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string trusted_header;
    std::string address;
  };
  const Case cases[] = {
      {"no proxy: the peer, whatever the headers", false, "192.0.2.7", {{"X-Forwarded-For", "10.0.0.1"}},
       "X-Forwarded-For", "192.0.2.7"},
      {"a peer that is not the local proxy", true, "192.0.2.7", {{"X-Forwarded-For", "10.0.0.1"}}, "X-Forwarded-For",
       "192.0.2.7"},
      {"the proxy's only entry", true, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.9"}}, "X-Forwarded-For",
       "198.51.100.9"},
      {"the client wrote entries first", true, "127.0.0.1", {{"X-Forwarded-For", "10.9.9.9, 10.8.8.8,198.51.100.9 "}},
       "X-Forwarded-For", "198.51.100.9"},
      {"the client's header line, then the proxy's", true, "127.0.0.1",
       {{"X-Forwarded-For", "10.9.9.9"}, {"x-forwarded-for", "198.51.100.9"}}, "X-Forwarded-For", "198.51.100.9"},
      {"X-Real-IP not named: not read", true, "127.0.0.1",
       {{"X-Real-IP", "10.9.9.9"}, {"X-Forwarded-For", "198.51.100.9"}}, "X-Forwarded-For", "198.51.100.9"},
      {"X-Real-IP named", true, "::1", {{"X-Real-IP", " 198.51.100.9 "}, {"X-Forwarded-For", "10.9.9.9"}},
       "X-Real-IP", "198.51.100.9"},
      {"no such header: the peer", true, "127.0.0.1", {}, "X-Forwarded-For", "127.0.0.1"},
      {"an empty entry: the peer", true, "127.0.0.1", {{"X-Forwarded-For", "10.9.9.9,"}}, "X-Forwarded-For",
       "127.0.0.1"},
  };
  // client_address is a function of the request and the settings, so no service or socket is
  // needed.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ocpp_cs::SecuritySettings settings;
    settings.SECURITY_PROFILE = 2;
    // A named certificate header is what marks the service as standing behind a proxy. Without it
    // the peer address counts, whatever the headers say.
    if (k.behind_proxy) settings.TLS_PROXY_CLIENT_CERT_HEADER = "X-SSL-Client-Cert";
    settings.TRUSTED_PROXY_HEADER = k.trusted_header;
    net::HandshakeRequest request;
    request.peer_ip = k.peer;
    request.headers = k.headers;
    EXPECT_EQ(ocpp_cs::client_address(request, settings), k.address);
  }
}

TEST(DigestSlots, BoundPerAddressAndInAll) {
  // Two at once for one address and three in all.
  ocpp_cs::DigestSlots slots(2, 3);
  EXPECT_TRUE(slots.take("a"));
  EXPECT_TRUE(slots.take("a"));
  EXPECT_FALSE(slots.take("a"));  // the address's share is taken
  EXPECT_TRUE(slots.take("b"));
  EXPECT_FALSE(slots.take("c"));  // all are taken
  slots.give_back("a");
  EXPECT_TRUE(slots.take("c"));
  // "a" holds only one of its two, but "c" has taken the last of the three.
  EXPECT_FALSE(slots.take("a"));
  // Each address holds one at this point, so one return each brings the total to zero.
  for (const char* a : {"a", "b", "c"}) slots.give_back(a);
  EXPECT_EQ(slots.in_use(), 0u);
  slots.give_back("never");  // an address that held none changes nothing
  EXPECT_EQ(slots.in_use(), 0u);
}

TEST(RecentLogins, RemembersThePasswordsDigestWithinABoundedTable) {
  // Room for two ids, so the third one below forces an entry out.
  ocpp_cs::RecentLogins recent(2);
  recent.remember("CP1", ocpp_cs::sha256("one"), "digest-1");
  recent.remember("CP2", ocpp_cs::sha256("two"), "digest-2");
  // A digest comes back only if both the id and the password's hash match what was remembered.
  EXPECT_EQ(recent.digest_passed("CP1", ocpp_cs::sha256("one")), "digest-1");
  EXPECT_EQ(recent.digest_passed("CP1", ocpp_cs::sha256("two")), std::nullopt);  // another password
  EXPECT_EQ(recent.digest_passed("CP2", ocpp_cs::sha256("one")), std::nullopt);  // another id
  recent.remember("CP3", ocpp_cs::sha256("three"), "digest-3");                  // CP1 makes room
  EXPECT_EQ(recent.size(), 2u);
  // CP1 went although it was looked up with success just before, so a lookup does not renew an
  // entry.
  EXPECT_EQ(recent.digest_passed("CP1", ocpp_cs::sha256("one")), std::nullopt);
  // Remembering a known id replaces its entry, so the earlier password no longer finds a digest.
  recent.remember("CP2", ocpp_cs::sha256("two again"), "digest-2b");
  EXPECT_EQ(recent.digest_passed("CP2", ocpp_cs::sha256("two")), std::nullopt);
  EXPECT_EQ(recent.digest_passed("CP2", ocpp_cs::sha256("two again")), "digest-2b");
  recent.forget("CP2");
  EXPECT_EQ(recent.digest_passed("CP2", ocpp_cs::sha256("two again")), std::nullopt);
}

// A flood of wrong passwords from one address is turned away before any key derivation beyond a
// few at once, answered 503 and counted; a charge point at another address logs in meanwhile, and
// known charge points reconnecting skip the derivation.
TEST(SecurityProfile, AFloodOfWrongPasswordsLeavesGenuineLoginsThrough) {
  LogLines log;
  // Behind a proxy the address is taken from X-Forwarded-For, which lets one machine appear as two
  // different addresses.
  ServiceRunner svc(profile(2, [](ocpp_cs::SecuritySettings& s) { s.TLS_PROXY_CLIENT_CERT_HEADER = "X-SSL-Client-Cert"; }));
  const std::string password = "genuine-password-01";
  ASSERT_EQ(set_password(svc, "CP1", password).status, 200);
  auto busy_count = [&] {
    const auto text = http_request(svc.http_port(), "GET", "/metrics").body;
    const std::string name = "ocpp_cs_websocket_handshakes_total{outcome=\"login_busy\"} ";
    // The name ends in a space, so the number starts right after it. A counter that is not listed
    // yet reads as 0.
    const auto at = text.find(name);
    return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + name.size(), nullptr);
  };
  // Taken before the flood so that only the increase is compared.
  const double busy_before = busy_count();
  constexpr int kFlood = 120;
  std::vector<std::future<int>> flood;
  // launch::async gives each request a thread of its own; a deferred one would only start at
  // get(), and nothing would arrive at the same time.
  for (int i = 0; i < kFlood; ++i)
    flood.push_back(std::async(std::launch::async, [&, i] {
      return http_request(svc.ws_port(), "GET", "/ocpp/CP1", "",
                          upgrade_with({{"Authorization", basic("CP1", "wrong-password-" + std::to_string(1000 + i))},
                                        {"X-Forwarded-For", "203.0.113.66"}}))
          .status;
    }));
  // Connects while the requests above are still out, from another address, so it must not be held
  // back by that address's share.
  WsClient genuine;
  EXPECT_TRUE(genuine.connect(svc.ws_port(), "/ocpp/CP1", {"ocpp1.6"},
                              {{"Authorization", basic("CP1", password)}, {"X-Forwarded-For", "198.51.100.1"}}));
  genuine.close();
  std::map<int, int> statuses;
  for (auto& f : flood) ++statuses[f.get()];
  // Every request ends in one of two ways: checked and refused with 401, or turned away unchecked
  // with 503.
  EXPECT_EQ(statuses[401] + statuses[503], kFlood);
  EXPECT_GT(statuses[503], 0);
  // The metric must rise by exactly the number of 503 answers, so the genuine login was not
  // counted as turned away.
  EXPECT_EQ(busy_count() - busy_before, statuses[503]);
  EXPECT_TRUE(log.contains("too many password checks in progress (Client IP=203.0.113.66"));
}
