#pragma once
// Self-update: a JSON manifest at the user's update address names a newer build, its
// download address and SHA-256. The check and the download are job bodies that post one
// message each; installing and relaunching run on the window thread.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/messages.h"
#include "core/https.h"
#include "core/result.h"

namespace trelvo {

inline constexpr const char* kRunningVersion = "0.1.0";
inline constexpr const char* kUpdaterUserAgent = "TrelvoHQ-updater";
// The running executable's set-aside copy beside it, put back when the new build cannot start.
inline constexpr const char* kSetAsideName = "trelvo.old";
// A download of this many bytes or more is refused.
inline constexpr std::uint64_t kDownloadLimit = 209'715'200;

// Trimmed, leading 'v's dropped, split at '.'; each piece an unsigned 64-bit number
// (leading '+' allowed), anything else 0; missing pieces count as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Missing required key, duplicate key or wrong type: the reader's error text.
Result<Manifest> deserialize_manifest(std::string_view body);
// Exactly 64 ASCII hexadecimal digits, either case.
bool valid_sha256_text(std::string_view text);
// "trelvo-" and the version with everything but ASCII letters, digits and '.' removed.
std::string download_file_name(std::string_view version);

// The GET of an update address: https only (refused before any network access), the
// updater's user agent, 60 s for the whole request; a status of 400 or more is a failure.
Result<HttpResponse> update_get(const std::string& url);
// The same with the body streamed to `sink`; a failure once the body has begun (the
// sink's own included) is "download: {}".
Result<HttpStreamed> update_get(const std::string& url, const HttpBodySink& sink);

// Job bodies: each posts one message on `tx` and ends (silently when the window is gone).
void check_for_update(JobSender tx, std::string update_url);
void download_update(JobSender tx, Manifest manifest);

// The body of download_update: the path of the verified download, kept open by this
// process until it is installed. A version not above the running one is refused, signed or not.
Result<std::string> download_verified(const Manifest& manifest);

// Removes the folders of downloads still running; the window calls it as it closes, as no
// one will install them.
void remove_unfinished_downloads();

// Installs a download that download_update verified in this process over the running
// executable; the running one is kept as "trelvo.old" beside it.
Status install_update(const std::string& download);
// The same over a given executable path (tests use a copy of a small program).
Status install_update_at(const std::string& download, const std::filesystem::path& exe);

// Starts the program again with "--wait-instance" once this process has let go of the
// single-instance lock (or has ended). When the new build cannot be started, or ends within
// the watch time without having taken the lock, "trelvo.old" is put back and started instead, and
// the reason is noted for it. Failures are logged only.
void relaunch_after_update();
// The same for a given executable, lock file and note; the failure to start the waiting helper.
Status relaunch_when_released(const std::filesystem::path& exe, const std::filesystem::path& lock_file,
                              const std::filesystem::path& failure_note);

// "update-failed.txt" in the home folder: written when an update was undone.
std::filesystem::path update_failure_note();
// At window start: the sentence for the user when the last update was undone (the note's
// reason goes to the log, and the note is removed); none otherwise.
std::optional<std::string> take_update_failure();
std::optional<std::string> take_update_failure_at(const std::filesystem::path& note);

// Deletes "trelvo.rolledback" beside the running executable (any failure ignored).
void remove_rolled_back_exe();
void remove_rolled_back_exe_in(const std::filesystem::path& folder);

}  // namespace trelvo
