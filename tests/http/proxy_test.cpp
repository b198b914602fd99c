/*
 * Checks how proxy settings follow from environment variables, first as a table of values and then
 * with real requests. The table test reads the settings directly under each environment. The
 * fixture tests send one plain and one TLS request to local servers through a client created under
 * the given variables. Both servers answer with the same body whichever way they are reached, so
 * the list of requests recorded by the forward proxy is what shows the route taken.
 */
#include "http/proxy.h"

#include "http/client.h"
#include "http/helpers.h"
#include "support/http_servers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace talvor::http {
namespace {

using test::ScopedEnv;
using testing::fetch_text;
using testing::get;
using testing::run;

// REQUEST_METHOD is cleared with the rest because its mere presence changes how the http proxy is
// chosen. A variable left over from the shell that runs the tests would otherwise alter the
// results.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "ALL_PROXY",  "all_proxy",
                                           "NO_PROXY",    "no_proxy",   "REQUEST_METHOD"};

// Clears every proxy variable, then sets the given ones.
class ProxyEnvironment {
 public:
  // The loop goes over the fixed list, not over `values`, so a key that is missing from
  // kProxyVariables is silently ignored. Add a new variable there before using it in a test.
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kProxyVariables) {
      const auto it = values.find(name);
      scopes_.push_back(std::make_unique<ScopedEnv>(
          name, it == values.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

TEST(ProxySettings, FollowTheConventionalVariables) {
  using Env = std::map<std::string, std::string>;
  using Maybe = std::optional<std::string>;
  struct Case {
    Env env;
    Maybe http, https;
    std::string no_proxy;
  };
  // Upper case wins over lower case, but an empty upper-case value counts as unset.
  // REQUEST_METHOD, with whatever method, discards both spellings of the http variable and leaves
  // the https ones alone, since a CGI server turns a request's Proxy header into HTTP_PROXY.
  // ALL_PROXY fills whichever scheme is still empty: with e:5 there and a:1 in HTTP_PROXY, http
  // gets a:1, but e:5 once REQUEST_METHOD is set.
  const std::vector<Case> cases = {
      {{}, {}, {}, ""},
      {{{"HTTP_PROXY", "http://a:1"}}, "http://a:1", {}, ""},
      {{{"http_proxy", "b:2"}}, "b:2", {}, ""},
      {{{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "b:2"}}, "http://a:1", {}, ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "b:2"}}, "b:2", {}, ""},
      {{{"HTTP_PROXY", "http://a:1"}, {"REQUEST_METHOD", "GET"}}, {}, {}, ""},
      {{{"http_proxy", "b:2"}, {"REQUEST_METHOD", "GET"}}, {}, {}, ""},
      {{{"HTTPS_PROXY", "http://c:3"}, {"https_proxy", "d:4"}}, {}, "http://c:3", ""},
      {{{"https_proxy", "d:4"}, {"REQUEST_METHOD", "POST"}}, {}, "d:4", ""},
      {{{"ALL_PROXY", "e:5"}, {"all_proxy", "f:6"}}, "e:5", "e:5", ""},
      {{{"all_proxy", "f:6"}}, "f:6", "f:6", ""},
      {{{"ALL_PROXY", "e:5"}, {"HTTP_PROXY", "a:1"}}, "a:1", "e:5", ""},
      {{{"ALL_PROXY", "e:5"}, {"HTTP_PROXY", "a:1"}, {"REQUEST_METHOD", "GET"}}, "e:5", "e:5", ""},
      {{{"NO_PROXY", "x.test"}, {"no_proxy", "y.test"}}, {}, {}, "x.test"},
      {{{"no_proxy", "y.test,.z.test"}}, {}, {}, "y.test,.z.test"},
      {{{"HTTPS_PROXY", "http://c:\xFF"}}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    // Must exist before the settings are read, and is rebuilt in each round so that no case sees
    // the variables of the one before.
    ProxyEnvironment env(c.env);
    const auto settings = ProxySettings::from_environment();
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(settings.http, c.http) << label;
    EXPECT_EQ(settings.https, c.https) << label;
    EXPECT_EQ(settings.no_proxy, c.no_proxy) << label;
    EXPECT_EQ(settings.for_scheme("http"), c.http) << label;
    EXPECT_EQ(settings.for_scheme("https"), c.https) << label;
  }
}

class ProxiedRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plain first, then secure; fetch_both keeps the same order.
    for (auto* server : {&plain_, &secure_}) {
      server->routes().Get("/where", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("origin", "text/plain");
      });
      server->start();
    }
  }

  // Fetches /where from both servers with a client built under `env`.
  void fetch_both(const std::map<std::string, std::string>& env) {
    // Both environment guards come before the client and outlive it, so the variables hold while
    // it is built and while it sends.
    ProxyEnvironment proxy_env(env);
    ScopedEnv trust("SSL_CERT_FILE", certificates_.ca_file.string());
    Client client;
    for (auto* server : {&plain_, &secure_}) {
      auto result = run(fetch_text(client, get(server->url("/where"))));
      // A failed ASSERT leaves only this helper, so the calling test still goes on to its own
      // checks.
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->second, "origin");
    }
  }

  // Members are initialised in the order they are declared: the certificates are written into
  // dir_, and secure_ needs them, so these must stay in this sequence.
  test::TempDir dir_;
  test::TestCertificates certificates_ = test::make_test_certificates(dir_.path());
  test::HttpServer plain_;
  test::HttpServer secure_{certificates_};
  test::ForwardProxy proxy_;
};

TEST_F(ProxiedRequests, GoThroughTheProxyOfTheirScheme) {
  fetch_both({{"HTTP_PROXY", proxy_.url()}, {"HTTPS_PROXY", proxy_.url()}});
  const auto port = [](const test::HttpServer& s) { return std::to_string(s.port()); };
  // A plain request reaches the proxy with its full URL, while a TLS one only asks for a tunnel to
  // host and port, so its path does not show.
  EXPECT_EQ(proxy_.requests(),
            (std::vector<std::string>{"GET http://127.0.0.1:" + port(plain_) + "/where",
                                      "CONNECT 127.0.0.1:" + port(secure_)}));
}

TEST_F(ProxiedRequests, UseAllProxyAndHonourTheCgiGuard) {
  // If HTTP_PROXY were obeyed here, the plain request would go to port 9 and proxy_ would record
  // one request, not two.
  fetch_both({{"ALL_PROXY", proxy_.url()},
              {"HTTP_PROXY", "http://127.0.0.1:9"},
              {"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(proxy_.requests().size(), 2u);
}

TEST_F(ProxiedRequests, BypassTheProxyForHostsInNoProxy) {
  // The host to match stands second, after a comma and a blank, so the entry matches only if the
  // list is split and trimmed.
  fetch_both({{"HTTP_PROXY", proxy_.url()},
              {"https_proxy", proxy_.url()},
              {"NO_PROXY", "example.test, 127.0.0.1"}});
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(ProxiedRequests, IgnoreTheProxyThatIsOnlyForTheOtherScheme) {
  fetch_both({{"HTTPS_PROXY", proxy_.url()}});
  // An ASSERT, because the next line indexes the first element.
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_TRUE(proxy_.requests()[0].starts_with("CONNECT ")) << proxy_.requests()[0];
}

}  // namespace
}  // namespace talvor::http
