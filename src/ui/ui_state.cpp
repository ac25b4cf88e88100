/*
 * Filters a saved window layout so that only lines it understands reach the caller. Loading reads
 * the file as text and passes it to the checker, which walks it line by line. A header line sets
 * the current section, and that section decides which parser gets the lines below it. Accepted
 * lines are rebuilt from the parsed values instead of being copied, so numbers come out in range
 * and in one fixed form. Saving writes its text as given; the checks apply on loading.
 */
#include "ui/ui_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/store.h"

namespace trelvo {

namespace {

constexpr std::size_t kMaxName = 256;
constexpr long kMaxColumns = 64;  // the toolkit's own limit for a table

// Refuses a number outside lo..hi instead of clamping it. The copy gives strtol the terminating
// zero that a string_view lacks, and the end check turns down trailing text such as "12px".
std::optional<long> whole(std::string_view text, long lo, long hi, int base = 10) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<double> real(std::string_view text, double lo, double hi) {
  if (text.empty() || text.size() > 24) return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (*end != '\0' || !(v >= lo && v <= hi)) return std::nullopt;
  return v;
}

// "a,b" as two whole numbers in range.
std::optional<std::pair<long, long>> pair_of(std::string_view text, long lo, long hi) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto a = whole(text.substr(0, comma), lo, hi), b = whole(text.substr(comma + 1), lo, hi);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// A ']' would close the header early when the name is written back. The bytes are read as unsigned
// so that UTF-8 names, with values from 0x80 up, pass.
bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == ']') return false;
  return true;
}

// The returned views point into the caller's line, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A value that fails its check drops the whole line: "Size=-5,100" gives an empty string, which
// adds nothing to the output.
std::string window_line(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
  if (key == "Pos")
    if (auto p = pair_of(value, -32768, 32767)) return fmt::format("Pos={},{}\n", p->first, p->second);
  if (key == "Size")
    if (auto p = pair_of(value, 0, 32767)) return fmt::format("Size={},{}\n", p->first, p->second);
  if (key == "Collapsed")
    if (auto v = whole(value, 0, 1)) return fmt::format("Collapsed={}\n", *v);
  return {};
}

// "Column N" followed by known KEY=value words: a column the table has, an order and a sort
// position inside the table, an existing sort direction.
std::string column_line(std::string_view line, long columns) {
  const auto w = words(line);
  if (w.size() < 2 || w[0] != "Column") return {};
  const auto n = whole(w[1], 0, columns - 1);
  if (!n) return {};
  std::string out = fmt::format("Column {:<2}", *n);
  // A word without '=' refuses the whole column, while an unknown key or a bad value loses just
  // that word. With 3 columns, "Column 1 Width=80 Order=3" keeps the width and drops the order, as
  // 2 is the highest position.
  for (std::size_t i = 2; i < w.size(); ++i) {
    const auto eq = w[i].find('=');
    if (eq == std::string_view::npos) return {};
    const std::string_view key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
    if (key == "UserID" && value.size() > 2 && value.substr(0, 2) == "0x") {
      if (auto v = whole(value.substr(2), 0, 0xffffffffL, 16)) out += fmt::format(" UserID=0x{:08X}", *v);
    } else if (key == "Width") {
      if (auto v = whole(value, 0, 100000)) out += fmt::format(" Width={}", *v);
    } else if (key == "Weight") {
      if (auto v = real(value, 0, 1000)) out += fmt::format(" Weight={:.4f}", *v);
    } else if (key == "Visible") {
      if (auto v = whole(value, 0, 1)) out += fmt::format(" Visible={}", *v);
    } else if (key == "Order") {
      if (auto v = whole(value, 0, columns - 1)) out += fmt::format(" Order={}", *v);
    } else if (key == "Sort" && value.size() >= 2 && (value.back() == '^' || value.back() == 'v')) {
      if (auto v = whole(value.substr(0, value.size() - 1), 0, columns - 1))
        out += fmt::format(" Sort={}{}", *v, value.back());
    }
  }
  return out + "\n";
}

std::string table_line(std::string_view line, long columns) {
  if (line.substr(0, 9) == "RefScale=")
    if (auto v = real(line.substr(9), 0.01, 100)) return fmt::format("RefScale={:.3f}\n", *v);
  return column_line(line, columns);
}

// What the latest header allows below it. In None, lines are dropped; columns is set for a Table
// alone, from 1 to kMaxColumns.
struct Section {
  enum class Kind { None, Window, Table } kind = Kind::None;
  long columns = 0;
};

// "[Window][name]" or "[Table][0xID,N]"; the header as it is handed on, empty when refused.
std::string header(std::string_view line, Section& section) {
  // Reset before any check, so lines under a refused header are dropped and don't land in the
  // section before it.
  section = {};
  if (line.size() < 4 || line.front() != '[' || line.back() != ']') return {};
  const auto mid = line.find("][");
  if (mid == std::string_view::npos) return {};
  // The 3 takes off "][" and the final ']': "[Window][Main]" has 14 characters and mid 7, which
  // leaves 4 for "Main".
  const std::string_view type = line.substr(1, mid - 1), name = line.substr(mid + 2, line.size() - mid - 3);
  if (name.empty() || name.size() > kMaxName || !printable(name)) return {};
  if (type == "Window") {
    section.kind = Section::Kind::Window;
    return fmt::format("[Window][{}]\n", name);
  }
  if (type == "Table" && name.substr(0, 2) == "0x") {
    const auto comma = name.find(',');
    if (comma == std::string_view::npos) return {};
    auto id = whole(name.substr(2, comma - 2), 0, 0xffffffffL, 16);
    auto columns = whole(name.substr(comma + 1), 1, kMaxColumns);
    if (!id || !columns) return {};
    section.kind = Section::Kind::Table;
    section.columns = *columns;
    // The id is padded to eight hex digits: "0x1A2B,3" becomes "0x00001A2B,3".
    return fmt::format("[Table][0x{:08X},{}]\n", *id, *columns);
  }
  return {};
}

}  // namespace

std::string checked_ui_state(std::string_view text) {
  std::string out;
  Section section;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a newline; start then moves past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == '[') {
      const std::string h = header(line, section);
      // A blank line separates sections, with none before the first.
      if (!h.empty()) out += (out.empty() ? "" : "\n") + h;
      continue;
    }
    if (section.kind == Section::Kind::Window) out += window_line(line);
    if (section.kind == Section::Kind::Table) out += table_line(line, section.columns);
  }
  return out;
}

std::string load_ui_state(const std::filesystem::path& path) {
  struct stat st {};
  // If the stat fails, for instance because no file exists yet, the read below decides the result.
  if (stat_entry(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    log_warn("Trelvo::ui", "not reading {}: it is a symbolic link", path.string());
    return {};
  }
  auto doc = read_document_text(path, kUiStateMaxBytes);
  // Anything but a full read yields an empty layout.
  if (doc.state != DocumentText::State::Read) return {};
  return checked_ui_state(doc.text);
}

void save_ui_state(const std::filesystem::path& path, std::string_view text) {
  // A failed save is logged and not reported to the caller.
  if (auto r = write_file_atomic(path, text); !r) log_warn("Trelvo::ui", "saving the window's layout: {}", r.error().message);
}

}  // namespace trelvo
