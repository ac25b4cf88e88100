/*
 * Loads, saves and creates the pool of key slots. Loading runs from read_pool_text through
 * deserialize_pool to Pool::from_json, and parser messages pass through redacted_json_error before
 * they are logged or returned. A missing file is reported apart from an unreadable or damaged one,
 * so that a caller can tell when creating a pool is allowed. new_key_pool only builds slots in
 * memory; save_key_pool has to be called to keep them.
 */
#include "access/key_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "core/home.h"
#include "core/store.h"
#include "core/wg_conf.h"

namespace trelvo {

namespace {

// Checked against the size from fstat and again while reading.
constexpr std::size_t kMaxPoolBytes = 16 * 1024 * 1024;

// The reader's own messages quote the text around a syntax error, which in this file
// is key material: keep only where the error is.
}  // namespace

std::string redacted_json_error(const std::string& message) {
  static const std::regex position(R"(at line (\d+), column (\d+))");
  std::smatch m;
  if (std::regex_search(message, m, position))
    return fmt::format("not valid JSON at line {}, column {}", m[1].str(), m[2].str());
  if (message.rfind("duplicate field", 0) == 0) return "a key is repeated";
  if (message.find("parse error") != std::string::npos) return "not valid JSON";
  return message;  // field errors of our records name the field, never its value
}

namespace {

// Keeps a missing file distinct from an empty one, whose text still goes to the parser.
struct PoolText {
  bool missing = false;
  std::string text;
};

Result<PoolText> read_pool_text(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; neither gets past the regular-file check below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return PoolText{true, {}};
    return fail(std::strerror(errno), errno);
  }
  struct stat st {};
  // Tests the open descriptor, not the path, so the file checked is the one that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxPoolBytes) {
    ::close(fd);
    return fail("not a regular file of a sensible size");
  }
  PoolText out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return fail(std::strerror(err), err);
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    // The file may grow after fstat; this stops the buffer at most one 8192-byte read beyond the
    // limit.
    if (out.text.size() > kMaxPoolBytes) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

Json Slot::to_json() const {
  Json j = Json::object();
  j["index"] = index;
  j["private"] = private_key;
  j["public"] = public_key;
  j["user"] = user;
  j["note"] = note;
  j["issued"] = issued;
  j["revoked"] = revoked;
  return j;
}

// A slot needs its index and both keys; the other fields may be absent.
Result<Slot> Slot::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"index", "private", "public", "user", "note", "issued", "revoked"});
  if (!rec) return fail(rec.error());
  Slot s;
  TRELVO_TRY(rec->required("index", s.index));
  TRELVO_TRY(rec->required("private", s.private_key));
  TRELVO_TRY(rec->required("public", s.public_key));
  TRELVO_TRY(rec->optional("user", s.user));
  TRELVO_TRY(rec->optional("note", s.note));
  TRELVO_TRY(rec->optional("issued", s.issued));
  TRELVO_TRY(rec->optional("revoked", s.revoked));
  return s;
}

Json Pool::to_json() const {
  Json j = Json::object();
  Json list = Json::array();
  for (const Slot& s : slots) list.push_back(s.to_json());
  j["slots"] = std::move(list);
  j["network_url"] = network_url;
  j["user_update_url"] = user_update_url;
  j["discord_url"] = discord_url;
  return j;
}

Result<Pool> Pool::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"slots", "network_url", "user_update_url", "discord_url"});
  if (!rec) return fail(rec.error());
  Pool p;
  TRELVO_TRY(rec->required("slots", p.slots));
  TRELVO_TRY(rec->optional("network_url", p.network_url));
  TRELVO_TRY(rec->optional("user_update_url", p.user_update_url));
  TRELVO_TRY(rec->optional("discord_url", p.discord_url));
  return p;
}

std::string serialize_pool(const Pool& pool) { return json_pretty(pool.to_json()); }

// Record errors are redacted as well as syntax errors, because callers log and show whatever comes
// back.
Result<Pool> deserialize_pool(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return fail(redacted_json_error(doc.error().message));
  auto pool = Pool::from_json(*doc);
  if (!pool) return fail(redacted_json_error(pool.error().message));
  return pool;
}

std::filesystem::path key_pool_path() { return home_dir() / "admin-pool.json"; }

Result<std::optional<Pool>> store_load_pool(const std::filesystem::path& path) {
  auto text = read_pool_text(path);
  if (!text) return fail(fmt::format("The key pool {} cannot be read ({}).", path.string(), text.error().message));
  // The sole path to an empty optional; every other failure is an error, so existing keys are not
  // mistaken for no pool.
  if (text->missing) return std::optional<Pool>{};
  auto pool = deserialize_pool(text->text);
  if (!pool) {
    store_log_parse_error(path, pool.error().message);
    return fail(fmt::format("The key pool {} is damaged ({}); it was left as it is.", path.string(),
                            pool.error().message));
  }
  return std::optional<Pool>{std::move(*pool)};
}

Status store_save_pool(const std::filesystem::path& path, const Pool& pool) {
  return write_file_atomic(path, serialize_pool(pool));
}

Result<std::optional<Pool>> load_key_pool() { return store_load_pool(key_pool_path()); }

Status save_key_pool(const Pool& pool) { return store_save_pool(key_pool_path(), pool); }

void fill_key_slots(std::vector<Slot>& slots, std::uint16_t first, std::uint16_t last,
                    const std::optional<std::string>& admin_private) {
  // The counter is wider than the index: with last at 65535 a 16-bit one would wrap to 0 and never
  // end. If first is above last, nothing is appended.
  for (std::uint32_t i = first; i <= last; ++i) {
    Slot s;
    s.index = static_cast<std::uint16_t>(i);
    if (i == 0 && admin_private) {
      s.private_key = *admin_private;
      s.public_key = wg_public_from_private(*admin_private).value_or("");
    } else {
      std::tie(s.private_key, s.public_key) = generate_wg_keypair();
    }
    // Slot 0 carries the admin name whether its key was passed in or generated.
    if (i == 0) s.user = kAdminUser;
    slots.push_back(std::move(s));
  }
}

Pool new_key_pool(const std::vector<RelayProfile>& profiles) {
  std::optional<std::string> admin;
  for (const RelayProfile& p : profiles) {
    auto conf = parse_wg_conf(p.conf);
    // A profile that does not parse is passed over, so one bad text does not stop the search.
    if (!conf) continue;
    // This is slot 0's own address, index 0 + 2, so the admin's existing key keeps its place in
    // the pool.
    if (conf->address == Ipv4Bytes{10, 66, 0, 2}) {
      admin = wg_key_base64(conf->private_key);
      break;
    }
  }
  Pool pool;
  pool.slots.reserve(kPoolSize);
  fill_key_slots(pool.slots, 0, kPoolSize - 1, admin);
  return pool;
}

std::optional<std::string> slot_address(std::uint16_t index) {
  if (index > kMaxSlotIndex) return std::nullopt;
  return fmt::format("10.66.0.{}", index + 2);
}

}  // namespace trelvo
