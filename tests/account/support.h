#pragma once
// Shared by the account tests: a private home folder, the real file logger, one
// stand-in service per test program, and a settable wall clock.
#include <cstdint>
#include <string>

#include "fake_service.h"

namespace trelvo::testing {

// Started on first use, stopped when the program ends.
FakeService& service();

// The log file's text so far.
std::string log_text();

// Fixes unix_now() at `now` until reset_clock().
void fix_clock(std::uint64_t now);
void reset_clock();

// Removes the account documents from the home folder.
void clear_home();

}  // namespace trelvo::testing
