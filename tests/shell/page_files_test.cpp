/*
 * Checks how requests are matched to brotli-compressed page files, which content type and policy
 * go with them, and how the application context is built from them. The early tests use small
 * in-memory tables, mostly ones in which a file's content is its own path, so a served body shows
 * which entry answered. The later ones take the tables embedded in the build and compare them with
 * the input folders on disk, with a hash computed by the openssl command and with the expected
 * window settings. Those folders and openssl must be present when the tests run.
 */
#include "shell/page_files.h"
#include "build_info.h"
#include "shell/app_context.h"
#include "shell/backend.h"
#include "shell/brotli_text.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace talvor::shell {
namespace {

using talvor::test::file_contents;

// A table built the way the embedder builds one: sorted by path, each file
// holding its own path as content so a test can see which one answered.
class Table {
 public:
  explicit Table(std::vector<std::string> paths, std::string hash = "'sha256-test='")
      : hash_(std::move(hash)) {
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      contents_.push_back(path);
      compressed_.push_back(brotli_compress(path));
    }
    // Runs after the first loop has filled contents_ and compressed_ in the same sorted order, so
    // index i means one file in all of them. The size is that of the uncompressed content.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      paths_.push_back(paths[i]);
      const auto& bytes = compressed_[i];
      files_.push_back({paths_.back(),
                        {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()},
                        contents_[i].size()});
    }
  }
  EmbeddedFiles files() const { return {files_, hash_}; }

 private:
  std::string hash_;
  // Deques, because files_ keeps pointers to the bytes of these strings. A deque's push_back
  // leaves existing elements in place, while a growing vector would move them, and a short
  // string's bytes can move with it.
  std::deque<std::string> paths_, contents_, compressed_;
  std::vector<EmbeddedFile> files_;
};

TEST(PageFiles, LooksUpThePathThenHtmlThenIndexThenTheDocument) {
  const Table table({"/index.html", "/about.html", "/docs/index.html", "/assets/app.js",
                     "/assets/app.css", "/both", "/both.html", "/guide.html", "/guide/index.html"});
  const struct {
    const char* request;
    const char* answered_by;
  } cases[] = {
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.css", "/assets/app.css"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},      // path + ".html"
      {"/docs", "/docs/index.html"},  // path + "/index.html"
      {"/both", "/both"},             // the path itself comes first
      {"/guide", "/guide.html"},      // ".html" before "/index.html"
      {"/", "/index.html"},           // the fallback
      {"", "/index.html"},
      {"/missing.js", "/index.html"},
      {"/assets/", "/index.html"},
      {"/deep/unknown/path", "/index.html"},
      {"/ABOUT", "/index.html"},  // paths are compared exactly
  };
  for (const auto& c : cases) {
    const EmbeddedFile* file = find_page_file(table.files(), c.request);
    ASSERT_NE(file, nullptr) << c.request;
    EXPECT_EQ(file->path, c.answered_by) << c.request;
  }
}

TEST(PageFiles, WithoutADocumentAnUnknownPathFails) {
  // With no /index.html the last fallback is missing too, so the lookup yields null and serving
  // turns that into an error naming the request.
  const Table table({"/assets/app.js"});
  EXPECT_EQ(find_page_file(table.files(), "/nope"), nullptr);
  const auto served = serve_page_file(table.files(), "/nope", "policy");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), "no embedded file answers /nope");
}

// The last extension of the file name counts: /archive.tar.gz is judged by .gz, and the dot in
// /dir.js/file belongs to a folder. Both end up with the generic binary type, as does a name with
// no extension.
TEST(PageFiles, ContentTypesFollowTheExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-C_lJVue4.js", "text/javascript"},
      {"/assets/index-C5J3yM-6.css", "text/css"},
      {"/icon.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/README", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(PageFiles, PolicyListsTheDirectivesInOrderWithTheScriptHash) {
  EXPECT_EQ(content_security_policy("'sha256-abc+/='", "talvor://ipc.localhost"),
            "default-src 'self'; script-src 'self' 'sha256-abc+/='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: talvor://ipc.localhost");
}

TEST(PageFiles, OnlyDocumentsCarryThePolicy) {
  const Table table({"/index.html", "/assets/app.js", "/assets/app.css"});
  const struct {
    const char* request;
    const char* type;
    bool has_policy;
  } cases[] = {
      {"/", "text/html", true},
      {"/nowhere", "text/html", true},
      {"/assets/app.js", "text/javascript", false},
      {"/assets/app.css", "text/css", false},
  };
  for (const auto& c : cases) {
    const auto served = serve_page_file(table.files(), c.request, "the policy");
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    // The file found decides, not the request: /nowhere falls back to the document and so gets the
    // policy.
    EXPECT_EQ(served->content_security_policy, c.has_policy ? "the policy" : "") << c.request;
    // Table stores each path as that file's content, so equality shows that the right entry was
    // decompressed.
    EXPECT_EQ(served->body, served->path) << c.request;
  }
}

TEST(PageFiles, DamagedDataIsReportedNotServed) {
  const std::string good = brotli_compress("<!doctype html><title>x</title>");
  const std::string cut = good.substr(0, good.size() / 2);
  // 31 is the true length of the document, so the first entry fails only because its stream is cut
  // in half. The second has a whole stream that yields 31 bytes against a stated 99.
  const std::array<EmbeddedFile, 2> files{{
      {"/index.html", {reinterpret_cast<const unsigned char*>(cut.data()), cut.size()}, 31},
      // Decodes, but to fewer bytes than the table promises.
      {"/short.js", {reinterpret_cast<const unsigned char*>(good.data()), good.size()}, 99},
  }};
  const EmbeddedFiles table{files, "'sha256-x='"};
  EXPECT_EQ(decompress(files[0]).error(), "embedded file /index.html is damaged");
  EXPECT_EQ(decompress(files[1]).error(), "embedded file /short.js is damaged");
  EXPECT_EQ(build_app_context(table, embedded_icon_files()).error(),
            "embedded file /index.html is damaged");
}

TEST(PageFiles, ContextRefusesATableWithoutDocumentOrHash) {
  const Table no_document({"/assets/app.js"});
  EXPECT_EQ(build_app_context(no_document.files(), embedded_icon_files()).error(),
            "the page files hold no index.html");
  const Table no_hash({"/index.html"}, "");
  EXPECT_EQ(build_app_context(no_hash.files(), embedded_icon_files()).error(),
            "the page files carry no script hash");
}

// Every file of the build output is embedded, and each decompresses to
// exactly the bytes of the file it came from.
void expect_round_trip(const EmbeddedFiles& table, const std::filesystem::path& dir,
                       const std::vector<std::string>& only = {}) {
  std::vector<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(entry.path(), dir).generic_string();
    if (only.empty() || std::find(only.begin(), only.end(), rel) != only.end()) {
      on_disk.push_back("/" + rel);
    }
  }
  // Directory iteration has no fixed order. The embedded list is not sorted before the comparison,
  // so the final check also proves that the table is in path order.
  std::sort(on_disk.begin(), on_disk.end());
  std::vector<std::string> embedded;
  for (const EmbeddedFile& file : table.files) {
    embedded.emplace_back(file.path);
    const auto content = decompress(file);
    ASSERT_TRUE(content.has_value()) << file.path;
    // The leading slash has to go: joining dir with an absolute path would discard dir.
    EXPECT_EQ(*content, file_contents(dir / std::string(file.path).substr(1))) << file.path;
    // Brotli can make incompressible data slightly larger, so up to 7 extra bytes are accepted: a
    // 100-byte file may take 107.
    EXPECT_LT(file.brotli.size(), file.size + 8) << file.path;
  }
  EXPECT_EQ(embedded, on_disk);
}

TEST(EmbeddedPage, EveryFileSurvivesTheBrotliRoundTrip) {
  expect_round_trip(embedded_page_files(), TALVOR_PAGE_INPUT_DIR);
}

TEST(EmbeddedPage, WindowIconsSurviveTheBrotliRoundTrip) {
  expect_round_trip(embedded_icon_files(), TALVOR_ICONS_DIR,
                    {"32x32.png", "128x128.png", "256x256.png"});
  EXPECT_TRUE(embedded_icon_files().script_hash.empty());
}

// The embedded hash against one that openssl computes from the script's
// bytes on its own.
TEST(EmbeddedPage, ScriptHashMatchesOpenssl) {
  const EmbeddedFiles& table = embedded_page_files();
  const EmbeddedFile* document = find_page_file(table, "/index.html");
  ASSERT_NE(document, nullptr);
  const std::string html = decompress(*document).value();
  const std::size_t tag = html.find("<script");
  ASSERT_NE(tag, std::string::npos);
  const std::size_t src = html.find("src=\"", tag) + 5;
  const std::string script_path = html.substr(src, html.find('"', src) - src);
  const EmbeddedFile* script = find_page_file(table, script_path);
  ASSERT_NE(script, nullptr);
  // An unknown path is answered with the document, so a non-null result alone doesn't prove that
  // the script was found.
  ASSERT_EQ(script->path, script_path);
  ASSERT_EQ(content_type_for(script->path), "text/javascript");

  test::TempDir dir;
  const auto file = dir / "script.js";
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before openssl reads it.
  std::ofstream(file, std::ios::binary) << decompress(*script).value();
  const std::string command =
      "openssl dgst -sha256 -binary '" + file.string() + "' | openssl base64 -A";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ASSERT_EQ(pclose(pipe), 0);
  const std::string expected = "'sha256-" + std::string(buffer, read) + "'";
  // The opening quote and sha256- take 8 characters, a 32-byte digest takes 44 in base64, and the
  // closing quote takes 1. The pipe's exit status is that of its last command, so a digest step
  // that fails without output shows up here as a short string.
  ASSERT_EQ(expected.size(), 8 + 44 + 1);
  EXPECT_EQ(table.script_hash, expected);

  const auto context = build_app_context(table, embedded_icon_files());
  ASSERT_TRUE(context.has_value()) << context.error();
  // Searching with the semicolon included shows that the hash is the last source in script-src.
  EXPECT_NE(context->content_security_policy.find("script-src 'self' " + expected + ";"),
            std::string::npos);
}

TEST(AppContext, HoldsTheLauncherWindowAndPermissions) {
  const auto context = build_app_context(embedded_page_files(), embedded_icon_files());
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->identity.product_name, "Talvor Launcher");
  EXPECT_EQ(context->identity.version, build_info::launcher_version);
  EXPECT_EQ(context->identity.identifier, "com.kestrelworks.talvor-launcher");
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.title, "Talvor Launcher");
  EXPECT_EQ(context->window.content, "index.html");
  EXPECT_EQ(context->window.width, 800);
  EXPECT_EQ(context->window.height, 600);
  EXPECT_FALSE(context->window.resizable);
  EXPECT_TRUE(context->window.decorations);
  // Compares the whole list, so granting another operation, or reordering them, fails the test.
  EXPECT_EQ(context->permissions.operations,
            (std::vector<std::string>{"event.listen", "event.unlisten"}));
  EXPECT_EQ(context->content_security_policy,
            content_security_policy(embedded_page_files().script_hash, backend_ipc_origin()));
}

}  // namespace
}  // namespace talvor::shell
