#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trelvo {

// The home folder: settled once per process (environment, migration, creation), as an
// absolute path, and held open for the process's life (see hold_folder).
const std::filesystem::path& home_dir();
// Settles the folder without holding it. A root copy started for a user (pkexec, sudo)
// takes the folder TRELVOHQ_HOME names only when that user alone can change it and no
// link another account owns leads there; without the variable, the user's own folder,
// settled through descriptors. Anything else is refused and the copy works in
// /var/lib/trelvo/<uid> instead.
std::filesystem::path resolve_home_dir();

// For a process that serves whoever runs it, not the user who elevated it: call before
// the folder is settled. As root it then works in root's own folder, and PKEXEC_UID and
// SUDO_UID name no one (elevating_uid gives none).
void keep_own_account_home();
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
