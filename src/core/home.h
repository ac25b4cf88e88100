#pragma once
#include <filesystem>
#include <optional>

namespace trelvo {

// The home folder: settled once per process (environment, migration, creation).
const std::filesystem::path& home_dir();
std::filesystem::path resolve_home_dir();
void migrate_old_home(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// The stand-in for the roaming application-data folder: $XDG_DATA_HOME, else the
// .local/share of the user's home; empty when neither is known.
std::filesystem::path app_data_dir();

// The user who started this root process through pkexec or sudo (PKEXEC_UID, SUDO_UID),
// none for any other process. Such an elevated copy keeps that user's folders.
std::optional<unsigned> elevating_uid();

// The folder of the running executable, "." when unknown.
std::filesystem::path exe_dir();

}  // namespace trelvo
