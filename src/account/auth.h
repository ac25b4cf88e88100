#pragma once
// The signed-in session and its file, account.json in the home folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace trelvo {

struct Auth {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // whole seconds since 1970 UTC
  std::string email;

  Json to_json() const;
  static Result<Auth> from_json(const Json& v);
  bool operator==(const Auth&) const = default;
};

Json serialize_auth(const Auth& a);
Result<Auth> deserialize_auth(const Json& v);

std::filesystem::path session_path();
std::optional<Auth> load_session();
// Failures are logged, never returned. A session whose refresh token has since been
// rotated by this process is not written over the newer one.
void save_session(const Auth& session);
void delete_session();

}  // namespace trelvo
