#include "http/client.h"

#include "http/helpers.h"
#include "support/http_servers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <future>
#include <sstream>

namespace talvor::http {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RawConnection;
using test::RawServer;
using test::response_head;

using testing::fetch_text;
using testing::get;
using testing::run;

ClientConfig quick(std::chrono::milliseconds read_timeout = 30'000ms) {
  ClientConfig config;
  config.read_timeout = read_timeout;
  return config;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The header names of a raw request head, lower-cased, in order.
std::vector<std::string> header_names(const std::string& head) {
  std::vector<std::string> names;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);  // request line
  while (std::getline(lines, line) && line != "\r") {
    names.push_back(lower(line.substr(0, line.find(':'))));
  }
  return names;
}

TEST(HttpClient, GetReadsStatusHeadersAndBody) {
  HttpServer server;
  server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Thing", "one");
    res.set_content("hi there", "text/plain");
  });
  server.start();
  Client client;
  auto result = run([&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(get(server.url("/hello")));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return "";
    EXPECT_EQ(response->status(), 201);
    EXPECT_EQ(response->header("x-thing"), "one");
    EXPECT_EQ(response->content_length(), 8u);
    EXPECT_EQ(response->url(), server.url("/hello"));
    EXPECT_TRUE(response->error_for_status().has_value());
    auto body = co_await response->text();
    co_return body.value_or("<error>");
  }());
  EXPECT_EQ(result, "hi there");
}

TEST(HttpClient, SendsOnlyTheExpectedHeadersOverHttp11) {
  std::promise<std::string> get_head, post_head;
  int seen = 0;
  RawServer server([&](RawConnection& c) -> asio::awaitable<void> {
    for (;;) {
      std::string head = co_await c.read_head();
      if (head.empty()) co_return;
      if (head.starts_with("POST")) {
        while (c.rest.size() < 13) {
          std::array<char, 64> buffer;
          asio::error_code ec;
          const auto n = co_await c.socket().async_read_some(
              asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          c.rest.append(buffer.data(), n);
        }
        head += c.rest;
        c.rest.clear();
      }
      (seen++ == 0 ? get_head : post_head).set_value(head);
      co_await c.write(response_head(200, "OK", "content-length: 2\r\n") + "ok");
    }
  });
  Client client;
  auto get_result = run(fetch_text(client, get(server.url("/manifest"))));
  ASSERT_TRUE(get_result) << get_result.error();

  Request post;
  post.method = "POST";
  post.url = server.url("/download");
  post.headers = {{"content-type", "application/json"}};
  post.body = R"({"key":"k"})";
  post.body->resize(13, ' ');
  auto post_result = run(fetch_text(client, post));
  ASSERT_TRUE(post_result) << post_result.error();

  const std::string g = get_head.get_future().get();
  EXPECT_TRUE(g.starts_with("GET /manifest HTTP/1.1\r\n")) << g;
  EXPECT_EQ(header_names(g), (std::vector<std::string>{"host", "accept"})) << g;
  EXPECT_NE(g.find("\r\naccept: */*\r\n"), std::string::npos) << g;

  const std::string p = post_head.get_future().get();
  EXPECT_TRUE(p.starts_with("POST /download HTTP/1.1\r\n")) << p;
  auto names = header_names(p);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}))
      << p;
  EXPECT_NE(p.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << p;
  EXPECT_TRUE(p.ends_with("\r\n\r\n" + *post.body)) << p;
}

TEST(HttpClient, RefusesUnusableUrlsWithTheBuilderError) {
  Client client;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "builder error"},
      {"gate.example", "builder error"},
      {"http://", "builder error"},
      {"ftp://127.0.0.1/file", "builder error for url (ftp://127.0.0.1/file)"},
      {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
  };
  for (const auto& [url, text] : cases) {
    auto result = run(fetch_text(client, get(url)));
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), text) << url;
  }
  Request bad_header = get("http://127.0.0.1:9/");
  bad_header.headers = {{"x-injected", "a\r\nhost: elsewhere"}};
  auto result = run(fetch_text(client, bad_header));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "builder error for url (http://127.0.0.1:9/)");
}

TEST(HttpClient, UnreachableServerIsASendError) {
  // A port that was just free: nothing listens there any more.
  int port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  Client client;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/manifest";
  auto result = run(fetch_text(client, get(url)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error sending request for url (" + url + ")");
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
  HttpServer server;
  server.routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1));
    }
  });
  server.start();
  Client client;
  auto ten = run(fetch_text(client, get(server.url("/hop/10"))));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->second, "arrived");

  auto eleven = run(fetch_text(client, get(server.url("/hop/11"))));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(
      eleven.error().starts_with("error following redirect for url (" + server.url("/hop/")))
      << eleven.error();
}

TEST(HttpClient, ARedirectToAnotherSchemeIsNotFollowed) {
  HttpServer server;
  server.routes().Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file");
  });
  server.start();
  Client client;
  auto result = run(fetch_text(client, get(server.url("/away"))));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("error following redirect")) << result.error();
}

// Each request says which redirects it follows: an unrestricted one goes
// wherever http or https leads, also from TLS to plain http; KeepTls never
// leaves TLS; SameOrigin never leaves the request's own origin. From http to
// https is fine for all of them.
TEST(HttpClient, RedirectsAreFollowedByTheRequestsRule) {
  test::TempDir dir;
  const auto certificates = test::make_test_certificates(dir.path());
  HttpServer plain, secure(certificates), secure_elsewhere(certificates);
  plain.routes().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure.url("/a.zip"));
  });
  plain.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("in the clear", "text/plain");
  });
  plain.start();
  secure.routes().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/a.zip"), 307);
  });
  secure.routes().Get("/aside", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure_elsewhere.url("/a.zip"), 302);
  });
  secure.routes().Get("/a.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("archive", "text/plain");
  });
  secure.start();
  secure_elsewhere.routes().Get("/a.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("mirror", "text/plain");
  });
  secure_elsewhere.start();
  test::ScopedEnv trust("SSL_CERT_FILE", certificates.ca_file.string());

  using R = Request::Redirects;
  const std::string refused = "error following redirect for url (";
  struct Case {
    R rule;
    std::string from, outcome, cause;
  } cases[] = {
      {R::Any, secure.url("/down"), "in the clear", ""},
      {R::KeepTls, secure.url("/down"), refused + secure.url("/down") + ")",
       "redirect from https to another scheme refused"},
      {R::SameOrigin, secure.url("/down"), refused + secure.url("/down") + ")",
       "redirect from https to another scheme refused"},
      {R::Any, secure.url("/aside"), "mirror", ""},
      {R::KeepTls, secure.url("/aside"), "mirror", ""},
      {R::SameOrigin, secure.url("/aside"), refused + secure.url("/aside") + ")",
       "redirect to another origin refused"},
      {R::Any, plain.url("/up"), "archive", ""},
      {R::KeepTls, plain.url("/up"), "archive", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " rule " + std::to_string(static_cast<int>(c.rule)));
    Client client;
    Request request = get(c.from);
    request.redirects = c.rule;
    auto sent = run(client.send(request));
    if (c.cause.empty()) {
      ASSERT_TRUE(sent) << sent.error().text();
      auto body = run(sent->text());
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_EQ(*body, c.outcome);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().text(), c.outcome);
      EXPECT_EQ(sent.error().cause, c.cause);
    }
  }
  // The two requests that started there, and of those redirected from TLS
  // only the unrestricted one.
  EXPECT_EQ(plain.requests(), 3u);
}

// A URL's user-info never appears in an error text: the rest of the URL does.
TEST(HttpClient, ErrorTextsLeaveOutTheUrlsUserInfo) {
  int closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  const std::string port = std::to_string(closed_port);
  Client client;
  auto sent = run(client.send(get("http://user:secret@127.0.0.1:" + port + "/a.zip?x=1")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(),
            "error sending request for url (http://127.0.0.1:" + port + "/a.zip?x=1)");

  HttpServer server;
  server.routes().Get(".*",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();
  const std::string with_user = "http://name@127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto answered = run(client.send(get(with_user)));
  ASSERT_TRUE(answered) << answered.error().text();
  const auto status = answered->error_for_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "HTTP status client error (404 Not Found) for url (" + server.url("/x") + ")");

  const std::pair<std::string, std::string> forms[] = {
      {"http://user:secret@host/path", "http://host/path"},
      {"https://user@host:8443/p?q#f", "https://host:8443/p?q#f"},
      {"http://a:b@c@host/", "http://host/"},                    // the last "@" ends it
      {"http://host/path?who=a@b", "http://host/path?who=a@b"},  // an "@" after the authority
      {"http://host#frag@x", "http://host#frag@x"},
      {"http://:pw@host", "http://host"},
      {"http://host", "http://host"},
      {"ftp://u:p@host/file", "ftp://host/file"},
      {"not a url u:p@host", "not a url u:p@host"},
      {"", ""},
  };
  for (const auto& [url, shown] : forms) EXPECT_EQ(without_user_info(url), shown) << url;
}

// The server takes the request and then says nothing at all.
RawServer silent_server() {
  return RawServer([](RawConnection& c) -> asio::awaitable<void> {
    co_await c.read_head();
    co_await c.until_closed();
  });
}

TEST(HttpClient, AServerThatNeverAnswersFailsWithinTheLimit) {
  auto server = silent_server();
  const std::string url = server.url("/manifest");
  const std::string expected = "error sending request for url (" + url + ")";
  {
    Client client(quick(200ms));  // the read timeout runs out
    auto result = run(fetch_text(client, get(url)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
  }
  {
    Client client;  // product read timeout, but the request's own limit is shorter
    Request request = get(url);
    request.timeout = 200ms;
    auto result = run(fetch_text(client, request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
  }
}

// Whatever failed underneath travels beside the fixed text, for the
// diagnostics; the text itself stays the same.
TEST(HttpClient, AFailureKeepsItsCauseBesideTheFixedText) {
  int closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  auto silent = silent_server();
  HttpServer server;
  server.routes().Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.2:9/elsewhere");
  });
  server.start();

  Request unreachable = get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  Request limited = get(silent.url("/limited"));
  limited.timeout = 200ms;
  Request redirected = get(server.url("/away"));
  redirected.redirects = Request::Redirects::SameOrigin;
  struct Case {
    const char* name;
    Request request;
    std::chrono::milliseconds read_timeout;
    std::string text, cause;
  } cases[] = {
      {"unreachable", unreachable, 30'000ms,
       "error sending request for url (" + unreachable.url + ")", "Couldn't connect to server"},
      {"silent", get(silent.url("/quiet")), 200ms,
       "error sending request for url (" + silent.url("/quiet") + ")",
       "no answer within the read timeout of 200 ms"},
      {"over its limit", limited, 30'000ms, "error sending request for url (" + limited.url + ")",
       "no complete answer within the time limit of 200 ms"},
      {"redirected away", redirected, 30'000ms,
       "error following redirect for url (" + redirected.url + ")",
       "redirect to another origin refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(quick(c.read_timeout));
    auto sent = run(client.send(c.request));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), c.text);
    EXPECT_NE(sent.error().cause.find(c.cause), std::string::npos) << sent.error().cause;
  }
}

TEST(HttpClient, ABodyThatStallsFailsAsABodyError) {
  RawServer server([](RawConnection& c) -> asio::awaitable<void> {
    co_await c.read_head();
    co_await c.write(response_head(200, "OK", "content-length: 100\r\n") + "0123456789");
    co_await c.until_closed();
  });
  const std::string expected = "request or response body error for url (" + server.url("/a") + ")";
  // The head and the first bytes must arrive within the read timeout, however
  // busy the machine; the rest never does.
  Client client(quick(1000ms));
  // Whole-body read.
  auto whole = run(fetch_text(client, get(server.url("/a"))));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), expected);
  // Piece by piece: what arrived is delivered, then the failure.
  auto pieces = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto response = co_await client.send(get(server.url("/a")));
    if (!response) co_return std::pair{std::string(), response.error().text()};
    std::string got;
    for (;;) {
      auto piece = co_await response->next_piece();
      if (!piece) co_return std::pair{got, piece.error().text()};
      if (!*piece) co_return std::pair{got, std::string("ended")};
      got += **piece;
    }
  }());
  EXPECT_EQ(pieces.first, "0123456789");
  EXPECT_EQ(pieces.second, expected);
}

TEST(HttpClient, ACutBodyIsABodyError) {
  RawServer server([](RawConnection& c) -> asio::awaitable<void> {
    co_await c.read_head();
    co_await c.write(response_head(200, "OK", "content-length: 100\r\n") + "0123456789");
    c.socket().close();
  });
  Client client;
  auto result = run(fetch_text(client, get(server.url("/cut"))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "request or response body error for url (" + server.url("/cut") + ")");
}

// Twelve pieces 200 ms apart: the whole body takes well over the read timeout
// used with it (1.5 s), but no single gap comes near it, even on a busy
// machine under a sanitizer.
RawServer trickle_server() {
  return RawServer([](RawConnection& c) -> asio::awaitable<void> {
    co_await c.read_head();
    co_await c.write(response_head(200, "OK", "transfer-encoding: chunked\r\n"));
    for (int i = 0; i < 12; ++i) {
      co_await c.pause(200ms);
      if (!co_await c.write("1\r\n" + std::string(1, static_cast<char>('a' + i)) + "\r\n"))
        co_return;
    }
    co_await c.write("0\r\n\r\n");
    co_await c.until_closed();
  });
}

TEST(HttpClient, ASlowButSteadyBodyIsNeverCutOff) {
  auto server = trickle_server();
  Client client(quick(1500ms));
  auto result = run(fetch_text(client, get(server.url("/slow"))));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->second, "abcdefghijkl");
}

TEST(HttpClient, TheRequestsOwnLimitCoversTheBody) {
  auto server = trickle_server();
  Client client;
  Request request = get(server.url("/slow"));
  // Long enough for the head to arrive however busy the machine; the body
  // cannot arrive in less than 2.4 s.
  request.timeout = 1s;
  auto result = run(fetch_text(client, request));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "request or response body error for url (" + server.url("/slow") + ")");
}

TEST(HttpClient, TextIsLossyUtf8AndKeepsTheByteOrderMark) {
  HttpServer server;
  server.routes().Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("\xEF\xBB\xBFok\xFF!\xE2\x82", 9), "application/octet-stream");
  });
  server.start();
  Client client;
  auto result = run(fetch_text(client, get(server.url("/bytes"))));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->second, "\xEF\xBB\xBFok\xEF\xBF\xBD!\xEF\xBF\xBD");
}

TEST(HttpClient, ResponseBodiesAreNotDecoded) {
  HttpServer server;
  server.routes().Get("/gz", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content("not really gzip", "text/plain");
  });
  server.start();
  Client client;
  auto result = run(fetch_text(client, get(server.url("/gz"))));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->second, "not really gzip");
}

TEST(HttpClient, StatusErrorsNameTheCodeAndItsReason) {
  HttpServer server;
  server.routes().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
  });
  server.start();
  Client client;
  const std::vector<std::pair<int, std::string>> cases = {
      {404, "HTTP status client error (404 Not Found)"},
      {499, "HTTP status client error (499)"},
      {503, "HTTP status server error (503 Service Unavailable)"},
  };
  for (const auto& [code, text] : cases) {
    const std::string url = server.url("/status/" + std::to_string(code));
    auto error = run([&]() -> asio::awaitable<std::string> {
      auto response = co_await client.send(get(url));
      if (!response) co_return "send failed: " + response.error().text();
      auto status = response->error_for_status();
      co_return status ? "no error" : status.error().text();
    }());
    EXPECT_EQ(error, text + " for url (" + url + ")");
  }
}

// The client's own end of its connection to `server_port`, found among this
// process's open descriptors.
int client_socket_to(int server_port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{}, self{};
    socklen_t peer_len = sizeof peer, self_len = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == server_port &&
        ntohs(self.sin_port) != server_port) {
      found = fd;
    }
  }
  closedir(fds);
  return found;
}

TEST(HttpClient, ConnectionsProbeIdlePeersEvery15SecondsThreeTimes) {
  HttpServer server;
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  server.start();
  Client client;
  ASSERT_TRUE(run(fetch_text(client, get(server.url("/")))));
  // The connection now waits, idle, in the client's cache.
  const int fd = client_socket_to(server.port());
  ASSERT_GE(fd, 0);
  const auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST(HttpClient, IdleConnectionsAreReusedAcrossRequests) {
  HttpServer server;
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  server.start();
  Client client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(fetch_text(client, get(server.url("/")))));
  EXPECT_EQ(server.requests(), 3u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, VerifiesCertificatesAgainstTheTrustStoreFromTheEnvironment) {
  test::TempDir dir;
  const auto certificates = test::make_test_certificates(dir.path());
  HttpServer server(certificates);
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  server.start();
  {
    test::ScopedEnv trust("SSL_CERT_FILE", certificates.ca_file.string());
    Client client;
    auto result = run(fetch_text(client, get(server.url("/"))));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->second, "secure");
  }
  {
    test::ScopedEnv trust("SSL_CERT_FILE", std::nullopt);
    Client client;
    auto result = run(fetch_text(client, get(server.url("/"))));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error sending request for url (" + server.url("/") + ")");
  }
}

TEST(HttpClient, AConnectionThatCannotBeEstablishedFailsAtTheConnectTimeout) {
  // A listener whose accept queue is full: the kernel drops further
  // handshakes, so a connect neither succeeds nor is refused.
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io);
  listener.open(asio::ip::tcp::v4());
  listener.bind({asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.local_endpoint().port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ClientConfig config;
  config.connect_timeout = 200ms;
  config.read_timeout = 60'000ms;
  Client client(config);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/manifest";
  const auto start = std::chrono::steady_clock::now();
  auto result = run(fetch_text(client, get(url)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error sending request for url (" + url + ")");
  // Which timer ended it: the connect timeout, long before the read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  for (const int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace talvor::http
