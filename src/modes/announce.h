#pragma once
// What a mode that runs for a while says on standard output as it starts: what it watches,
// when it ends and where its report goes, so that a quiet terminal is not taken for a hang.
#include <string>
#include <string_view>

namespace trelvo {

void announce_mode(std::string_view text);
// The local time that many minutes from now: "HH:MM", with the date in front when it is
// not today.
std::string local_time_after(double minutes);

}  // namespace trelvo
