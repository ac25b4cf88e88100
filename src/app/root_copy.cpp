/*
 * Decides whether the command line of a copy started through pkexec has one of a few allowed
 * forms. A static table holds each mode's switches, the kind of value each takes and which must be
 * present. root_copy_refusal walks the arguments once against that table and returns the first
 * reason to refuse, or none. It only reads its arguments, so it can run before anything is opened.
 */
#include "app/root_copy.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace trelvo {

namespace {

enum class Value { None, Folder, Session, Word };

struct Switch {
  std::string_view name;
  Value value;
};

struct RootMode {
  std::string_view flag;
  bool game_first;  // "--study GAME"
  std::vector<Switch> switches;
  std::vector<std::string_view> required;
};

// Built once and never changed, so pointers to its entries and views of its names stay valid after
// the lookups return.
const std::vector<RootMode>& root_modes() {
  static const std::vector<Switch> locked = {
      {"--wait-instance", Value::None}, {"--quiet", Value::None}, {"--home", Value::Folder}, {"--session", Value::Session}};
  static const std::vector<RootMode> modes = {
      {"--worker", false, {{"--pipe", Value::Word}, {"--sid", Value::Word}, {"--home", Value::Folder}}, {"--pipe", "--sid"}},
      {"--e2e", false, locked, {}},
      {"--path-check", false, locked, {}},
      {"--study",
       true,
       {{"--minutes", Value::Word}, {"--quiet", Value::None}, {"--home", Value::Folder}, {"--session", Value::Session}},
       {}},
  };
  return modes;
}

constexpr const char* kNoSuchMode =
    "Started through pkexec, Trelvo runs only its network helper (--worker) and the modes --e2e, --path-check and "
    "--study; run anything else as yourself.";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Pipe names, SIDs, minutes and game ids: letters, digits, "_", "+" and "-", and never a switch.
bool plain_word(std::string_view v) {
  // Refusing a leading "--" keeps a missing value from swallowing the next switch: in "--pipe
  // --sid x", "--sid" is no value for "--pipe".
  return !v.empty() && !v.starts_with("--") &&
         std::all_of(v.begin(), v.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '+' || c == '-'; });
}

// "NAME=value" with a name in capitals; which names and values are taken is the session's
// own check.
bool session_pair(std::string_view v) {
  // "=x" has no name and "x" has no "=", so both fail; "A_1=" passes, since the value is not
  // looked at here.
  const auto eq = v.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  return std::all_of(v.begin(), v.begin() + long(eq),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool fits(Value kind, std::string_view v) {
  switch (kind) {
    case Value::None: return true;
    case Value::Folder: return v.starts_with('/');
    case Value::Session: return session_pair(v);
    case Value::Word: return plain_word(v);
  }
  return false;
}

const RootMode* mode_named(std::string_view flag) {
  for (const RootMode& m : root_modes())
    if (m.flag == flag) return &m;
  return nullptr;
}

const Switch* switch_named(const RootMode& mode, std::string_view name) {
  for (const Switch& s : mode.switches)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

std::optional<std::string> root_copy_refusal(const std::vector<std::string>& args) {
  // pkexec hands on the program's absolute path, so no argument can be a sign-in link.
  if (args.size() < 2 || !args[0].starts_with('/')) return kNoSuchMode;
  const RootMode* mode = mode_named(args[1]);
  if (!mode) return kNoSuchMode;
  std::size_t i = 2;
  // `i` moves past the game only in a mode that wants one, so with "--study abc --minutes 5" the
  // loop begins at "--minutes".
  if (mode->game_first && !(i < args.size() && plain_word(args[i++])))
    return fmt::format("Started through pkexec, Trelvo {} needs a game id of letters, digits, \"_\" and \"-\" first.",
                       mode->flag);
  std::set<std::string_view> seen;
  for (; i < args.size(); ++i) {
    const Switch* s = switch_named(*mode, args[i]);
    // The insert fails for a name already seen, which catches a repeated switch; "--session"
    // bypasses `seen` and may come again.
    if (!s || (s->value != Value::Session && !seen.insert(s->name).second))
      return fmt::format("Started through pkexec, Trelvo {} takes only the switches Trelvo itself sends with it, each once.",
                         mode->flag);
    if (s->value == Value::None) continue;
    // Steps onto the value, so the loop's own ++i then lands on the next switch. A switch at the
    // very end has no value and is refused.
    if (++i == args.size() || !fits(s->value, args[i]))
      return fmt::format("Started through pkexec, Trelvo takes no such value after {}.", s->name);
  }
  // Checked after the loop because the switches may come in any order.
  for (std::string_view r : mode->required)
    if (!seen.contains(r)) return fmt::format("Started through pkexec, Trelvo {} needs {}.", mode->flag, r);
  return std::nullopt;
}

}  // namespace trelvo
