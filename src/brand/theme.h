#pragma once
// Fonts, families, text styles and the visual settings handed to the toolkit.
#include "core/result.h"

struct ImFont;

namespace trelvo {

enum class Family { Proportional, Monospace, Rx500, Rx600, Rx700, Num };
enum class TextStyle { Body, Button, Heading, Small, Monospace };

// Registers the embedded fonts, one baked font per family and size the window uses, on the
// current toolkit context. A font that cannot be read is an error (the toolkit would abort).
Status install_fonts();
// The dark preset with the palette's settings.
void apply_theme();
// Spacing, and the body style as the default font.
void apply_text_styles();

// The baked font of that family closest to the size (installed fonts only).
ImFont* font(Family family, float size);
ImFont* font(TextStyle style);

}  // namespace trelvo
