#pragma once
// The one HTTPS client of the program, on libcurl. A new connection per call.
// Redirects are followed by hand: only to https addresses, and headers that carry
// credentials are dropped when the redirect leaves the original host.
#include <chrono>
#include <string>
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
  // Header names (case-insensitive) never sent to a host other than the first one.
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

}  // namespace trelvo
