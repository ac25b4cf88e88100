/*
 * Turns a sign-in link into a session in two steps, with a file in between. handle_sign_in_link
 * parses the link and saves pending-login.json without asking the service; later
 * take_pending_document reads and removes that file, and login_from_pending asks the service whose
 * token it is. link-asked.json notes the address a mail went to and when, which lets a job tell an
 * expected link from an unexpected one. The rest registers the desktop entry through which the
 * system opens trelvohq links with this program.
 */
#include "account/link.h"

#include <cstdlib>

#include "account/service.h"
#include "account/session.h"
#include "core/utf8.h"
#include "core/files.h"
#include "core/home.h"
#include "core/log.h"
#include "core/store.h"
#include "platform/spawn.h"
#include "platform/sys.h"

namespace fs = std::filesystem;

namespace trelvo {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional "+", then decimal digits only, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because v * 10 + d fits exactly when v <= (UINT64_MAX - d) / 10.
    // For 18446744073709551615 the last step has v = 1844674407370955161 and d = 5, and the limit
    // is that same number, so it passes; with a last digit of 6 the limit is one lower and the
    // text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An Exec argument, quoted only when it holds a character the desktop entry format reserves:
// some launchers take the first word with its quotes on. Then the entry's own string escapes.
std::string exec_quote(const std::string& arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string q = quote ? "\"" : "";
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) q += '\\';
    q += c;
  }
  if (quote) q += '"';
  // This second pass must follow the quoting, since it also doubles the backslashes just added.
  // The path /opt/a$b first becomes "/opt/a\$b" and then "/opt/a\\$b". A % is doubled so that it
  // is not read as a field code such as %u.
  std::string out;
  for (char c : q) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

fs::path data_home() {
  // Only an absolute path counts; a relative or empty XDG_DATA_HOME falls back to HOME. An empty
  // result means there is no place for the file, and callers have to test for it. config_home
  // follows the same rule.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h) / ".local" / "share";
  return {};
}

fs::path config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h) / ".config";
  return {};
}

// mimeapps.list already names our entry as the default handler of the scheme.
bool scheme_default_is_ours() {
  const fs::path base = config_home();
  if (base.empty()) return false;
  const DocumentText doc = read_document_text(base / "mimeapps.list");
  bool in_defaults = false;
  std::size_t start = 0;
  while (start < doc.text.size()) {
    std::size_t end = doc.text.find('\n', start);
    if (end == std::string::npos) end = doc.text.size();
    std::string_view line(doc.text.data() + start, end - start);
    start = end + 1;
    // Each line that starts with '[' sets the flag anew, so the same entry under another group
    // does not count. The match is exact: spaces or a second handler in the list give false, and
    // xdg-mime is then run.
    if (line.starts_with('[')) in_defaults = line == "[Default Applications]";
    else if (in_defaults && (line == "x-scheme-handler/trelvohq=trelvohq.desktop" ||
                             line == "x-scheme-handler/trelvohq=trelvohq.desktop;"))
      return true;
  }
  return false;
}

Json pending_document(const std::map<std::string, std::string>& p) {
  Json doc = Json::object();
  // A token takes precedence over an error in the same link. A missing refresh token is stored as
  // an empty string, and a missing or malformed expires_in counts as 3600 seconds.
  if (auto at = p.find("access_token"); at != p.end()) {
    doc["access_token"] = at->second;
    auto rt = p.find("refresh_token");
    doc["refresh_token"] = rt == p.end() ? std::string() : rt->second;
    std::uint64_t expires_in = 3600;
    if (auto e = p.find("expires_in"); e != p.end())
      if (auto n = parse_unsigned(e->second)) expires_in = *n;
    doc["expires_in"] = expires_in;
    return doc;
  }
  auto d = p.find("error_description");
  std::string text = kLinkDidNotWork;
  if (d != p.end()) {
    // The description comes from outside, so it only selects one of two fixed sentences and is not
    // shown itself. Lowering it first lets "Token has EXPIRED" match. Without a description the
    // text stays kLinkDidNotWork.
    const std::string lowered = ascii_lower(d->second);
    if (lowered.find("expired") != std::string::npos || lowered.find("invalid") != std::string::npos)
      text = "This confirmation link has expired or was already used. Sign in with your email and password.";
    else
      text = kSignInLinkFailed;
  }
  doc["error"] = text;
  return doc;
}

// At most `max` characters of a text from outside, with control characters (and the
// backslash that introduces the escapes) written as escapes, so it cannot forge log lines.
std::string log_excerpt(std::string_view text, std::size_t max) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  std::size_t chars = 0;
  // chars counts characters while i moves by the byte length that the lead byte gives, so a
  // multi-byte character is not cut in half at the limit. This relies on utf8_lossy having made
  // the text valid.
  for (std::size_t i = 0; i < valid.size() && chars < max; ++chars) {
    const auto b = static_cast<unsigned char>(valid[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    const unsigned c1 = b == 0xc2 && i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
    if (b < 0x20 || b == 0x7f || (c1 >= 0x80 && c1 <= 0x9f))
      out += fmt::format("\\u{{{:x}}}", b == 0xc2 ? c1 : b);
    else if (b == '\\')
      out += "\\\\";
    else
      out.append(valid, i, len);
    i += len;
  }
  return out;
}

}  // namespace

// Empty when neither XDG_DATA_HOME nor HOME holds an absolute path; register_url_protocol then
// does nothing.
fs::path url_handler_desktop_file() {
  const fs::path base = data_home();
  return base.empty() ? fs::path() : base / "applications" / "trelvohq.desktop";
}

std::string url_handler_desktop_entry(const fs::path& exe) {
  // The launcher puts the opened link in place of %u. It is added after exec_quote has run on the
  // path, which would otherwise turn it into %%u.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=TrelvoHQ\n"
         "Exec=" + exec_quote(exe.string()) + " %u\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "MimeType=x-scheme-handler/trelvohq;\n";
}

void register_url_protocol(const fs::path& exe, const CommandRunner& run) {
  const fs::path file = url_handler_desktop_file();
  const std::string path = exe.string();
  // A path the entry cannot carry is not registered rather than registered wrongly.
  if (file.empty() || path.empty() || path.find_first_of("\n\r=") != std::string::npos || utf8_lossy(path) != path)
    return;
  // Written only on a change, so that a start leaves the desktop's files as they were.
  const std::string entry = url_handler_desktop_entry(exe);
  if (read_document_text(file).text != entry) {
    if (auto r = write_file_atomic(file, entry); !r) {
      log_debug("Trelvo::account", "registering the sign-in link: {}", r.error().message);
      return;
    }
  }
  // Reached only when the entry file already matches or has just been written, because the default
  // handler is set by that file's name.
  if (!scheme_default_is_ours()) run({"xdg-mime", "default", "trelvohq.desktop", "x-scheme-handler/trelvohq"});
}

void register_url_protocol() {
  // The user's desktop files belong to the user's own starts, never to a root process's.
  if (is_elevated()) return;
  auto exe = own_executable();
  if (!exe) return;
  register_url_protocol(*exe, [](const std::vector<std::string>& argv) {
    // The time limit keeps a hanging xdg-mime from blocking the caller for good; a failure leaves
    // a debug line and nothing more.
    auto r = run_process(argv, std::chrono::seconds(10));
    if (!r) log_debug("Trelvo::account", "{}: {}", argv.front(), r.error().message);
  });
}

std::string decode_link_value(std::string_view v) {
  std::string bytes;
  bytes.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '+') {
      // In form encoding a '+' stands for a space; a literal plus has to arrive as %2B, which the
      // next branch decodes.
      bytes += ' ';
    } else if (c == '%' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 && hex_digit(v[i + 2]) >= 0) {
      // Both hex digits must be there: %41 becomes A, while %4 at the end or %zz is kept as
      // written. Bytes are gathered first and checked as UTF-8 at the end, because one character
      // can span several escapes, as in %C3%A9.
      bytes += static_cast<char>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

std::map<std::string, std::string> sign_in_link_params(std::string_view link) {
  std::string text;
  // Parameters may stand in the query, in the fragment or in both. With a query, each '#' after
  // the '?' becomes '&', so ?a=1#b=2 gives both a and b; otherwise the text after the first '#' is
  // taken.
  const auto q = link.find('?');
  if (q != std::string_view::npos && q + 1 < link.size()) {
    text = std::string(link.substr(q + 1));
    for (char& c : text)
      if (c == '#') c = '&';
  } else if (const auto h = link.find('#'); h != std::string_view::npos) {
    text = std::string(link.substr(h + 1));
  }
  std::map<std::string, std::string> params;
  std::size_t start = 0;
  // A piece without '=' adds nothing, and a name that occurs twice keeps its last value. Names are
  // compared as they stand, since only values are decoded.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece(text.data() + start, end - start);
    if (const auto eq = piece.find('='); eq != std::string_view::npos)
      params[std::string(piece.substr(0, eq))] = decode_link_value(piece.substr(eq + 1));
    start = end + 1;
  }
  return params;
}

fs::path pending_login_path() { return home_dir() / "pending-login.json"; }

void handle_sign_in_link(std::string_view link) {
  const auto params = sign_in_link_params(link);
  if (auto d = params.find("error_description"); d != params.end() && !params.contains("access_token"))
    log_info("Trelvo::account", "sign-in link error: {}", log_excerpt(d->second, 200));
  // Saved even when the link held nothing usable: pending_document then stores an error sentence,
  // so the reader of the file has something to show.
  if (auto r = store_save_value(pending_login_path(), pending_document(params)); !r)
    log_warn("Trelvo::account", "saving the sign-in link: {}", r.error().message);
}

bool pending_login_exists() {
  std::error_code ec;
  return fs::exists(pending_login_path(), ec);
}

void set_aside_pending_login() {
  std::error_code ec;
  // remove returns true only if a file was deleted, so nothing is logged when no link was waiting.
  if (fs::remove(pending_login_path(), ec))
    log_info("Trelvo::account", "a sign-in link was set aside because an account is signed in");
}

namespace {

// A hand-over file that cannot be used is moved aside: left in place it would be
// found again at every look, for ever.
void keep_pending_aside(const fs::path& path, std::string_view why) {
  if (auto aside = store_move_aside(path))
    log_warn("Trelvo::account", "{} is unusable ({}); kept it as {}", path.string(), why, aside->string());
  else
    log_warn("Trelvo::account", "{} is unusable ({}) and could not be kept aside ({})", path.string(), why,
             aside.error().message);
}

std::optional<Json> read_pending_login(const fs::path& path) {
  auto file = read_document_text(path);
  // A missing file is the usual case and stays silent; the failures below move the file aside.
  if (file.state == DocumentText::State::Missing) return std::nullopt;
  if (file.state == DocumentText::State::Unreadable) {
    keep_pending_aside(path, fmt::format("not readable: system error {}", file.error));
    return std::nullopt;
  }
  auto doc = json_parse(file.text);
  if (!doc) {
    store_log_parse_error(path, doc.error().message);
    keep_pending_aside(path, "does not parse");
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace

std::optional<Json> take_pending_document() {
  const fs::path path = pending_login_path();
  auto doc = read_pending_login(path);
  if (!doc) return std::nullopt;
  std::error_code ec;
  // Removed before the caller uses the document, so the next look does not find the same link
  // again, even if the sign-in then fails.
  fs::remove(path, ec);
  return doc;
}

std::optional<Result<Auth>> take_pending_login() {
  auto doc = take_pending_document();
  if (!doc) return std::nullopt;
  return login_from_pending(*doc);
}

fs::path link_asked_path() { return home_dir() / "link-asked.json"; }

void mark_link_asked(std::string_view email) {
  const Json mark{{"sent_at", unix_now()}, {"email", std::string(trim_unicode(email))}};
  if (auto r = store_save_value(link_asked_path(), mark); !r)
    log_warn("Trelvo::account", "noting the mail sent: {}", r.error().message);
}

std::optional<std::string> link_asked_address() {
  auto file = read_document_text(link_asked_path(), 1024);
  if (file.state != DocumentText::State::Read) return std::nullopt;
  auto doc = json_parse(file.text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto at = doc->find("sent_at");
  auto email = doc->find("email");
  if (at == doc->end() || !at->is_number_integer() || email == doc->end() || !email->is_string()) return std::nullopt;
  // Signed arithmetic gives a negative age when the clock was set back, where unsigned would give
  // a huge one. Ages from -60 to 3600 seconds pass; a note from 61 seconds ahead or 3601 seconds
  // ago counts as none.
  const std::int64_t age = static_cast<std::int64_t>(unix_now()) - at->get<std::int64_t>();
  if (age < -60 || age > 3600) return std::nullopt;
  return email->get<std::string>();
}

void clear_link_asked() {
  std::error_code ec;
  fs::remove(link_asked_path(), ec);
}

bool same_address(std::string_view a, std::string_view b) {
  // Spaces around the address and the case of ASCII letters do not matter. A blank first address
  // matches nothing, not even another blank one.
  return !trim_unicode(a).empty() && ascii_lower(trim_unicode(a)) == ascii_lower(trim_unicode(b));
}

std::optional<Result<Auth>> login_from_pending(const Json& doc_in) {
  const Json* doc = &doc_in;
  if (!doc->is_object()) return std::nullopt;
  // A stored error comes before a token. The outcomes differ for the caller: nullopt means the
  // document holds neither, while a failed Result carries a sentence to show.
  if (auto e = doc->find("error"); e != doc->end() && e->is_string())
    return Result<Auth>(fail(e->get<std::string>()));
  auto at = doc->find("access_token");
  if (at == doc->end() || !at->is_string()) return std::nullopt;
  Auth a;
  a.access_token = at->get<std::string>();
  if (auto rt = doc->find("refresh_token"); rt != doc->end() && rt->is_string()) a.refresh_token = rt->get<std::string>();
  std::uint64_t expires_in = 3600;
  if (auto e = doc->find("expires_in"); e != doc->end() && e->is_number_unsigned()) expires_in = e->get<std::uint64_t>();
  // The address is taken from the service's reply to this token, not from the document. A reply
  // without one leaves email empty, and finish_link_sign_in_job drops such a sign-in.
  auto user = api_get("/auth/v1/user", a.access_token);
  if (!user) return Result<Auth>(fail(user.error()));
  if (user->is_object())
    if (auto m = user->find("email"); m != user->end() && m->is_string()) a.email = m->get<std::string>();
  a.expires_at = session_expiry(expires_in);
  return Result<Auth>(std::move(a));
}

}  // namespace trelvo
