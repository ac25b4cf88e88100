// Writes the window's logo as a PNG for the desktop's icon theme: icon_png SIZE FILE.
#include <cstdio>
#include <cstdlib>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "icon_art/icon.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int size = std::atoi(argv[1]);
  if (size <= 0 || size > 1024) return 2;
  const auto rgba = trelvo::render_app_icon(std::uint32_t(size), trelvo::IconOn, true);
  return stbi_write_png(argv[2], size, size, 4, rgba.data(), size * 4) ? 0 : 1;
}
