#pragma once
// The window's own store, ui-state.ini: read and written through our file functions (never
// through a link, with a size cap), and only what the toolkit's ini reader can take safely is
// handed to it.
#include <filesystem>
#include <string>
#include <string_view>

namespace trelvo {

inline constexpr std::size_t kUiStateMaxBytes = 64 * 1024;

// The known sections ([Window][name], [Table][0xID,columns]) with their known lines, values
// in range and each line written anew; anything else is dropped.
std::string checked_ui_state(std::string_view text);

// The checked content of the file, empty when there is none or it is refused.
std::string load_ui_state(const std::filesystem::path& path);
void save_ui_state(const std::filesystem::path& path, std::string_view text);

}  // namespace trelvo
