#pragma once
// Small file helpers shared by the logger, the store and the home folder.
#include <filesystem>
#include <string_view>

namespace trelvo {

// Opens a regular file in the user's folder: never follows a final symbolic link,
// refuses anything but a regular file (a planted FIFO would block), creates it 0600,
// and, when running as root, gives a file it created to the folder's owner.
// Returns the descriptor or -1 (errno set).
int open_user_file(const std::filesystem::path& path, int flags);

// When running as root: hands the file to the owner of the folder that holds `path`,
// so the user's own processes can still read what a root process created.
void give_to_folder_owner(int fd, const std::filesystem::path& path);

// Creates a folder and its missing parents with mode 0700 (created folders are
// handed to their parent's owner when running as root).
bool make_private_dirs(const std::filesystem::path& dir);

bool write_all(int fd, std::string_view bytes);

}  // namespace trelvo
