#pragma once
#include <filesystem>

namespace trelvo {

// The home folder: settled once per process (environment, migration, creation).
const std::filesystem::path& home_dir();
std::filesystem::path resolve_home_dir();
void migrate_old_home(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// The folder of the running executable, "." when unknown.
std::filesystem::path exe_dir();

}  // namespace trelvo
