/*
 * Performs HTTPS requests on libcurl, with one fresh easy handle per hop. Both public calls enter
 * one loop, which runs a hop, reads the redirect target libcurl reports and either returns the
 * reply or checks that target and goes round again. One deadline spans the whole chain. A small
 * target record, reset before each hop, carries the byte count, the limit flag and any sink error
 * from the write callback back to the code that started the transfer.
 */
#include "core/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace trelvo {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A reply that is not streamed keeps only this much of its body when streaming.
constexpr std::size_t kKeptBody = 64 * 1024;

// Where one hop's body goes: memory, or the caller's sink for a 2xx reply.
struct BodyTarget {
  std::string* memory = nullptr;
  const HttpBodySink* sink = nullptr;
  CURL* curl = nullptr;
  // Counts only what the sink accepted and never passes its limit, so the subtraction in on_body
  // cannot wrap.
  std::uint64_t bytes = 0;
  bool limit_reached = false;
  std::optional<Error> sink_error;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<BodyTarget*>(user);
  const size_t len = size * n;
  if (!t->sink) {
    t->memory->append(data, len);
    return len;
  }
  // The status is asked for on each call because the sink must not see the body of a redirect or
  // an error reply.
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    // With 60000 bytes kept and 16384 arriving, 5536 are appended. Returning the full length still
    // lets the transfer run on, so the surplus is dropped without an error.
    t->memory->append(data, std::min(len, kKeptBody - std::min(kKeptBody, t->memory->size())));
    return len;
  }
  // With a limit of 100, 90 bytes passed on and 30 arriving, the sink gets 10 and the transfer
  // stops. A body of exactly 100 bytes also sets limit_reached.
  const std::uint64_t room = t->sink->limit - t->bytes;
  const size_t take = static_cast<size_t>(std::min<std::uint64_t>(len, room));
  if (take > 0) {
    auto s = t->sink->write(std::string_view(data, take));
    if (!s) {
      t->sink_error = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
    t->bytes += take;
  }
  if (t->bytes < t->sink->limit) return len;
  t->limit_reached = true;
  return CURL_WRITEFUNC_ERROR;  // ends the transfer; the caller sees the limit, not a failure
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Gives the part in lower case, or an empty string when the URL does not parse or lacks that part.
std::string url_part(const std::string& url, CURLUPart part, unsigned flags = 0) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* out = nullptr;
  if (curl_url_get(u.get(), part, &out, flags) != CURLUE_OK) return {};
  std::string s = out;
  curl_free(out);
  return lower(s);
}

// Host and port: a server on another port of the same name is another server.
std::string origin(const std::string& url) {
  return url_part(url, CURLUPART_HOST) + ":" + url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool is_credential(const HttpRequest& r, const std::string& name) {
  auto n = lower(name);
  return std::any_of(r.credential_headers.begin(), r.credential_headers.end(),
                     [&](const std::string& c) { return lower(c) == n; });
}

// What must never reach a host the caller did not name: a body, or a credential header.
bool carries_secrets(const HttpRequest& r) {
  // A POST counts even when its body is empty.
  return !r.body.empty() || r.method == "POST" ||
         std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return is_credential(r, h.first); });
}

struct Hop {
  std::string method;
  std::string url;
};

Result<std::pair<HttpResponse, std::string>> one_hop(const HttpRequest& r, const Hop& hop,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     BodyTarget& target) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("could not start an HTTPS request");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Must come before the timeout is set: libcurl takes 0 as no time limit at all.
  if (left.count() <= 0) return fail("Timeout was reached");
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  for (const auto& [k, v] : r.headers) {
    // Ownership is released first, since reset would otherwise free the very list being extended.
    headers.reset(curl_slist_append(headers.release(), (k + ": " + v).c_str()));
  }
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, r.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  // Points into this call's own response and handle, so neither pointer may be used after the
  // return.
  target.memory = &resp.body;
  target.curl = c;
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (!r.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file.c_str());
  if (hop.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    // The explicit size lets a body contain zero bytes; libcurl does not copy the data, so r must
    // outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
  } else if (hop.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (!r.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
    }
  }
  CURLcode rc = curl_easy_perform(c);
  // Checked before the curl code, which would report only a generic write error in place of the
  // sink's own text.
  if (target.sink_error) return fail(*target.sink_error);
  if (rc == CURLE_WRITE_ERROR && target.limit_reached) rc = CURLE_OK;
  if (rc != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc), static_cast<int>(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.url = hop.url;
  char* next = nullptr;
  // libcurl is not told to follow redirects, so it reports the absolute address it would have gone
  // to. The handle owns that string, hence the copy.
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
  return std::pair{std::move(resp), std::string(next ? next : "")};
}

// Follows redirects by the rules above; the final hop's body goes to `sink` when given.
Result<HttpResponse> request_with(const HttpRequest& r, const HttpBodySink* sink, BodyTarget& final_target) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const auto deadline = std::chrono::steady_clock::now() + r.timeout;
  const std::string first_origin = origin(r.url);
  Hop hop{r.method, r.url};
  for (int redirects = 0;; ++redirects) {
    final_target = BodyTarget{};
    final_target.sink = sink;
    auto got = one_hop(r, hop, deadline, final_target);
    if (!got) return fail(got.error());
    auto& [resp, next] = *got;
    bool redirect = resp.status >= 300 && resp.status < 400 && !next.empty();
    // A 3xx reply without a redirect address is handed back as an ordinary reply.
    if (!redirect) return std::move(resp);
    // With a maximum of 5, five redirects are followed and the sixth fails; with 0, the first one
    // does.
    if (redirects >= r.max_redirects) return fail("Maximum (" + std::to_string(r.max_redirects) + ") redirects followed");
    if (url_part(next, CURLUPART_SCHEME) != "https") return fail("refused a redirect to a non-https address");
    // 307 and 308 keep the method, so a POST is sent again with its body.
    if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && hop.method == "POST")) hop.method = "GET";
    // Compares with the first origin and looks at the original request, so a POST already turned
    // into a GET is still held to its host.
    if (origin(next) != first_origin && carries_secrets(r))
      return fail("refused a redirect to another host for a request with a body or credentials");
    hop.url = next;
  }
}

}  // namespace

Result<HttpResponse> https_request(const HttpRequest& r) {
  BodyTarget target;
  return request_with(r, nullptr, target);
}

Result<HttpStreamed> https_download(const HttpRequest& r, const HttpBodySink& sink) {
  BodyTarget target;
  auto got = request_with(r, &sink, target);
  if (!got) return fail(got.error());
  return HttpStreamed{got->status, target.bytes, target.limit_reached, std::move(got->body), std::move(got->url)};
}

}  // namespace trelvo
