/*
 * Checks ParseOptions, and through it the address, loopback and route rules, without opening a
 * socket or file. A table runs one argument list per case and expects either an error text or a
 * host and port. A last call covers the route options and the plain switches.
 */
#include <gtest/gtest.h>

#include "sandbox/options.h"

namespace torv::sandbox {
namespace {

TEST(OptionsTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // "" for success
    const char* host;
    int port;
  } cases[] = {
      {{"--dir", "d"}, "", "127.0.0.1", 0},
      {{"--dir=d", "--addr", "127.0.0.1:8443"}, "", "127.0.0.1", 8443},
      {{"--dir", "d", "--addr", "[::1]:9000"}, "", "::1", 9000},
      {{"--dir", "d", "--addr", "localhost:0"}, "", "localhost", 0},
      {{"--dir", "d", "--addr", "127.9.9.9:1"}, "", "127.9.9.9", 1},
      {{"--dir", "d", "--addr", "0.0.0.0:8443"}, "loopback addresses only", "", 0},
      {{"--dir", "d", "--addr", "192.168.1.5:8443"}, "loopback addresses only", "", 0},
      {{"--dir", "d", "--addr", "[::]:8443"}, "loopback addresses only", "", 0},
      {{"--dir", "d", "--addr", "example.com:8443"}, "loopback addresses only", "", 0},
      {{"--dir", "d", "--addr", "127.0.0.1:99999"}, "port must be", "", 0},
      {{"--dir", "d", "--addr", "127.0.0.1"}, "expected HOST:PORT", "", 0},
      {{"--dir", "d", "--omit", "GET"}, "is not METHOD /path", "", 0},
      {{"--dir", "d", "--extra", "get adm/x"}, "is not METHOD /path", "", 0},
      {{"--dir"}, "needs a value", "", 0},
      {{}, "--dir is required", "", 0},
      {{"--dir", "d", "--verbose"}, "unknown argument", "", 0},
  };
  for (const auto& c : cases) {
    // The cases share the same assertions, so the trace tells which argument list failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = ParseOptions(c.args);
    if (*c.error) {
      // ASSERT leaves the test on failure, so error() is not read from a successful result. The
      // expected text is a part of the message, not the whole.
      ASSERT_FALSE(o);
      EXPECT_NE(o.error().Text().find(c.error), std::string::npos) << o.error().Text();
      continue;
    }
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
  }
  // The lower-case "get" must come back as "GET", and --publish-openapi must not consume the
  // --quiet after it.
  auto routes = ParseOptions({"--dir", "d", "--omit", "get /sa/acme/ports", "--extra", "POST /adm/x", "--publish-openapi", "--quiet"});
  ASSERT_TRUE(routes);
  EXPECT_TRUE(routes->quiet);
  EXPECT_EQ(routes->omit, std::vector<std::string>{"GET /sa/acme/ports"});
  EXPECT_EQ(routes->extra, std::vector<std::string>{"POST /adm/x"});
  EXPECT_TRUE(routes->publishOpenAPI);
}

}  // namespace
}  // namespace torv::sandbox
