/*
 * Uploads pixels as OpenGL textures and makes the program's two icon textures on first use. It
 * needs a current GL context. A handle of 0 means not made yet, so a failed attempt is repeated at
 * the next request.
 */
#include "brand/art.h"

#include <GL/gl.h>

#include "icon_art/icon.h"

namespace trelvo {

unsigned make_texture(const std::vector<std::uint8_t>& rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return 0;
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // The default minifying filter needs mipmaps, and only level 0 is uploaded below.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  return tex;
}

unsigned mark_texture(ArtStore& art) {
  if (art.mark == 0) art.mark = make_texture(render_app_icon(128, IconOn, false), 128, 128);
  return art.mark;
}

unsigned tile_texture(ArtStore& art) {
  if (art.tile == 0) art.tile = make_texture(render_app_icon(144, IconOn, true), 144, 144);
  return art.tile;
}

}  // namespace trelvo
