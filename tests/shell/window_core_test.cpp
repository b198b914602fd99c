/*
 * Checks the rules of the application window without opening one. The first tests feed tables of
 * addresses to the free functions that compare and split URLs, and check how a per-folder name is
 * derived. The WindowCore tests build the object from an AppContext, RunOptions and the embedded
 * page's origin, then ask it for decisions: where to start, where a request goes, what to do after
 * a process end. Address decisions depend on whether a development server is set, while the
 * process-end and automation answers depend on earlier calls to the same object.
 */
#include "shell/window_core.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace talvor::shell {
namespace {

TEST(Origins, AUrlBelongsToAnOriginOnlyUpToItsAuthority) {
  const struct {
    const char* url;
    const char* origin;
    bool within;
  } cases[] = {
      {"http://talvor.localhost", "http://talvor.localhost", true},
      {"http://talvor.localhost/index.html", "http://talvor.localhost", true},
      {"http://talvor.localhost?x=1", "http://talvor.localhost", true},
      {"http://talvor.localhost#top", "http://talvor.localhost", true},
      {"http://talvor.localhost.evil.example/", "http://talvor.localhost", false},
      {"http://talvor.localhost:8080/", "http://talvor.localhost", false},
      {"https://talvor.localhost/", "http://talvor.localhost", false},
      {"http://talvor.localhos", "http://talvor.localhost", false},
      {"http://ipc.localhost/", "http://talvor.localhost", false},
      {"about:blank", "http://talvor.localhost", false},
      {"", "http://talvor.localhost", false},
      {"http://talvor.localhost/", "", false},
      {"http://localhost:1420/src/main.ts", "http://localhost:1420", true},
      {"http://localhost:14200/", "http://localhost:1420", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_origin(c.url, c.origin), c.within) << c.url << " in " << c.origin;
  }
}

TEST(Origins, OriginAndPathOfAUrl) {
  const struct {
    const char* url;
    const char* origin;
    const char* path;
  } cases[] = {
      {"http://talvor.localhost/index.html", "http://talvor.localhost", "/index.html"},
      {"http://talvor.localhost", "http://talvor.localhost", "/"},
      {"http://talvor.localhost/", "http://talvor.localhost", "/"},
      {"http://talvor.localhost/assets/a.js?v=2#x", "http://talvor.localhost", "/assets/a.js"},
      {"http://talvor.localhost?q=/etc", "http://talvor.localhost", "/"},
      {"http://localhost:1420/", "http://localhost:1420", "/"},
      {"talvor://localhost/settings", "talvor://localhost", "/settings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
    EXPECT_EQ(path_of(c.url), c.path) << c.url;
  }
}

// The name is the id, ".d" and the 64-bit FNV-1a hash of the key as 16 hex digits, so the first
// 'd' after the dot is not part of the hash.
TEST(InstanceName, OneNamePerDataFolder) {
  const std::string id = "com.kestrelworks.talvor-launcher";
  // FNV-1a of the empty key is its offset basis.
  EXPECT_EQ(instance_name(id, ""), id + ".dcbf29ce484222325");
  // A one-byte key pins the order of the steps: FNV-1a xors the byte in before it multiplies, and
  // FNV-1, which multiplies first, gives a different value.
  EXPECT_EQ(instance_name(id, "a"), id + ".daf63dc4c8601ec8c");
  std::set<std::string> names;
  for (const char* key :
       {"/home/ana/.local/share/com.kestrelworks.talvor-launcher",
        "/home/ana/.local/share/com.kestrelworks.talvor-launcher2",
        "C:\\Users\\ana\\AppData\\Roaming\\com.kestrelworks.talvor-launcher", "/tmp/x", "/tmp/y"}) {
    // Two calls with one key must agree, so the name cannot hold a counter or a random part.
    EXPECT_EQ(instance_name(id, key), instance_name(id, key));
    names.insert(instance_name(id, key));
  }
  // The set drops duplicates, so five entries mean that no two keys shared a name.
  EXPECT_EQ(names.size(), 5u);
}

AppContext launcher_context() {
  AppContext context;
  context.window.content = "index.html";
  return context;
}

TEST(WindowCore, EmbeddedPageOrDevelopmentServer) {
  const AppContext context = launcher_context();
  const struct {
    const char* dev_server;
    const char* page_origin;
    const char* start;
  } cases[] = {
      {"", "http://talvor.localhost", "http://talvor.localhost/index.html"},
      {"http://localhost:1420", "http://localhost:1420", "http://localhost:1420"},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173", "http://127.0.0.1:5173/"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.dev_server_url = c.dev_server;
    const WindowCore core(context, options, "http://talvor.localhost");
    EXPECT_EQ(core.page_origin(), c.page_origin);
    EXPECT_EQ(core.start_address(), c.start);
  }
}

TEST(WindowCore, WhatThePageMayLoadAndWhereRequestsGo) {
  const AppContext context = launcher_context();
  RunOptions embedded;
  RunOptions dev;
  dev.dev_server_url = "http://localhost:1420";
  const WindowCore page(context, embedded, "http://talvor.localhost");
  const WindowCore dev_page(context, dev, "http://talvor.localhost");
  const struct {
    const char* url;
    RequestRoute embedded_route;
    bool embedded_navigates;
    RequestRoute dev_route;
    bool dev_navigates;
  } cases[] = {
      {"http://talvor.localhost/index.html", RequestRoute::embedded, true, RequestRoute::embedded,
       false},
      {"http://talvor.localhost/assets/x.js", RequestRoute::embedded, true, RequestRoute::embedded,
       false},
      {"http://localhost:1420/src/main.ts", RequestRoute::refused, false, RequestRoute::network,
       true},
      {"https://example.com/", RequestRoute::refused, false, RequestRoute::refused, false},
      {"http://ipc.localhost/invoke", RequestRoute::refused, false, RequestRoute::refused, false},
      {"http://talvor.localhost.example.com/", RequestRoute::refused, false, RequestRoute::refused,
       false},
      {"file:///C:/Windows/win.ini", RequestRoute::refused, false, RequestRoute::refused, false},
      {"data:image/png;base64,iVBORw0KGgo=", RequestRoute::in_page, false, RequestRoute::in_page,
       false},
      {"blob:http://talvor.localhost/5f0c", RequestRoute::in_page, false, RequestRoute::in_page,
       false},
      {"http://example.com/data:x", RequestRoute::refused, false, RequestRoute::refused, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page.route_request(c.url), c.embedded_route) << c.url;
    EXPECT_EQ(page.allows_navigation(c.url), c.embedded_navigates) << c.url;
    // Calls are held to the same column as navigation: an address the page may not move to may not
    // call in either.
    EXPECT_EQ(page.accepts_call_from(c.url), c.embedded_navigates) << c.url;
    EXPECT_EQ(dev_page.route_request(c.url), c.dev_route) << c.url;
    EXPECT_EQ(dev_page.allows_navigation(c.url), c.dev_navigates) << c.url;
  }
  EXPECT_FALSE(WindowCore::allows_new_window());
}

// A finished load earns one reload and a process end uses it up. After load, end, end the answers
// are reload, then fail_start, which keeps a page that dies while loading from being reloaded
// forever.
TEST(WindowCore, AProcessEndReloadsAPageThatHadRunAndFailsOneThatNeverShowed) {
  RunOptions options;
  WindowCore core(launcher_context(), options, "http://talvor.localhost");
  // Ended before the first load: the engine cannot run here.
  EXPECT_EQ(core.process_ended(), AfterProcessEnd::fail_start);

  WindowCore running(launcher_context(), options, "http://talvor.localhost");
  running.page_loaded();
  EXPECT_EQ(running.process_ended(), AfterProcessEnd::reload);
  // Ended again while the page was loading anew.
  EXPECT_EQ(running.process_ended(), AfterProcessEnd::fail_start);
  running.page_loaded();
  EXPECT_EQ(running.process_ended(), AfterProcessEnd::reload);
  running.page_loaded();
  running.page_loaded();
  EXPECT_EQ(running.process_ended(), AfterProcessEnd::reload);

  EXPECT_EQ(WindowCore::start_failure("the web content process crashed"),
            "the web content process crashed before the page loaded");
}

// The third call shows that the refusal lasts and the answer does not merely alternate.
TEST(WindowCore, AutomationGetsTheOneViewOnce) {
  RunOptions options;
  WindowCore core(launcher_context(), options, "http://talvor.localhost");
  EXPECT_TRUE(core.take_automation_view());
  EXPECT_FALSE(core.take_automation_view());
  EXPECT_FALSE(core.take_automation_view());
}

}  // namespace
}  // namespace talvor::shell
