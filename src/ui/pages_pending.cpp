// The pages until their own files join this build: the page title and a note.
#include <fmt/format.h>

#include "ui/pages.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace trelvo {
namespace {

void pending_page(App& app, const char* title) {
  label(title, Family::Rx600, 22, TEXT);
  if (app.session) label(fmt::format("Signed in as {}", app.session->email), Family::Proportional, 14, TEXT_SOFT);
  label("This page is not part of this build yet.", Family::Proportional, 13, TEXT_MUTED);
}

}  // namespace

void draw_home_page(App& app) { pending_page(app, "Home"); }

}  // namespace trelvo
