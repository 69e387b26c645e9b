// What the road does to windows that xdotool cannot: save what a window (or the whole screen)
// shows as a PNG, and ask a window to close the way a window manager does.
// Usage: road_x11 shot WINDOW|root OUT.png
//        road_x11 pixel WINDOW X Y
//        road_x11 pixels WINDOW X Y WIDTH HEIGHT
//        road_x11 ink WINDOW X Y WIDTH HEIGHT
//        road_x11 blue WINDOW X Y WIDTH HEIGHT
//        road_x11 colour WINDOW X Y WIDTH HEIGHT
//        road_x11 close WINDOW
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "x11_client.h"

namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroy {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

int channel_shift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

bool write_png(const std::string& path, int width, int height,
               const std::vector<unsigned char>& rgb) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, rgb.data() + static_cast<size_t>(y) * width * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

int shoot(const std::string& which, const std::string& out) {
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("road_x11: cannot open the display\n", stderr);
    return 1;
  }
  Window window = which == "root" ? DefaultRootWindow(display.get())
                                  : static_cast<Window>(std::strtoul(which.c_str(), nullptr, 0));
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display.get(), window, &attributes)) {
    std::fputs("road_x11: no such window\n", stderr);
    return 1;
  }
  std::unique_ptr<XImage, ImageDestroy> image(XGetImage(
      display.get(), window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap));
  if (!image) {
    std::fputs("road_x11: the window cannot be read (is it shown?)\n", stderr);
    return 1;
  }
  int red = channel_shift(image->red_mask), green = channel_shift(image->green_mask),
      blue = channel_shift(image->blue_mask);
  std::vector<unsigned char> rgb(static_cast<size_t>(image->width) * image->height * 3);
  size_t at = 0;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      unsigned long pixel = XGetPixel(image.get(), x, y);
      rgb[at++] = static_cast<unsigned char>((pixel & image->red_mask) >> red);
      rgb[at++] = static_cast<unsigned char>((pixel & image->green_mask) >> green);
      rgb[at++] = static_cast<unsigned char>((pixel & image->blue_mask) >> blue);
    }
  }
  if (!write_png(out, image->width, image->height, rgb)) {
    std::fputs("road_x11: cannot write the picture\n", stderr);
    return 1;
  }
  return 0;
}

namespace {

struct Rgb {
  unsigned long red, green, blue;
};

// Calls `each` with every pixel of a rectangle of a shown window, row by row.
template <typename Each>
bool for_each_pixel(const std::string& which, int x, int y, int width, int height, Each each) {
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display || width <= 0 || height <= 0) return false;
  std::unique_ptr<XImage, ImageDestroy> image(
      XGetImage(display.get(), static_cast<Window>(std::strtoul(which.c_str(), nullptr, 0)), x, y,
                static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap));
  if (!image) return false;
  const int red = channel_shift(image->red_mask), green = channel_shift(image->green_mask),
            blue = channel_shift(image->blue_mask);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned long value = XGetPixel(image.get(), column, row);
      each(Rgb{(value & image->red_mask) >> red, (value & image->green_mask) >> green,
               (value & image->blue_mask) >> blue});
    }
  }
  return true;
}

}  // namespace

// Every pixel of a rectangle of a shown window, row by row, one "R G B" a line: the road reads
// a button's colour from the area around its label, since a single pixel may fall on a letter.
int pixels(const std::string& which, int x, int y, int width, int height) {
  const bool read = for_each_pixel(which, x, y, width, height, [](Rgb pixel) {
    std::printf("%lu %lu %lu\n", pixel.red, pixel.green, pixel.blue);
  });
  return read ? 0 : 1;
}

// How many pixels of a rectangle of a shown window are dark, as text is: the road waits on it
// for words to appear where the window showed none.
int ink(const std::string& which, int x, int y, int width, int height) {
  long dark = 0;
  const bool read = for_each_pixel(which, x, y, width, height, [&dark](Rgb pixel) {
    if (pixel.red + pixel.green + pixel.blue < 3 * 140) ++dark;
  });
  if (!read) return 1;
  std::printf("%ld\n", dark);
  return 0;
}

// Where a rectangle of a shown window is filled with blue, as the app's primary buttons are (a
// focus ring, a line or two thick, does not count): the bounding box of those pixels as
// "X Y WIDTH HEIGHT" relative to the rectangle, or nothing when none is. The road finds a button
// with it wherever the layout puts it.
int blue(const std::string& which, int x, int y, int width, int height) {
  std::vector<bool> is_blue;
  is_blue.reserve(static_cast<std::size_t>(width) * height);
  const bool read = for_each_pixel(which, x, y, width, height, [&](Rgb pixel) {
    is_blue.push_back(pixel.blue > pixel.red + 60 && pixel.blue > 150);
  });
  if (!read) return 1;
  const auto at = [&](int column, int row) {
    return column < width && row < height &&
           is_blue[static_cast<std::size_t>(row) * width + column];
  };
  constexpr int kSolid = 4;
  int left = width, top = height, right = -1, bottom = -1;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      if (!at(column, row) || !at(column + kSolid, row) || !at(column, row + kSolid) ||
          !at(column + kSolid, row + kSolid)) {
        continue;
      }
      left = std::min(left, column);
      right = std::max(right, column + kSolid);
      top = std::min(top, row);
      bottom = std::max(bottom, row + kSolid);
    }
  }
  if (right >= 0) std::printf("%d %d %d %d\n", left, top, right - left + 1, bottom - top + 1);
  return 0;
}

// How many pixels of a rectangle of a shown window are of a strong colour, as a colour emoji's
// are and grey or black text's never.
int colour(const std::string& which, int x, int y, int width, int height) {
  long strong = 0;
  const bool read = for_each_pixel(which, x, y, width, height, [&strong](Rgb pixel) {
    const unsigned long high = std::max({pixel.red, pixel.green, pixel.blue});
    const unsigned long low = std::min({pixel.red, pixel.green, pixel.blue});
    if (high - low > 100) ++strong;
  });
  if (!read) return 1;
  std::printf("%ld\n", strong);
  return 0;
}

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "shot" && argc == 4) return shoot(argv[2], argv[3]);
  if (command == "pixel" && argc == 5)
    return pixels(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), 1, 1);
  if (command == "pixels" && argc == 7) {
    return pixels(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                  std::atoi(argv[6]));
  }
  if (command == "ink" && argc == 7) {
    return ink(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
               std::atoi(argv[6]));
  }
  if ((command == "blue" || command == "colour") && argc == 7) {
    return (command == "blue" ? blue : colour)(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                                               std::atoi(argv[5]), std::atoi(argv[6]));
  }
  if (command == "close" && argc == 3) {
    return tavrel::testing::send_close_request(std::strtoul(argv[2], nullptr, 0)) ? 0 : 1;
  }
  std::fputs(
      "usage: road_x11 shot WINDOW|root OUT.png | pixel WINDOW X Y | pixels WINDOW X Y W H | "
      "ink WINDOW X Y W H | blue WINDOW X Y W H | colour WINDOW X Y W H | close WINDOW\n",
      stderr);
  return 2;
}
