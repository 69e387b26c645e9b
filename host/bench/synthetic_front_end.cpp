// The synthetic front end of the benchmark: the shipped layout with made-up content.

#include "synthetic_front_end.h"

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::bench {
namespace {

using testing::OwnedPack;

// Text that compresses about as well as its real kind: a small skewed vocabulary repeated, as in
// a bundler's output, with numbers and names varying; images and fonts are a real signature in
// front of bytes that do not compress, as their formats are compressed already.
class Generator {
 public:
  Generator() {
    for (int i = 0; i < 600; ++i) names_.push_back(random_name());
  }

  // Inclusive at both ends: between(1, 5) adds 1 to the engine's value modulo 5, giving 1 to 5.
  // Needs low <= high.
  std::size_t between(std::size_t low, std::size_t high) {
    return low + static_cast<std::size_t>(rng_() % (high - low + 1));
  }

  // A build's content hash in a chunk's name.
  std::string hash() {
    // There are 64 characters, and 64 divides the engine's 2^64 range exactly, so each character
    // is equally likely. Eight of them stand in for a bundler's hash.
    static constexpr std::string_view kDigits =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
    std::string out;
    for (int i = 0; i < 8; ++i) out += kDigits[rng_() % kDigits.size()];
    return out;
  }

  // Returns a reference into names_, which is filled only in the constructor, so it stays valid.
  // Low indices come up far more often.
  const std::string& name() { return names_[skewed(names_.size())]; }

  std::string script(std::size_t size) {
    static constexpr std::array<std::string_view, 34> kTokens{
        "function(", "return ", "var ", "const ", "this.", "new ",    "if(",
        "else ",     "null",    "!0",   "!1",     "for(",  "typeof ", ".prototype.",
        ".length",   "void 0",  "};",   "){",     "&&",    "||",      "===",
        "!=",        "=",       ",",    ";",      ".",     "(",       ")",
        "{",         "}",       "[",    "]",      "+",     "?"};
    std::string out;
    while (out.size() < size) {
      // Eight kinds split the output. Kinds 0 to 3 (half the pieces) are names. Kinds 4 to 6 are
      // skewed tokens. Kind 7 is split again into a number below 100 or a quoted pair of names.
      const auto kind = rng_() % 8;
      if (kind < 4) {
        out += name();
      } else if (kind < 7) {
        out += kTokens[skewed(kTokens.size())];
      } else if (rng_() % 2) {
        out += std::to_string(rng_() % 100);
      } else {
        out += '"' + name() + ' ' + name() + '"';
      }
    }
    // The last piece usually overshoots, so it is cut mid-token to give exactly `size` bytes.
    out.resize(size);
    return out;
  }

  std::string stylesheet(std::size_t size) {
    static constexpr std::array<std::string_view, 12> kProperties{
        "display",       "margin",    "padding",     "color", "background-color", "border",
        "border-radius", "font-size", "line-height", "width", "height",           "position"};
    std::string out;
    // Whole rules are appended until the size is reached and nothing is trimmed, so the result is
    // at least `size` bytes.
    while (out.size() < size) {
      out += '.' + name() + '-' + name() + '{';
      for (auto n = between(1, 5); n > 0; --n) {
        out += std::string(kProperties[skewed(kProperties.size())]) + ':' + number() + "px;";
      }
      out += "color:" + colour() + "}\n";
    }
    return out;
  }

  std::string svg(std::size_t size) {
    std::string out = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">)";
    // The 6 leaves room for the closing "</svg>", but a single path adds far more than 6 bytes.
    // The result is therefore near `size`, not equal to it.
    while (out.size() + 6 < size) {
      out += R"(<path d="M)" + number() + ' ' + number();
      for (auto n = between(2, 8); n > 0; --n) out += " L" + number() + ' ' + number();
      out += R"(Z" fill=")" + colour() + R"(" stroke="#000"/>)";
    }
    return out + "</svg>";
  }

  std::string stencils(std::size_t size) {
    std::string out = R"(<shapes name="mxgraph.)" + name() + "\">\n";
    // Like the stylesheet, this ends on a whole shape, so it can exceed `size` by one shape plus
    // the closing tag.
    while (out.size() < size) {
      out += R"(<shape name=")" + name() + R"(" h=")" + number() + R"(" w=")" + number() +
             R"(" aspect="variable"><foreground><path><move x=")" + number() + R"(" y=")" +
             number() + R"("/>)";
      for (auto n = between(2, 10); n > 0; --n) {
        out += R"(<line x=")" + number() + R"(" y=")" + number() + R"("/>)";
      }
      out += "</path><fillstroke/></foreground></shape>\n";
    }
    return out + "</shapes>\n";
  }

  // Language resources: "key=text" lines, in Hangul syllables for the Korean file.
  std::string resources(std::size_t size, bool korean) {
    std::string out;
    // Each word is followed by a space and each line ends in a newline. The last line may run past
    // `size`, as nothing is cut.
    while (out.size() < size) {
      out += name() + '=';
      for (auto words = between(1, 6); words > 0; --words) {
        out += korean ? hangul_word() : name();
        out += ' ';
      }
      out += '\n';
    }
    return out;
  }

  std::string html(std::size_t size) {
    // The fixed wrapper comes on top of the script, so the document is larger than `size` by that
    // wrapper.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tavrel</title></head>"
           "<body><script>" +
           script(size) + "</script></body></html>";
  }

  std::string binary(std::string_view signature, std::size_t size) {
    std::string out(signature);
    while (out.size() < size) {
      // Raw 8-byte engine values in the machine's byte order, which do not compress. If the
      // signature is longer than `size`, the final resize cuts it short.
      const std::uint64_t bits = rng_();
      out.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    }
    out.resize(size);
    return out;
  }

 private:
  // Index below `count`, the low ones far more often, as names and tokens are in real code.
  std::size_t skewed(std::size_t count) {
    // u is in [0, 1), so u cubed times count is always below count. Count must be above zero. For
    // count 600, u = 0.5 gives index 75, so half of all picks land in the first 75 names.
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    return static_cast<std::size_t>(u * u * u * static_cast<double>(count));
  }

  std::string random_name() {
    std::string out;
    // From 1 to 10 lowercase letters. Two names can come out the same, which is why callers add an
    // index to keys.
    for (auto n = between(1, 10); n > 0; --n) out += static_cast<char>('a' + rng_() % 26);
    return out;
  }

  // A value such as "427.3": 0 to 999, a dot, one digit.
  std::string number() { return std::to_string(rng_() % 1000) + '.' + std::to_string(rng_() % 10); }

  std::string colour() {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string out = "#";
    for (int i = 0; i < 6; ++i) out += kHex[rng_() % 16];
    return out;
  }

  std::string hangul_word() {
    std::string out;
    for (auto n = between(1, 4); n > 0; --n) {
      // 11,172 values starting at U+AC00 span the Hangul syllables block. Each syllable is written
      // as three UTF-8 bytes. For U+AC00: 0xE0 | 0xA = EA, 0x80 | 0x30 = B0, and 0x80 | 0 = 80.
      const auto code = 0xAC00 + static_cast<unsigned>(rng_() % 11172);
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
  }

  // A fixed seed, so the content depends only on the order of draws. Adding, removing or
  // reordering any call in synthetic_front_end changes every file generated after it.
  std::mt19937_64 rng_{0x7a7e1};
  std::vector<std::string> names_;
};

// These match the leading bytes that app_protocol's sniff recognises, so the served images get
// image/png, image/gif and image/vnd.microsoft.icon.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kGif = "GIF89a";
// The length is given explicitly because of the leading NUL: building from the literal alone would
// count up to the first NUL and give an empty view.
constexpr std::string_view kIcon{"\x00\x00\x01\x00", 4};

}  // namespace

std::vector<OwnedPack::File> synthetic_front_end() {
  Generator make;
  std::vector<OwnedPack::File> files;
  // Files keep the order they are added in here.
  auto add = [&](std::string key, std::string content) {
    files.push_back({.key = std::move(key), .content = std::move(content)});
  };
  // `count` scripts named from `prefix`, each of `low` to `high` bytes.
  auto add_scripts = [&](std::string_view prefix, int count, std::size_t low, std::size_t high) {
    for (int i = 0; i < count; ++i) {
      // The loop index in the key keeps the keys distinct even when name() returns a name already
      // used.
      add(std::string(prefix) + make.name() + std::to_string(i) + ".js",
          make.script(make.between(low, high)));
    }
  };

  // The application: the shell document, the web application's files, and 72 built chunks.
  add("/index.html", make.html(1'200));
  add("/manifest.webmanifest", make.resources(600, false));
  add("/icon.svg", make.svg(2'000));
  add("/icon-maskable.svg", make.svg(2'200));
  add("/sw.js", make.script(3'000));
  // The 11 application chunks. Together with the shell document, its four companions, two
  // stylesheets and 59 fonts, they make 77 files, which with the 2,422 below gives the 2,499.
  const std::pair<std::string_view, std::size_t> chunks[] = {
      {"index", 1'700'000}, {"editor", 520'000}, {"client", 190'000}, {"highlight", 310'000},
      {"katex", 270'000},   {"core", 2'500},     {"event", 1'800},    {"notification", 1'200},
      {"autostart", 900},   {"opener", 700},     {"listener", 1'400}};
  for (const auto& [chunk, size] : chunks) {
    add("/assets/" + std::string(chunk) + "-" + make.hash() + ".js", make.script(size));
  }
  add("/assets/index-" + make.hash() + ".css", make.stylesheet(64'000));
  add("/assets/katex-" + make.hash() + ".css", make.stylesheet(23'000));
  const std::pair<std::string_view, std::string_view> fonts[] = {
      {".woff2", "wOF2"}, {".woff", "wOFF"}, {".ttf", std::string_view("\x00\x01\x00\x00", 4)}};
  // i % 3 cycles through the formats: 20 woff2, 20 woff and 19 ttf among the 59.
  for (int i = 0; i < 59; ++i) {
    const auto& [extension, signature] = fonts[i % 3];
    add("/assets/KaTeX_" + make.name() + "-" + make.hash() + std::string(extension),
        make.binary(signature, make.between(10'000, 45'000)));
  }

  // The diagram editor: 2,422 files.
  add("/drawio/.version", "v32.7.4");
  add("/drawio/index.html", make.html(24'000));
  add("/drawio/favicon.ico", make.binary(kIcon, 15'000));
  add("/drawio/export-fonts.css", make.stylesheet(3'000));
  add("/drawio/shortcuts.svg", make.svg(38'000));
  // i % 3 splits the 171 into 57 each of SVG, PNG and GIF.
  for (int i = 0; i < 171; ++i) {
    const std::string key = "/drawio/images/" + make.name() + std::to_string(i);
    const std::size_t size = make.between(800, 9'000);
    if (i % 3 == 0) add(key + ".svg", make.svg(size));
    if (i % 3 == 1) add(key + ".png", make.binary(kPng, size));
    if (i % 3 == 2) add(key + ".gif", make.binary(kGif, size));
  }
  for (int i = 0; i < 2'095; ++i) {
    const std::string key = "/drawio/img/lib/" + make.name() + "/" + std::to_string(i);
    // In each block of 20: 12 SVG, 7 PNG, 1 GIF. With 2,095 = 104 × 20 + 15, that gives 1,260 SVG,
    // 731 PNG and 104 GIF.
    if (i % 20 < 12) {
      add(key + ".svg", make.svg(make.between(300, 2'500)));
    } else if (i % 20 < 19) {
      add(key + ".png", make.binary(kPng, make.between(150, 3'000)));
    } else {
      add(key + ".gif", make.binary(kGif, make.between(100, 1'500)));
    }
  }
  const std::pair<std::string_view, std::size_t> scripts[] = {
      {"app.min.js", 2'700'000},         {"viewer-static.min.js", 2'000'000},
      {"extensions.min.js", 900'000},    {"stencils.min.js", 800'000},
      {"shapes-14-6-5.min.js", 500'000}, {"integrate.min.js", 300'000}};
  for (const auto& [script, size] : scripts)
    add("/drawio/js/" + std::string(script), make.script(size));
  add_scripts("/drawio/js/", 50, 5'000, 45'000);
  add("/drawio/math4/es5/startup.js", make.script(600'000));
  add("/drawio/math4/es5/input/asciimath.js", make.script(200'000));
  for (int i = 0; i < 18; ++i) {
    const std::string key = "/drawio/mxgraph/" + make.name() + std::to_string(i);
    // Indices 0 to 2 are stylesheets, 3 to 11 GIFs, and 12 to 17 scripts.
    if (i < 3) {
      add(key + ".css", make.stylesheet(make.between(5'000, 40'000)));
    } else if (i < 12) {
      add(key + ".gif", make.binary(kGif, make.between(200, 3'000)));
    } else {
      add(key + ".js", make.script(make.between(20'000, 60'000)));
    }
  }
  add_scripts("/drawio/plugins/", 14, 3'000, 30'000);
  add("/drawio/resources/dia.txt", make.resources(260'000, false));
  // Three-byte characters throughout, so one large resource is not ASCII.
  add("/drawio/resources/dia_ko.txt", make.resources(300'000, true));
  // The prefix ends mid-name, so keys come out as "/drawio/shapes/mxGraph" followed directly by a
  // name and index.
  add_scripts("/drawio/shapes/mxGraph", 49, 10'000, 50'000);
  add("/drawio/stencils/basic.xml", make.stencils(350'000));
  add("/drawio/stencils/flowchart.xml", make.stencils(350'000));
  for (int i = 0; i < 7; ++i) {
    add("/drawio/styles/" + make.name() + std::to_string(i) + ".css",
        make.stylesheet(make.between(2'000, 20'000)));
  }
  add("/drawio/styles/default.xml", make.stencils(20'000));
  return files;
}

}  // namespace tavrel::bench
