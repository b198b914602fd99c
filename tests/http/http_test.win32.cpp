/*
 * Drives the HTTP client and the gate client on Windows against a loopback server, and checks how
 * the trust store follows the environment. Both network tests spawn a coroutine on the shared
 * runtime's workers and block the test thread on its future, then check the answer and the request
 * head kept by the server. The server is built first because its port goes into the URL.
 */
#include "gate/gate_client.h"
#include "http/client.h"
#include "http/engine.h"
#include "runtime/runtime.h"
#include "support/one_answer_server.win32.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <string>

namespace talvor::http {
namespace {

using testing::OneAnswerServer;

TEST(WindowsHttpClient, FetchesFromALoopbackServerOverWinsock) {
  OneAnswerServer server("{\"version\":\"1.1.0\"}");
  Client client;
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/manifest";
  // The coroutine uses client and request by reference, so get() has to block here until it ends;
  // it also rethrows an exception from it.
  auto body = asio::co_spawn(
                  runtime::Runtime::global().workers(),
                  [&]() -> asio::awaitable<std::expected<std::string, ClientError>> {
                    auto response = co_await client.send(request);
                    if (!response) co_return std::unexpected(response.error());
                    co_return co_await response->text();
                  },
                  asio::use_future)
                  .get();
  ASSERT_TRUE(body.has_value()) << body.error().text() << " " << body.error().cause;
  EXPECT_EQ(*body, "{\"version\":\"1.1.0\"}");
  // With position 0, rfind can match only at index 0, which makes this a prefix test.
  EXPECT_EQ(server.last_head.rfind("GET /manifest HTTP/1.1\r\n", 0), 0u) << server.last_head;
}

TEST(WindowsGateClient, ReadsTheManifestFromTheGate) {
  OneAnswerServer server(R"({"version":"1.4.2","server":"play.example.test:7777",)"
                         R"("minLauncherVersion":"0.1.0","changelog":"Fixes",)"
                         R"("files":{"win64":{"path":"w.zip","sha256":"aa","size":10},)"
                         R"("mac":{"path":"m.zip","sha256":"bb","size":20}}})");
  Client client;
  auto manifest = asio::co_spawn(runtime::Runtime::global().workers(),
                                 gate::fetch_manifest(
                                     "http://127.0.0.1:" + std::to_string(server.port()), client),
                                 asio::use_future)
                      .get();
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  EXPECT_EQ(manifest->version, "1.4.2");
  EXPECT_EQ(manifest->server, "play.example.test:7777");
  // The mac entry says 20, so 10 also shows that the platforms are not swapped.
  EXPECT_EQ(manifest->files.win64.size, 10u);
  EXPECT_EQ(server.last_head.rfind("GET /manifest HTTP/1.1\r\n", 0), 0u) << server.last_head;
}

TEST(WindowsTrustStore, TheSystemStoreUnlessSslCertFileNamesABundle) {
  ::_putenv_s("SSL_CERT_FILE", "");
  const TrustStore system = TrustStore::from_environment();
  EXPECT_TRUE(system.file.empty());
  EXPECT_TRUE(system.dir.empty());
  ::_putenv_s("SSL_CERT_FILE", "C:\\certs\\test-ca.pem");
  // The second call sees the changed variable, so the first result is not reused.
  const TrustStore bundle = TrustStore::from_environment();
  EXPECT_EQ(bundle.file, "C:\\certs\\test-ca.pem");
  EXPECT_TRUE(bundle.dir.empty());
  ::_putenv_s("SSL_CERT_FILE", "");
}

}  // namespace
}  // namespace talvor::http
