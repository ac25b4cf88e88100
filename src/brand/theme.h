#pragma once
// Fonts, families, text styles and the visual settings handed to the toolkit.
#include <string_view>

#include "core/result.h"

struct ImFont;

namespace trelvo {

enum class Family { Proportional, Monospace, Rx500, Rx600, Rx700, Num };
enum class TextStyle { Body, Button, Heading, Small, Monospace };

// Registers the embedded fonts, one baked font per family and size the window uses, on the
// current toolkit context. A font that cannot be read is an error (the toolkit would abort).
Status install_fonts();
// Other scripts (the fallback fonts' Greek, Cyrillic and more, then Han and kana) are
// thousands of glyphs at every size, and most windows never show one: the atlas takes them in
// only once text about to be drawn holds a character its own fonts lack. note_text looks at
// such text; grow_fonts, between frames, rebuilds the atlas when it was asked to, and says
// whether the fonts changed (the renderer then makes its font texture again).
void note_text(std::string_view text);
bool grow_fonts();
// The dark preset with the palette's settings.
void apply_theme();
// Spacing, and the body style as the default font.
void apply_text_styles();

// The baked font of that family closest to the size (installed fonts only).
ImFont* font(Family family, float size);
ImFont* font(TextStyle style);
// The font to draw this text with, noting the text as note_text does: font(family, size),
// unless the text holds Han or kana that font lacks (the common set is baked only where names
// are read). Those characters are then asked for at every size, and until grow_fonts has baked
// them the text is drawn by the nearest font that has them, at the size asked for.
ImFont* font_for(std::string_view text, Family family, float size);

}  // namespace trelvo
