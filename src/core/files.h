#pragma once
// Small file helpers shared by the logger and the store.
#include <filesystem>
#include <string_view>

namespace trelvo {

// Opens a file in the user's folder: never follows a final symbolic link, creates
// it 0600, and, when running as root, gives a created file to the folder's owner.
// Returns the descriptor or -1 (errno set).
int open_user_file(const std::filesystem::path& path, int flags);

// Creates a folder and its missing parents with mode 0700.
bool make_private_dirs(const std::filesystem::path& dir);

bool write_all(int fd, std::string_view bytes);

}  // namespace trelvo
