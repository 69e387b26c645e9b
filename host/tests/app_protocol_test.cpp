// Serving the app's own scheme from a pack: keys, resolution, content types, decoding and
// broken entries.

#include "lib/app_protocol.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "owned_pack.h"
#include "resolve_asset_check.h"

namespace tavrel {
namespace {

using testing::OwnedPack;

// The two documents differ in their text, so each case can show whether the shell document or the
// diagram editor's own index.html answered.
const std::string kIndex = "<!doctype html><title>shell</title>";
const std::string kDrawio = "<!DOCTYPE html><title>diagrams</title>";
// The explicit length of 8 keeps the whole signature, and the payload after it makes the bytes
// identify as PNG even under a ".bin" name.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Shaped like the real pack: the shell document, manifest and icons, hashed chunks, a font
// and the diagram editor's folder.
const OwnedPack& pack() {
  // Built once on first use and shared by every test in this file. From the cases below, the raw
  // "/broken.js" entry does not decode and "/short.js" records one byte more than it holds, so
  // both are treated as absent.
  static const OwnedPack pack({
      {"/index.html", kIndex},
      {"/manifest.webmanifest", R"({"name":"Tavrel"})"},
      {"/icon.svg", R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg"/>)"},
      {"/assets/index-Ab12Cd34.js", "export const a = 1;"},
      {"/assets/index-Ef56Gh78.css", "body{margin:0}"},
      {"/assets/KaTeX_Main-Regular-Xy12Zw34.woff2", std::string("wOF2", 4) + "font"},
      {"/assets/icon-1.png", kPng},
      {"/drawio/index.html", kDrawio},
      {"/drawio/js/app.min.js", "var App = {};"},
      {"/docs/a b.txt", "spaced"},
      {"/docs/bad.html", "caf\xC3\xA9 \xFF end"},
      {"/broken.js", "not a brotli stream", /*raw=*/true},
      {"/short.js", "recorded one byte longer than it is", false, 1},
  });
  return pack;
}

// Only the parts the table tests compare: the status, the Content-Type value (empty when the
// header is missing) and the body.
struct Served {
  int status;
  std::string type;
  std::string body;
};

Served serve(std::string_view uri) {
  auto response = serve_app_request(pack().assets(), "tavrel://app", uri);
  std::string type;
  for (const auto& [name, value] : response.headers) {
    if (name == "Content-Type") type = value;
  }
  return {response.status, type, response.body};
}

// Every case expects 200. Page routes, unknown keys, case mismatches, streams that do not decode,
// traversal attempts and other origins all fall back to the shell document rather than failing.
TEST(ServeAppRequest, AnswersEveryAddressFromThePack) {
  struct Case {
    std::string uri;
    std::string body;
    std::string type;
  };
  // "%5C" decodes to a backslash, which becomes a separator, so "drawio%5Cjs%5Capp.min.js" finds
  // "/drawio/js/app.min.js". "..%5C..%5Cindex.html" keeps its ".." segments in the key, matches
  // nothing and falls back to kIndex.
  const Case cases[] = {
      {"tavrel://app", kIndex, "text/html"},
      {"tavrel://app/", kIndex, "text/html"},
      {"tavrel://app/?s=abc#k=key", kIndex, "text/html"},
      {"tavrel://app/index.html", kIndex, "text/html"},
      {"tavrel://app/notes/42/edit", kIndex, "text/html"},  // a route of the page
      {"tavrel://app/drawio", kDrawio, "text/html"},
      {"tavrel://app/drawio/", kDrawio, "text/html"},
      {"tavrel://app/drawio/index.html?embed=1&proto=json", kDrawio, "text/html"},
      {"tavrel://app/assets/index-Ab12Cd34.js", "export const a = 1;", "text/javascript"},
      {"tavrel://app/assets/index-Ef56Gh78.css", "body{margin:0}", "text/css"},
      {"tavrel://app/assets/KaTeX_Main-Regular-Xy12Zw34.woff2", "wOF2font",
       "application/font-woff"},
      {"tavrel://app/assets/icon-1.png", kPng, "image/png"},
      // Looks like XML, but ".svg" is never sniffed.
      {"tavrel://app/icon.svg", R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg"/>)",
       "image/svg+xml"},
      // No signature, and an extension outside the table.
      {"tavrel://app/manifest.webmanifest", R"({"name":"Tavrel"})", "text/html"},
      {"tavrel://app/docs/a%20b.txt", "spaced", "text/plain"},
      {"tavrel://app/drawio%5Cjs%5Capp.min.js", "var App = {};", "text/javascript"},
      {"tavrel://app//drawio//js///app.min.js", "var App = {};", "text/javascript"},
      {"tavrel://app/drawio/./js/app.min.js", "var App = {};", "text/javascript"},
      {"tavrel://app/INDEX.HTML", kIndex, "text/html"},  // case matters: falls back
      {"tavrel://app/DRAWIO/JS/APP.MIN.JS", kIndex, "text/html"},
      {"tavrel://app/broken.js", kIndex, "text/html"},  // a stream that fails is absent
      {"tavrel://app/short.js", kIndex, "text/html"},
      {"tavrel://app/../../etc/passwd", kIndex, "text/html"},
      {"tavrel://app/%2e%2e/%2e%2e/etc/passwd", kIndex, "text/html"},
      {"tavrel://app/..%5C..%5Cindex.html", kIndex, "text/html"},
      {"tavrel://app/%FF%FE", kIndex, "text/html"},
      {"https://elsewhere.example/drawio/index.html", kIndex, "text/html"},
  };
  // The trace is set after serve() but before the three expectations, so each failure names its
  // uri.
  for (const auto& c : cases) {
    auto served = serve(c.uri);
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, c.body);
    EXPECT_EQ(served.type, c.type);
  }
}

// The order is fixed: the origin header, echoing the origin argument, comes first and Content-Type
// comes second.
TEST(ServeAppRequest, SendsOnlyTheTwoHeaders) {
  auto response = serve_app_request(pack().assets(), "tavrel://app", "tavrel://app/");
  ASSERT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(response.headers[0],
            (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "tavrel://app"}));
  EXPECT_EQ(response.headers[1].first, "Content-Type");
}

// The lone 0xFF in bad.html becomes the three-byte UTF-8 replacement character, while the valid
// two-byte é passes through unchanged.
TEST(ServeAppRequest, HtmlGoesOutAsUtf8Text) {
  EXPECT_EQ(serve("tavrel://app/docs/bad.html").body, "caf\xC3\xA9 \xEF\xBF\xBD end");
}

// With no "/index.html" to fall back to, the answer is 500. The message names the key with its
// query removed ("/missing", not "/missing?x=1"), and the same two headers go out with text/plain.
TEST(ServeAppRequest, WithoutTheShellDocumentAnswers500) {
  OwnedPack bare({OwnedPack::File{"/app.js", "1"}});
  auto response = serve_app_request(bare.assets(), "tavrel://app", "tavrel://app/missing?x=1");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "asset not found: /missing");
  EXPECT_EQ(response.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Access-Control-Allow-Origin", "tavrel://app"}, {"Content-Type", "text/plain"}}));
  // Same for the shell document itself when its stream is broken.
  OwnedPack broken({OwnedPack::File{"/index.html", "garbage", true}});
  // A shell document whose stream fails to decode counts as missing, so it also answers 500.
  EXPECT_EQ(serve_app_request(broken.assets(), "tavrel://app", "tavrel://app/").status, 500);
}

// Each key starts with one slash, and runs of slashes or backslashes collapse to one. "." segments
// are dropped, but ".." is kept, so a traversal key matches no entry instead of climbing. For
// example, "" gives "/" and "../a/.." gives "/../a/..".
TEST(AssetKey, NormalisesSeparatorsAndKeepsDotDot) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"index.html", "/index.html"},
      {"a//b///c", "/a/b/c"},
      {"a\\b\\c", "/a/b/c"},
      {"./a/./b/.", "/a/b"},
      {"../a/..", "/../a/.."},
      {"/", "/"},
      {"A/B", "/A/B"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key(path), key) << path;
}

// The bytes decide first, except for ".svg", which wins even over a PNG signature. An XML prolog
// gives text/xml under any other name. An unknown, uppercase or missing extension, including
// ".tar.gz", gives text/html.
TEST(ContentType, SignaturesFirstThenTheExtension) {
  struct Case {
    std::string bytes;
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {kPng, "a.bin", "image/png"},
      {"GIF89a...", "x", "image/gif"},
      {std::string("\0\0\1\0", 4), "favicon.ico", "image/vnd.microsoft.icon"},
      {"wOFFdata", "f.woff", "application/font-woff"},
      {std::string("\0\1\0\0", 4), "f.ttf", "application/font-sfnt"},
      {"  <!DOCTYPE html><p>", "page.js", "text/html"},
      {"<?xml version='1.0'?>", "data", "text/xml"},
      {"<?xml version='1.0'?>", "i.svg", "image/svg+xml"},
      {kPng, "disguised.svg", "image/svg+xml"},
      {"body{}", "s.css", "text/css"},
      {"x", "s.less", "text/css"},
      {"a,b", "t.csv", "text/csv"},
      {"x", "m.mjs", "text/javascript"},
      {"{}", "d.json", "application/json"},
      {"{}", "d.jsonld", "application/ld+json"},
      {"x", "v.mp4", "video/mp4"},
      {"x", "r.rtf", "application/rtf"},
      {"x", "t.txt", "text/plain"},
      {"x", "a.JS", "text/html"},  // extensions are case-sensitive
      {"x", "noextension", "text/html"},
      {"x", "archive.tar.gz", "text/html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_for(c.bytes, c.path), c.type) << c.path;
  }
}

// Escapes are decoded with either hex case. An incomplete or non-hex escape such as "%", "%zz" or
// "%4" is left as it is.
TEST(Decoding, PercentAndUtf8) {
  EXPECT_EQ(percent_decode("a%20b%2F%5c"), "a b/\\");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // Each byte of an invalid sequence becomes its own replacement character: the overlong pair
  // gives two and the surrogate three. A sequence cut short at the end gives a single one.
  const std::pair<std::string, std::string> lossy[] = {
      {"plain", "plain"},
      {"\xED\x95\x9C", "\xED\x95\x9C"},                          // 한
      {"\xFF", "\xEF\xBF\xBD"},                                  // never a lead byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut short
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& [in, out] : lossy) EXPECT_EQ(utf8_lossy(in), out);
}

// Five hundred keys give the lookup a large table. Lookup is exact: a key past the range, a key
// without its leading slash and a key in another case all miss.
TEST(PackedAssets, FindsEveryKeyExactlyAndNothingElse) {
  std::vector<OwnedPack::File> files;
  for (int i = 0; i < 500; ++i)
    files.push_back({"/f/" + std::to_string(i) + ".js", "c" + std::to_string(i)});
  OwnedPack big(files);
  auto assets = big.assets();
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(assets.get("/f/" + std::to_string(i) + ".js"), "c" + std::to_string(i));
  }
  EXPECT_EQ(assets.get("/f/500.js"), std::nullopt);
  EXPECT_EQ(assets.get("f/1.js"), std::nullopt);
  EXPECT_EQ(assets.get("/F/1.js"), std::nullopt);
}

// The expected size is part of the check. A stream cut by one byte, one trailing byte, or a size
// off by one either way all give nullopt, while an empty stream of size 0 gives "".
TEST(BrotliDecompress, OnlyOneWholeStreamOfTheRecordedSize) {
  const std::string text(100000, 'x');
  const std::string stream = brotli_compress(text);
  auto decompress = [](const std::string& s, std::size_t size) {
    return brotli_decompress(reinterpret_cast<const unsigned char*>(s.data()), s.size(), size);
  };
  EXPECT_EQ(decompress(stream, text.size()), text);
  EXPECT_EQ(decompress(stream.substr(0, stream.size() - 1), text.size()), std::nullopt);
  EXPECT_EQ(decompress(stream + "x", text.size()), std::nullopt);
  EXPECT_EQ(decompress(stream, text.size() - 1), std::nullopt);
  EXPECT_EQ(decompress(stream, text.size() + 1), std::nullopt);
  // Three bytes that are not a brotli stream at all.
  EXPECT_EQ(decompress("\xff\xff\xff", 3), std::nullopt);
  EXPECT_EQ(decompress(brotli_compress(""), 0), "");
}

// The same check as the libFuzzer target, over random paths built from the characters that
// matter: separators, dots, escapes and bytes that are not UTF-8.
TEST(ResolveAsset, RandomPathsNeverLeaveTheTable) {
  const auto assets = pack().assets();
  // The fixed seed makes all 20000 paths the same on every run, so a failing path can be
  // reproduced.
  std::mt19937 random(20261212);
  // The pieces are whole tokens, so "..", escapes and names appear intact. "\xC3" followed by
  // "\xA9" forms a valid é, while either byte alone is invalid UTF-8.
  const std::string alphabet[] = {
      "/", "\\",     ".",  "..",         "%2e",        "%2F",  "%5C",  "%", "%FF", "?",
      "#", "drawio", "js", "app.min.js", "index.html", "\xC3", "\xA9", "a", "%00", "assets"};
  // Paths are 0 to 12 tokens long, so the empty path is among them.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1), length(0, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    for (std::size_t n = length(random); n > 0; --n) path += alphabet[pick(random)];
    // ASSERT stops at the first path that fails and prints it.
    ASSERT_TRUE(check_resolve_asset(assets, path)) << path;
  }
}

}  // namespace
}  // namespace tavrel
