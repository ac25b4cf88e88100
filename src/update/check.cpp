// Version order, the manifest, the GET of an update address and the check job.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "account/jobs.h"
#include "account/service.h"
#include "core/json.h"
#include "core/log.h"
#include "update/update.h"

namespace trelvo {

namespace {

constexpr const char* kTarget = "Trelvo::update";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A piece that is not wholly a number counts as 0, such as an empty one, "3-beta" or a value too
// large for 64 bits. One leading plus is dropped by hand because from_chars does not accept it.
std::uint64_t version_piece(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

// "v1.10.2" gives 1, 10, 2. There is at least one piece, as an empty version gives a single 0.
std::vector<std::uint64_t> version_pieces(std::string_view v) {
  v = trim(v);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::uint64_t> out;
  for (;;) {
    auto dot = v.find('.');
    out.push_back(version_piece(v.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

HttpRequest update_request(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.user_agent = kUpdaterUserAgent;
  r.timeout = std::chrono::seconds(60);
  r.ca_file = service_config().ca_file;  // empty: the system's roots
  return r;
}

// The comparison is exact, so an address written with HTTPS in capitals is refused too.
Status https_only(const std::string& url) {
  if (url.rfind("https://", 0) != 0) return fail("update URLs must use https://");
  return {};
}

Failure request_failed(const std::string& why) { return fail("update request failed: " + why); }

std::string status_text(long status) { return fmt::format("HTTP status {}", status); }

// A null manifest is a success that means nothing newer is offered. The hash text is tested before
// the version, so a malformed one is an error even in a manifest that offers no update. The
// signature is left to download_verified.
Result<std::shared_ptr<const Manifest>> check(const std::string& url) {
  auto reply = update_get(url);
  if (!reply) return fail(reply.error());
  auto manifest = deserialize_manifest(reply->body);
  if (!manifest) return fail("bad update manifest: " + manifest.error().message);
  if (!valid_sha256_text(manifest->sha256)) return fail("the update manifest has no valid sha256");
  if (compare_versions(manifest->version, kRunningVersion) != std::strong_ordering::greater)
    return std::shared_ptr<const Manifest>();
  return std::shared_ptr<const Manifest>(std::make_shared<Manifest>(std::move(*manifest)));
}

}  // namespace

// Pieces compare as numbers and missing ones count as 0, so 1.10 is above 1.9, and 1.2 equals
// 1.2.0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  auto x = version_pieces(a), y = version_pieces(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p <=> q;
  }
  return std::strong_ordering::equal;
}

// Only the record's shape is judged here; check tests the hash text, and download_verified the
// address, version and signature.
Result<Manifest> deserialize_manifest(std::string_view body) {
  auto doc = json_parse(body);
  if (!doc) return fail(doc.error());
  auto rec = JsonRecord::open(*doc, {"version", "url", "sha256", "notes", "signature"}, "struct Manifest");
  if (!rec) return fail(rec.error());
  Manifest m;
  TRELVO_TRY(rec->required("version", m.version));
  TRELVO_TRY(rec->required("url", m.url));
  TRELVO_TRY(rec->required("sha256", m.sha256));
  TRELVO_TRY(rec->optional("notes", m.notes));
  TRELVO_TRY(rec->optional("signature", m.signature));
  return m;
}

// Both letter cases pass, as download_verified lowers the expected hash before comparing.
bool valid_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Dropping all but ASCII letters, digits and dots keeps path separators out of the name:
// "1.2/../3" becomes "trelvo-1.2..3". The prefix keeps it from being empty or just dots.
std::string download_file_name(std::string_view version) {
  std::string name = "trelvo-";
  for (char c : version)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') name += c;
  return name;
}

Result<HttpResponse> update_get(const std::string& url) {
  TRELVO_TRY(https_only(url));
  auto got = https_request(update_request(url));
  if (!got) return request_failed(got.error().message);
  if (got->status >= 400) return request_failed(status_text(got->status));
  return std::move(*got);
}

Result<HttpStreamed> update_get(const std::string& url, const HttpBodySink& sink) {
  TRELVO_TRY(https_only(url));
  bool body_started = false;
  const HttpBodySink counted{[&](std::string_view bytes) {
                               // Set before the sink runs, so a failed write of the very first
                               // bytes also counts as a started body.
                               body_started = true;
                               return sink.write(bytes);
                             },
                             sink.limit};
  auto got = https_download(update_request(url), counted);
  // download_verified looks for this exact prefix to decide whether the partial file stays in its
  // folder, so the two must change together.
  if (!got && body_started) return fail("download: " + got.error().message);
  if (!got) return request_failed(got.error().message);
  if (got->status >= 400) return request_failed(status_text(got->status));
  return std::move(*got);
}

// Sends a message in each case: a newer manifest, a null one or the failure. The failure is logged
// first because the result is moved into the message. A failed send needs no cleanup, as the check
// leaves nothing on disk.
void check_for_update(JobSender tx, std::string update_url) {
  auto result = check(std::string(trim(update_url)));
  if (!result) log_warn(kTarget, "update check: {}", result.error().message);
  (void)tx.send(UiMsg(UiMsg::UpdateCheck{std::move(result)}));
}

}  // namespace trelvo
