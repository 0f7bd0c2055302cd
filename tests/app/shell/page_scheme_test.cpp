/*
 * Checks how the launcher's page is served from brotli-packed files and what the generated
 * application context declares. The fixture packs small files of its own and asks serve_page for
 * them by path, comparing status, body and headers. The later tests use the real embedded page:
 * they follow index.html to its script, hash that script and compare the result with the hash the
 * launcher reports. The last test checks window, icon and update settings.
 */
#include "app/shell/page_scheme.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/shell/context.hpp"
#include "core/base/crypto.hpp"

namespace kvr {
namespace {

// The buffer starts at the largest size the encoder may need. The size variable goes in as the
// capacity and comes back as the length written, so the string is cut to it afterwards.
std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Members are initialised in the order they are declared, so the plain texts must come before
// their packed forms, and those before files_. Each entry pairs packed bytes with the unpacked
// size.
class PageScheme : public ::testing::Test {
 protected:
  const std::string index_ = "<!doctype html><p>page</p>";
  const std::string script_ = "console.log('x')";
  const std::string stored_index_ = brotli(index_);
  const std::string stored_script_ = brotli(script_);
  // Three bytes of a packed stream can't yield the six bytes the entry promises, which gives a
  // file that is listed but can't be unpacked.
  const std::string stored_torn_ = brotli("abcdef").substr(0, 3);
  const std::vector<EmbeddedFile> files_ = {
      {"/index.html", stored_index_, index_.size()},
      {"/assets/index-1.js", stored_script_, script_.size()},
      {"/assets/torn.css", stored_torn_, 6},
  };
  const std::string policy_ = "default-src 'self'";
};

// The query and fragment are cut off before the lookup, and both "" and "/" mean the index:
// "/?x#y" is served as "/".
TEST_F(PageScheme, ServesThePageAndIgnoresQueryAndFragment) {
  const std::tuple<const char*, std::string, const char*> cases[] = {
      {"/", index_, "text/html; charset=utf-8"},
      {"", index_, "text/html; charset=utf-8"},
      {"/index.html", index_, "text/html; charset=utf-8"},
      {"/index.html?from=tray", index_, "text/html; charset=utf-8"},
      {"/?x#y", index_, "text/html; charset=utf-8"},
      {"/assets/index-1.js#frag", script_, "text/javascript; charset=utf-8"},
  };
  for (const auto& [path, body, type] : cases) {
    SCOPED_TRACE(path);
    PageReply reply = serve_page(files_, path, policy_);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(reply.content_type(), type);
  }
}

// Paths are matched literally. "/./index.html" is refused although it would resolve to a listed
// file, "/INDEX.HTML" fails on case and "index.html" on the missing slash. The torn file gives the
// same 404 as a missing one, not a partial body.
TEST_F(PageScheme, RefusesEverythingElseWithTheSameHeaders) {
  for (const char* path :
       {"/../index.html", "/assets/../index.html", "/./index.html", "/..", "/missing.js",
        "/assets/", "/assets", "index.html", "/INDEX.HTML", "/assets/torn.css"}) {
    SCOPED_TRACE(path);
    PageReply reply = serve_page(files_, path, policy_);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "Not found");
    EXPECT_EQ(reply.content_type(), "text/plain; charset=utf-8");
  }
}

TEST_F(PageScheme, EveryReplyCarriesContentTypeAndPolicy) {
  for (const char* path : {"/", "/assets/index-1.js", "/nothing"}) {
    PageReply reply = serve_page(files_, path, policy_);
    // The checks below index the headers, so the count is asserted first; it also fixes their
    // order.
    ASSERT_EQ(reply.headers.size(), 2u) << path;
    EXPECT_EQ(reply.headers[0].first, "Content-Type");
    EXPECT_EQ(reply.headers[1],
              (std::pair<std::string, std::string>{"Content-Security-Policy", policy_}));
  }
}

// The page the launcher carries: its policy closes what the page never needs, and its script
// hash source is that of the module script index.html loads.
TEST(EmbeddedPage, PolicyAndScriptHashMatchThePage) {
  AppContext context = generate_context();
  const std::string& policy = context.policy;
  for (const char* directive :
       {"default-src 'self'", "object-src 'none'", "base-uri 'none'", "form-action 'none'",
        "frame-src 'none'", "connect-src 'self'", "script-src 'self' 'sha256-"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(policy.find("ipc:"), std::string::npos);
  EXPECT_EQ(policy.find("127.0.0.1"), std::string::npos);
  // 53 is two quotes, the seven characters of "sha256-" and 44 characters of base64 for a 32-byte
  // digest.
  EXPECT_EQ(embedded_page_script_hash().size(), 53u);

  PageReply index = serve_page(context.page, "/", policy);
  ASSERT_EQ(index.status, 200);
  // The match points into index.body, so the reply must stay alive and unchanged while m is in
  // use.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index.body, m, std::regex(R"(src="\./(assets/[^"]+\.js)\")")));
  // The page refers to its script as "./assets/name.js"; the group leaves out "./", and the added
  // slash gives the lookup path "/assets/name.js".
  PageReply script = serve_page(context.page, "/" + m[1].str(), policy);
  ASSERT_EQ(script.status, 200);
  std::string hex = sha256_hex(script.body);
  std::string digest;
  // The hash source encodes the raw digest, not its hex text, so each pair of digits becomes one
  // byte: "0a" gives 10, and 64 digits give 32 bytes.
  for (size_t i = 0; i < hex.size(); i += 2)
    digest += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(embedded_page_script_hash(), "'sha256-" + base64_encode(digest) + "'");
}

TEST(AppContextTest, DeclaresTheOneMainWindow) {
  AppContext context = generate_context();
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.width, 1180);
  EXPECT_EQ(context.window.height, 740);
  EXPECT_EQ(context.window.min_width, 960);
  EXPECT_EQ(context.window.min_height, 600);
  EXPECT_EQ(context.icon_rgba.size(), 4096u);
  ASSERT_EQ(context.update_endpoints.size(), 1u);
  EXPECT_TRUE(context.update_endpoints[0].ends_with("/kvr-launcher/linux/latest.json"));
  // A comment line, then the key record: algorithm tag, key id and the Ed25519 key.
  std::string key = base64_decode(context.update_public_key);
  size_t line_end = key.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  ASSERT_TRUE(key.ends_with("\n"));
  // The length drops the first line, its newline and the final newline: in "c\nAB\n" the size is 5
  // and line_end is 1, so two characters from position 2 remain, "AB". Of the 42 decoded bytes 32
  // are the Ed25519 key, leaving 10 for tag and id.
  EXPECT_EQ(base64_decode(key.substr(line_end + 1, key.size() - line_end - 2)).size(), 42u);
}

}  // namespace
}  // namespace kvr
