// libFuzzer target: any requested path resolves to an entry of the pack, or to nothing.
#include <cstdlib>

#include "owned_pack.h"
#include "resolve_asset_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavrel::testing::OwnedPack pack({
      {"/index.html", "<!doctype html>"},
      {"/drawio/index.html", "<!doctype html>"},
      {"/drawio/js/app.min.js", "var a;"},
      {"/a b.txt", "x"},
  });
  std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!tavrel::check_resolve_asset(pack.assets(), path)) std::abort();
  return 0;
}
