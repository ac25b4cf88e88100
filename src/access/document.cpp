#include "access/document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <vector>

namespace trelvo {

namespace {

struct RepeatedKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Frame {
  bool object = false;
  std::string key_in_parent;
  std::set<std::string> keys;
  bool repeats_allowed = false;
};

std::string_view skip_boms(std::string_view t) {
  while (t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
  return t;
}

// The object at top-level `games` -> element -> `routes`.
bool is_game_routes(const std::vector<Frame>& stack) {
  return stack.size() == 4 && stack[3].object && stack[3].key_in_parent == "routes" && stack[2].object &&
         !stack[1].object && stack[1].key_in_parent == "games" && stack[0].object;
}

}  // namespace

Result<Json> json_parse_games_document(std::string_view text) {
  text = skip_boms(text);
  std::vector<Frame> stack;
  std::string last_key;
  auto open = [&](bool object) {
    Frame f;
    f.object = object;
    if (!stack.empty() && stack.back().object) f.key_in_parent = last_key;
    stack.push_back(std::move(f));
    stack.back().repeats_allowed = object && is_game_routes(stack);
  };
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: open(true); break;
      case Json::parse_event_t::array_start: open(false); break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key:
        last_key = parsed.get<std::string>();
        if (!stack.empty() && !stack.back().keys.insert(last_key).second && !stack.back().repeats_allowed)
          throw RepeatedKey("duplicate field `" + last_key + "`");
        break;
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const RepeatedKey& e) {
    return fail(e.what());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

DocumentText read_document_text(const std::filesystem::path& path) {
  DocumentText out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    out.state = errno == ENOENT ? DocumentText::State::Missing : DocumentText::State::Unreadable;
    return out;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      ::close(fd);
      out.state = DocumentText::State::Unreadable;
      out.text.clear();
      return out;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.state = DocumentText::State::Read;
  return out;
}

}  // namespace trelvo
