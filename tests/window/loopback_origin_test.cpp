/*
 * Runs a table of URLs through is_loopback_http_origin and compares each answer with the expected
 * one.
 */
#include "window/loopback_origin.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace talvor::app {
namespace {

TEST(DevServerOrigin, OnlyLoopbackHttpOrigins) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:1420", true},
      {"http://localhost:1420/", true},
      {"http://localhost", true},
      {"http://127.0.0.1:5173", true},
      {"http://127.1.2.3:80/", true},
      {"http://[::1]:1420", true},
      {"https://localhost:1420", false},
      {"http://localhost:1420/index.html", false},
      {"http://localhost.evil.example:1420", false},
      {"http://evil.example", false},
      {"http://128.0.0.1:1420", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.256", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:", false},
      {"http://user@localhost:1420", false},
      {"file:///tmp/page.html", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases)
    EXPECT_EQ(is_loopback_http_origin(url), loopback) << url;
}

}  // namespace
}  // namespace talvor::app
