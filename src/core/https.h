#pragma once
// The one HTTPS client of the program, on libcurl. A new connection per call.
// Redirects are followed by hand: only to https addresses, and a request that carries a
// body or a credential header never leaves the host (and port) it was sent to.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace trelvo {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or always for POST
  std::chrono::milliseconds timeout{20000};  // the whole request, connect to last byte
  std::string user_agent = "TrelvoHQ";
  std::string ca_file;  // extra trust anchors (tests); empty: the system's roots
  int max_redirects = 5;
  // Header names (case-insensitive) that keep a request on its first host.
  std::vector<std::string> credential_headers = {"apikey", "authorization"};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string url;  // where the final reply came from
};

// A reply of any status is a success here; a failure means no HTTP reply at all
// (connection, name resolution, TLS, time-out, bad redirect), with libcurl's text.
Result<HttpResponse> https_request(const HttpRequest& request);

// Where a streamed reply body goes. Only the body of a 2xx reply reaches `write`, piece by
// piece; other replies keep a short body in memory. At most `limit` bytes are handed on:
// once the limit is reached the transfer ends there, which is no failure.
struct HttpBodySink {
  std::function<Status(std::string_view)> write;  // a failure ends the transfer with its text
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
};

struct HttpStreamed {
  long status = 0;
  std::uint64_t bytes = 0;     // handed to the sink
  bool limit_reached = false;  // the transfer stopped at the limit
  std::string body;            // the start of a reply that was not 2xx
  std::string url;
};

// https_request with the final reply's body streamed to `sink` instead of memory.
Result<HttpStreamed> https_download(const HttpRequest& request, const HttpBodySink& sink);

}  // namespace trelvo
