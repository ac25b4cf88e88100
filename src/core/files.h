#pragma once
// Small file helpers shared by the logger, the store and the home folder.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

struct stat;

namespace trelvo {

// The home folder, opened once and held for the process's life: every file directly in it
// is opened, created, renamed and removed relative to this descriptor, never by path again.
// A negative fd holds a folder that could not be opened: nothing in it opens. Only the first
// call counts.
void hold_folder(const std::filesystem::path& dir, int fd);

// Where a file lives for the *at system calls: the held folder's descriptor and the bare
// name for a file directly in it, else AT_FDCWD and the whole path. `owner_uid` is who gets
// a file created there when running as root (-1: nobody else): the held folder's owner, or
// for any other folder the owner of the folder that holds it.
struct FolderEntry {
  int dir;
  std::string name;
  long owner_uid = -1;
  long owner_gid = -1;
};
FolderEntry folder_entry(const std::filesystem::path& path);

// lstat and rename through folder_entry (a rename stays inside the held folder).
int stat_entry(const std::filesystem::path& path, struct stat* st);
int rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens a regular file in the user's folder: never follows a final symbolic link,
// refuses anything but a regular file (a planted FIFO would block), creates it 0600,
// and, when running as root, gives a file it created to the folder's owner.
// Returns the descriptor or -1 (errno set).
int open_user_file(const std::filesystem::path& path, int flags);

// When running as root: hands the file to the owner of the folder that holds `path`,
// so the user's own processes can still read what a root process created.
void give_to_folder_owner(int fd, const std::filesystem::path& path);

// Creates a folder and its missing parents with mode 0700 (created folders are
// handed to their parent's owner when running as root). The held folder is there.
bool make_private_dirs(const std::filesystem::path& dir);

bool write_all(int fd, std::string_view bytes);

// Far above any document's size; a larger file is refused rather than read into memory.
inline constexpr std::size_t kDocumentMaxBytes = 16 * 1024 * 1024;

struct DocumentText {
  enum class State { Missing, Unreadable, Read } state = State::Missing;
  std::string text;
  int error = 0;  // errno when unreadable
};

// The whole of a document, or why there is none. Never waits on a FIFO or a device:
// only a regular file of at most `cap` bytes is read, and as root never through a
// final symbolic link. A refusal other than a missing file is logged.
DocumentText read_document_text(const std::filesystem::path& path, std::size_t cap = kDocumentMaxBytes);

}  // namespace trelvo
