// The host configuration's values, and the shell configuration made from them.

#include "host_config.h"

#include <charconv>
#include <cstdlib>

#include "app_protocol.h"
#include "local_cloud.h"

extern "C" {
// The PNG file embedded at build time (host/icons/).
extern const unsigned char tavrel_default_icon_png[];
// The symbol marks the end of the embedded data; the icon's size is end minus start.
extern const unsigned char tavrel_default_icon_png_end[];
}

namespace tavrel {

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The three fields are filled in order through these pointers. "1.2.3" gives 1, 2, 3; "1.2"
  // fails at the missing second dot; "1.2.3x" fails on the leftover text.
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // from_chars takes a leading '-', so "-1" is parsed and then refused by the < 0 check. A value
    // too large for int sets ec and is refused too.
    if (ec != std::errc() || next == p || *parts[i] < 0) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return v;
}

std::optional<shell::RgbaImage> load_default_window_icon() {
  return shell::decode_png(
      tavrel_default_icon_png,
      static_cast<std::size_t>(tavrel_default_icon_png_end - tavrel_default_icon_png));
}

HostConfig build_host_config() {
  constexpr std::string_view kVersion = "0.1.0";
  auto version = parse_version(kVersion);
  // kVersion is fixed, so parse failure aborts instead of building a config with zero version
  // numbers.
  if (!version) std::abort();  // a constant of the build; cannot happen

  HostConfig config{
      .identity =
          {
              .product_name = std::string(kProductName),
              .version = std::string(kVersion),
              .version_numbers = *version,
              .identifier = std::string(kIdentifier),
              .package_name = "tavrel",
              .description = "Tavrel — 서식을 지원하는 크로스플랫폼 노트 앱",
          },
      .main_window =
          {
              .label = "main",
              .url = "index.html",
              .title = "Tavrel",
              .width = 1240,
              .height = 820,
              .min_width = 360,
              .min_height = 480,
          },
      .app_scheme = std::string(kAppScheme),
      .app_origin = std::string(kAppOrigin),
      .dev_url = std::nullopt,
      .assets = PackedAssets(packed_table()),
      .default_window_icon = load_default_window_icon(),
      .local_cloud_port = std::nullopt,
  };
#ifdef TAVREL_DEV_SERVER
  config.dev_url = std::string(kDevServerUrl);
#endif
  // The port is set only when the pack holds this entry; otherwise local_cloud_port stays empty.
  if (const auto mark = config.assets.get(kLocalCloudMark)) {
    config.local_cloud_port = local_cloud_port(*mark);
  }
  return config;
}

shell::AppConfig shell_config(const HostConfig& config) {
  const MainWindowConfig& main = config.main_window;
  shell::WindowSettings window{
      .label = main.label,
      .url = config.dev_url ? *config.dev_url : config.app_origin + "/" + main.url,
      .title = main.title,
      .width = main.width,
      .height = main.height,
      .min_width = main.min_width,
      .min_height = main.min_height,
      .center = main.center,
      .visible = main.visible,
      .resizable = main.resizable,
      .incognito = main.incognito,
      .confine_to_app_origin = true,
      .downloads = true,
  };
  // The scheme handler captures its own copies of the asset pack object and the origin, so it does
  // not rely on config staying alive.
  shell::AppConfig shell{
      .product_name = config.identity.product_name,
      .identifier = config.identity.identifier,
      .windows = {window},
      .app_scheme =
          {
              .scheme = config.app_scheme,
              .origin = config.app_origin,
              .handler =
                  [assets = config.assets, origin = config.app_origin](std::string_view uri) {
                    return serve_app_request(assets, origin, uri);
                  },
          },
      .allowed_origins = {},
      .default_window_icon = config.default_window_icon,
      .developer_tools = config.dev_url.has_value(),
  };
  if (config.dev_url) {
    std::string_view url = *config.dev_url;
    shell.allowed_origins.push_back(std::string(url.substr(0, url.find('/', url.find("//") + 2))));
  }
  return shell;
}

}  // namespace tavrel
