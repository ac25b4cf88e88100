#pragma once
// Runs the toolkit (GLFW window, OpenGL 3, Dear ImGui) until the window has closed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "ui/app.h"

namespace trelvo {

struct WindowOptions {
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::vector<std::uint8_t> icon;  // square straight RGBA
  int icon_size = 0;
  std::filesystem::path persistence;  // the toolkit's own store
  std::string app_name;               // the X11 class
};

using CreateApp = std::function<Result<std::unique_ptr<App>>()>;

// Makes the running toolkit paint a frame soon; callable from any thread.
void wake_toolkit();

// A toolkit that cannot start is a failure with its error text.
Status run_toolkit(const WindowOptions& options, const CreateApp& create_app);

}  // namespace trelvo
