/*
 * Drives fetch_manifest and request_download, mostly over real sockets against local servers, and
 * compares the value or error text with fixed expectations. A test usually sets up an HttpServer,
 * a Gate that supplies the answers and logs the requests, and an http::Client, then hands the
 * client's coroutine to run, which blocks until it has finished. The outcome overloads turn a
 * result into one line of text, so tables list successes and failures side by side. Handlers run
 * on other threads than the test body, hence the mutexes and the atomic.
 */
#include "gate/gate_client.h"

#include "support/http_servers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>

namespace talvor::gate {
namespace {

using test::HttpServer;
using test::RawConnection;
using test::RawServer;
using test::ScopedEnv;

// Runs one coroutine to its end on an io_context of its own; an exception thrown inside it comes
// out of get(). The context is gone when run returns, so nothing the client keeps for a later call
// may depend on it.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  // Must come before get(): no other thread drives this context, so the future would never become
  // ready.
  io.run();
  return result.get();
}

const std::string kManifest = R"({
  "version": "1.4.2",
  "server": "play.example.test:7777",
  "minLauncherVersion": "0.1.0",
  "changelog": "Fixes",
  "files": {
    "win64": {"path": "w.zip", "sha256": "aa", "size": 10},
    "mac": {"path": "m.zip", "sha256": "bb", "size": 20}
  }
})";

const std::string kGrant =
    R"({"url":"https://cdn.example.test/T.zip","sha256":"cc","size":30,"version":"1.4.2"})";

// A gate whose answers a test sets, and which remembers what it was sent.
struct Gate {
  struct Seen {
    std::string method, path, content_type, body;
  };

  // The handlers keep a pointer to this Gate, so no request may reach the server once the Gate is
  // gone; exchange_both_records, whose server outlives its Gate, meets this by finishing both
  // exchanges first. Routes are registered before start(), so the first request already finds
  // them.
  explicit Gate(HttpServer& server) : server(server) {
    auto answer = [this](const httplib::Request& req, httplib::Response& res, bool download) {
      std::lock_guard lock(mu);
      seen.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
      res.status = status;
      // A 204 answer has no body on the wire; sending one anyway would
      // corrupt the next answer on the same connection.
      if (status != 204) res.set_content(download ? grant_body : manifest_body, "application/json");
    };
    // The leading .* lets a base with a path of its own reach the same handler: /v1/gate/download
    // matches its pattern, and seen keeps the full path for the test to check.
    server.routes().Get(
        ".*/manifest",
        [answer](const httplib::Request& req, httplib::Response& res) { answer(req, res, false); });
    server.routes().Post(
        ".*/download",
        [answer](const httplib::Request& req, httplib::Response& res) { answer(req, res, true); });
    server.start();
  }

  // Returns a copy made under the lock, so the caller can inspect it while handlers append to
  // seen. With no request yet, the members are empty strings.
  Seen last() {
    std::lock_guard lock(mu);
    return seen.empty() ? Seen{} : seen.back();
  }

  HttpServer& server;
  std::mutex mu;
  int status = 200;
  std::string manifest_body = kManifest;
  std::string grant_body = kGrant;
  std::vector<Seen> seen;
};

std::string outcome(const std::expected<Manifest, GateError>& result) {
  return result ? "manifest " + result->version : result.error().text();
}

std::string outcome(const std::expected<DownloadGrant, GateError>& result) {
  return result ? "grant " + result->version : result.error().text();
}

void exchange_both_records(HttpServer& server, http::Client& client) {
  Gate gate(server);
  auto manifest = run(fetch_manifest(server.url(), client));
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->version, "1.4.2");
  EXPECT_EQ(manifest->server, "play.example.test:7777");
  EXPECT_EQ(manifest->min_launcher_version, "0.1.0");
  EXPECT_EQ(manifest->files.mac.size, 20u);
  EXPECT_EQ(gate.last().method, "GET");
  EXPECT_EQ(gate.last().path, "/manifest");

  // The key holds a quote, a backslash and a two-byte UTF-8 letter: in the body the first two gain
  // a backslash, while the letter's bytes C3 A9 travel as they are.
  auto grant = run(request_download(server.url(), "k\"e\\y \xC3\xA9", "win64", client));
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->url, "https://cdn.example.test/T.zip");
  EXPECT_EQ(grant->sha256, "cc");
  EXPECT_EQ(grant->size, 30u);
  EXPECT_EQ(grant->version, "1.4.2");
  const auto seen = gate.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/download");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body, "{\"key\":\"k\\\"e\\\\y \xC3\xA9\",\"platform\":\"win64\"}");
}

TEST(GateClient, ExchangesManifestAndGrantOverPlainHttp) {
  HttpServer server;
  http::Client client;
  exchange_both_records(server, client);
}

TEST(GateClient, ExchangesManifestAndGrantOverHttpsWithATrustedAuthority) {
  test::TempDir dir;
  const auto certificates = test::make_test_certificates(dir.path());
  HttpServer server(certificates);
  // The client takes its trust store from the environment when it is built.
  ScopedEnv trust("SSL_CERT_FILE", certificates.ca_file.string());
  http::Client client;
  exchange_both_records(server, client);
}

TEST(GateClient, AnUntrustedCertificateIsANetworkError) {
  test::TempDir dir;
  HttpServer server(test::make_test_certificates(dir.path()));
  Gate gate(server);
  http::Client client;  // the system's trust store knows nothing of the test authority
  auto result = run(fetch_manifest(server.url(), client));
  EXPECT_EQ(outcome(result),
            "network error: error sending request for url (" + server.url("/manifest") + ")");
  EXPECT_EQ(server.requests(), 0u);
}

TEST(GateClient, OnlyA200AnswerIsReadAndOnlyADownload403RejectsTheKey) {
  HttpServer server;
  Gate gate(server);
  http::Client client;
  struct Case {
    int status;
    std::string manifest, grant;
  };
  // The body is valid in the rows that carry one, so 201 shows that the status alone decides. 403
  // is where the two exchanges part: for a manifest it is just another HTTP status, for a grant it
  // means the key was refused.
  const std::vector<Case> cases = {
      {200, "manifest 1.4.2", "grant 1.4.2"},
      {201, "gate returned HTTP 201", "gate returned HTTP 201"},
      {204, "gate returned HTTP 204", "gate returned HTTP 204"},
      {401, "gate returned HTTP 401", "gate returned HTTP 401"},
      {403, "gate returned HTTP 403", "invite key rejected"},
      {500, "gate returned HTTP 500", "gate returned HTTP 500"},
  };
  for (const auto& c : cases) {
    gate.status = c.status;  // every answer that may have a body carries a valid record
    EXPECT_EQ(outcome(run(fetch_manifest(server.url(), client))), c.manifest) << c.status;
    EXPECT_EQ(outcome(run(request_download(server.url(), "key", "win64", client))), c.grant)
        << c.status;
  }
}

TEST(GateClient, A200BodyMustMatchItsRecord) {
  HttpServer server;
  Gate gate(server);
  http::Client client;
  const std::string schema = "manifest does not match the canonical schema: ";
  // Edits a copy at the first match. The text to replace must occur: otherwise find gives npos and
  // replace throws std::out_of_range.
  const auto with = [](std::string body, const std::string& from, const std::string& to) {
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  struct Case {
    std::string body;
    std::string expected;  // full text, or a part of it
  };
  // A byte order mark is refused, not skipped, while an unknown member is passed over. 1.0 is
  // refused as a size although it is a whole number, because its spelling makes it a floating
  // point value.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" + kManifest, schema + "expected value at line 1 column 1"},
      {"", schema + "EOF while parsing a value at line 1 column 0"},
      {with(kManifest, R"("changelog")", R"("future": {"a": [1]}, "changelog")"), "manifest 1.4.2"},
      {with(kManifest, R"(,
    "mac": {"path": "m.zip", "sha256": "bb", "size": 20})",
            ""),
       "missing field `mac`"},
      {with(kManifest, R"("size": 20)", R"("size": "20")"),
       "invalid type: string \"20\", expected u64 at line 8"},
      {with(kManifest, R"("size": 20)", R"("size": 1.0)"),
       "invalid type: floating point `1.0`, expected u64 at line 8"},
  };
  for (const auto& c : cases) {
    gate.manifest_body = c.body;
    const std::string got = outcome(run(fetch_manifest(server.url(), client)));
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
    // Only the row that succeeds lacks the schema prefix. The search needs the version too, since
    // the prefix itself starts with "manifest".
    if (c.expected.find("manifest 1.4.2") == std::string::npos) {
      EXPECT_TRUE(got.starts_with(schema)) << got;
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
  }
  // A grant is read by the same rules, under the same words.
  gate.grant_body = R"({"url":"u","sha256":"h","version":"1"})";
  const std::string got = outcome(run(request_download(server.url(), "key", "win64", client)));
  EXPECT_TRUE(got.starts_with(schema + "missing field `size`")) << got;
}

// The version is passed on as sent, even with ../ in it, so a caller that builds a path from it
// cannot take the success of request_download as a check.
TEST(GateClient, AGrantWithAnUnusableVersionTagIsStillReturnedUnchanged) {
  HttpServer server;
  Gate gate(server);
  gate.grant_body = R"({"url":"u","sha256":"h","size":1,"version":"../1.2-beta"})";
  http::Client client;
  auto grant = run(request_download(server.url(), "key", "win64", client));
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->version, "../1.2-beta");
}

TEST(GateClient, TrailingSlashesOfTheBaseAreDroppedAndItsPathKept) {
  HttpServer server;
  Gate gate(server);
  http::Client client;
  EXPECT_EQ(outcome(run(fetch_manifest(server.url("///"), client))), "manifest 1.4.2");
  EXPECT_EQ(gate.last().path, "/manifest");
  EXPECT_EQ(outcome(run(request_download(server.url("/v1/gate//"), "k", "win64", client))),
            "grant 1.4.2");
  EXPECT_EQ(gate.last().path, "/v1/gate/download");
}

// No server is needed, since no request gets as far as a connection. The first three bases have no
// scheme, so the message names no URL; the ftp base does parse, so its URL appears although the
// scheme is refused.
TEST(GateClient, ABaseThatFormsNoHttpUrlIsABuilderNetworkError) {
  http::Client client;
  for (const std::string base : {"", "gate.example.test", "gate.example.test/"}) {
    EXPECT_EQ(outcome(run(fetch_manifest(base, client))), "network error: builder error") << base;
    EXPECT_EQ(outcome(run(request_download(base, "k", "win64", client))),
              "network error: builder error")
        << base;
  }
  EXPECT_EQ(outcome(run(fetch_manifest("ftp://gate.example.test", client))),
            "network error: builder error for url (ftp://gate.example.test/manifest)");
}

TEST(GateClient, ABodyThatCannotBeReadIsANetworkErrorWhateverTheStatus) {
  // Announces 50 bytes, sends the 11 of {"partial": and closes. Were the status judged first, the
  // 500 would give "gate returned HTTP 500"; the expected text shows that the body is read to its
  // end before the status counts.
  RawServer server([](RawConnection& c) -> asio::awaitable<void> {
    co_await c.read_head();
    co_await c.write(test::response_head(500, "Internal Server Error", "content-length: 50\r\n") +
                     "{\"partial\":");
    c.socket().close();
  });
  http::Client client;
  EXPECT_EQ(
      outcome(run(fetch_manifest(server.url(), client))),
      "network error: request or response body error for url (" + server.url("/manifest") + ")");
  EXPECT_EQ(
      outcome(run(request_download(server.url(), "k", "win64", client))),
      "network error: request or response body error for url (" + server.url("/download") + ")");
}

// The manifest request carries nothing of the player's: it follows a gate
// that moved to another origin. The grant request carries the invite key,
// which a 307 or 308 sends again: it follows only within the gate's origin.
// Neither ever leaves TLS.
TEST(GateClient, RedirectsFollowWhatEachRequestCarries) {
  test::TempDir dir;
  const auto certificates = test::make_test_certificates(dir.path());
  ScopedEnv trust("SSL_CERT_FILE", certificates.ca_file.string());

  // Another origin, which answers everything and remembers what it saw.
  HttpServer elsewhere;
  std::mutex mu;
  std::vector<std::string> elsewhere_saw;
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // A GET has an empty body, so its entry ends in the space before it, as in "GET
    // /moved-302/manifest ". The table must spell that space out.
    elsewhere_saw.push_back(req.method + " " + req.path + " " + req.body);
    res.set_content(req.path.ends_with("/manifest") ? kManifest : kGrant, "application/json");
  };
  elsewhere.routes().Post(".*", record);
  elsewhere.routes().Get(".*", record);
  elsewhere.start();

  const auto redirect = [](int status, std::string to) {
    return [status, to](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", to);
    };
  };
  HttpServer server;
  for (const int status : {301, 302, 303, 307, 308}) {
    const std::string code = std::to_string(status);
    // The code in the path lets a row choose its status by its base alone, and the target repeats
    // it, so the log shows which redirect was followed.
    server.routes().Get("/" + code + "/manifest",
                        redirect(status, elsewhere.url("/moved-" + code + "/manifest")));
    server.routes().Post("/" + code + "/download", redirect(status, elsewhere.url("/download")));
  }
  // Same host name, other port: another origin.
  server.routes().Post(
      "/port/download",
      redirect(307, "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/download"));
  server.routes().Post("/here/download", redirect(307, "/moved/download"));
  server.routes().Get("/here/manifest", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url("/moved/manifest"));  // absolute, to the same origin
  });
  std::string moved_saw;
  server.routes().Post("/moved/download", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    moved_saw = req.body;
    res.set_content(kGrant, "application/json");
  });
  server.routes().Get("/moved/manifest", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kManifest, "application/json");
  });
  server.start();

  // A gate on TLS that points back to plain http, and one that moved to TLS.
  HttpServer secure(certificates);
  secure.routes().Get("/down/manifest", redirect(302, elsewhere.url("/manifest")));
  secure.routes().Post("/down/download", redirect(307, elsewhere.url("/download")));
  secure.routes().Get(".*/manifest", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kManifest, "application/json");
  });
  secure.start();
  server.routes().Get("/up/manifest", redirect(302, secure.url("/moved/manifest")));
  http::Client client;

  enum Exchange { ManifestGet, GrantPost };
  struct Case {
    Exchange exchange;
    std::string base;
    std::string outcome;
    std::vector<std::string> elsewhere_sees;
  };
  // The error names the URL that answered with the redirect, not the one it pointed to.
  const auto refused = [](const std::string& url) {
    return "network error: error following redirect for url (" + url + ")";
  };
  // An empty last column means that nothing reached the other origin, so for a refused grant the
  // key did not get there. 301, 302 and 303 are refused for a grant as well, though clients
  // commonly turn them into a GET without the body. /up goes from http to TLS and is allowed;
  // /down goes the other way and is refused even for the manifest.
  const Case cases[] = {
      {ManifestGet, server.url("/302"), "manifest 1.4.2", {"GET /moved-302/manifest "}},
      {ManifestGet, server.url("/301"), "manifest 1.4.2", {"GET /moved-301/manifest "}},
      {ManifestGet, server.url("/307"), "manifest 1.4.2", {"GET /moved-307/manifest "}},
      {ManifestGet, server.url("/308"), "manifest 1.4.2", {"GET /moved-308/manifest "}},
      {ManifestGet, server.url("/here"), "manifest 1.4.2", {}},
      {ManifestGet, server.url("/up"), "manifest 1.4.2", {}},
      {ManifestGet, secure.url("/down"), refused(secure.url("/down/manifest")), {}},
      {GrantPost, server.url("/307"), refused(server.url("/307/download")), {}},
      {GrantPost, server.url("/308"), refused(server.url("/308/download")), {}},
      {GrantPost, server.url("/301"), refused(server.url("/301/download")), {}},
      {GrantPost, server.url("/302"), refused(server.url("/302/download")), {}},
      {GrantPost, server.url("/303"), refused(server.url("/303/download")), {}},
      {GrantPost, server.url("/port"), refused(server.url("/port/download")), {}},
      {GrantPost, secure.url("/down"), refused(secure.url("/down/download")), {}},
      {GrantPost, server.url("/here"), "grant 1.4.2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + (c.exchange == ManifestGet ? " manifest" : " grant"));
    {
      // Cleared per row, so the comparison below covers just this exchange. The lock must end
      // before the request, as the handler takes the same mutex.
      std::lock_guard lock(mu);
      elsewhere_saw.clear();
    }
    const std::string outcome_text =
        c.exchange == ManifestGet
            ? outcome(run(fetch_manifest(c.base, client)))
            : outcome(run(request_download(c.base, "SECRET-KEY", "win64", client)));
    EXPECT_EQ(outcome_text, c.outcome);
    std::lock_guard lock(mu);
    EXPECT_EQ(elsewhere_saw, c.elsewhere_sees);
  }
  // The one grant that was followed kept its body, key included.
  EXPECT_EQ(moved_saw, R"({"key":"SECRET-KEY","platform":"win64"})");
}

// The gate's answers are read into memory: past a few MiB they are refused
// before more arrives, whether the length was announced or not.
TEST(GateClient, AnAnswerTooLargeToBeOneIsANetworkError) {
  HttpServer server;
  const std::string big(5 * 1024 * 1024, ' ');
  server.routes().Get("/declared/manifest", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}" + big, "application/json");
  });
  std::atomic<std::uint64_t> streamed{0};
  std::promise<void> stopped;
  server.routes().Post("/endless/download", [&](const httplib::Request&, httplib::Response& res) {
    // With a 403 the size limit still wins over "invite key rejected", since the body is read
    // before the status is judged.
    res.status = 403;
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      const std::string piece(64 * 1024, ' ');
      // Gives up at 1 GiB if nobody stops it first.
      if (streamed < (1u << 30) && sink.write(piece.data(), piece.size())) {
        streamed += piece.size();
        return true;
      }
      // Reached once, because returning false ends the stream; a second set_value would throw.
      stopped.set_value();
      return false;
    });
  });
  server.start();
  http::Client client;
  EXPECT_EQ(
      outcome(run(fetch_manifest(server.url("/declared"), client))),
      "network error: response body too large for url (" + server.url("/declared/manifest") + ")");
  EXPECT_EQ(
      outcome(run(request_download(server.url("/endless"), "k", "win64", client))),
      "network error: response body too large for url (" + server.url("/endless/download") + ")");
  // What the server got onto the wire before the connection closed: the
  // limit plus what the buffers on both sides hold, nowhere near the end.
  stopped.get_future().wait();
  EXPECT_LT(streamed.load(), 64u << 20);
}

// The two fetches run on different io_contexts, so a reused connection must not be bound to the
// context of the run that opened it.
TEST(GateClient, TwoManifestFetchesInARowShareOneConnection) {
  HttpServer server;
  Gate gate(server);
  http::Client client;
  EXPECT_EQ(outcome(run(fetch_manifest(server.url(), client))), "manifest 1.4.2");
  EXPECT_EQ(outcome(run(fetch_manifest(server.url(), client))), "manifest 1.4.2");
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(GateBaseUrl, DefaultIsAnHttpsOriginWithoutTrailingSlash) {
  const std::string_view url = DEFAULT_GATE_URL;
  EXPECT_TRUE(url.starts_with("https://"));
  EXPECT_EQ(url.find('/', 8), std::string_view::npos);
}

}  // namespace
}  // namespace talvor::gate
