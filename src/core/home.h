#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trelvo {

// The home folder: settled once per process (environment, migration, creation).
const std::filesystem::path& home_dir();
// A root copy started for a user (pkexec, sudo) settles that user's folder through
// descriptors: never through a link, and only folders the user owns; anything else
// is refused and the copy works in a private folder of root's own instead.
std::filesystem::path resolve_home_dir();
// Moves the old folder's entries into the new one. Neither folder nor any subfolder
// is entered through a link; as root, both must belong to the user it works for.
void migrate_old_home(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// What settling the folder had to refuse, kept until the logger exists (the folder
// is settled before it). Each call hands the notes over once.
std::vector<std::string> take_home_notes();

// The stand-in for the roaming application-data folder: $XDG_DATA_HOME, else the
// .local/share of the user's home; empty when neither is known.
std::filesystem::path app_data_dir();

// The user who started this root process through pkexec or sudo (PKEXEC_UID, SUDO_UID),
// none for any other process. Such an elevated copy keeps that user's folders.
std::optional<unsigned> elevating_uid();

// The folder of the running executable, "." when unknown.
std::filesystem::path exe_dir();

}  // namespace trelvo
