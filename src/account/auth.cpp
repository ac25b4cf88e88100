/*
 * Converts the signed-in session to and from JSON and keeps it in account.json under the home
 * folder. Loading and saving go through the store, and save_session first checks that the copy it
 * was given has not been replaced by a refresh.
 */
#include "account/auth.h"

#include "account/session.h"
#include "core/home.h"
#include "core/log.h"
#include "core/store.h"

namespace trelvo {

Json Auth::to_json() const {
  Json j = Json::object();
  j["access_token"] = access_token;
  j["refresh_token"] = refresh_token;
  j["expires_at"] = expires_at;
  j["email"] = email;
  return j;
}

Result<Auth> Auth::from_json(const Json& v) {
  auto rec = JsonRecord::open(v, {"access_token", "refresh_token", "expires_at", "email"});
  if (!rec) return fail(rec.error());
  Auth a;
  // The four fields are required, so a document that lacks one is an error and not a session with
  // gaps.
  TRELVO_TRY(rec->required("access_token", a.access_token));
  TRELVO_TRY(rec->required("refresh_token", a.refresh_token));
  TRELVO_TRY(rec->required("expires_at", a.expires_at));
  TRELVO_TRY(rec->required("email", a.email));
  return a;
}

Json serialize_auth(const Auth& a) { return a.to_json(); }
Result<Auth> deserialize_auth(const Json& v) { return Auth::from_json(v); }

std::filesystem::path session_path() { return home_dir() / "account.json"; }

std::optional<Auth> load_session() { return store_load<Auth>(session_path()); }

void save_session(const Auth& session) {
  if (session_was_rotated(session)) {
    log_debug("Trelvo::account", "not saving a sign-in that was already refreshed");
    return;
  }
  if (auto r = store_save(session_path(), session); !r)
    log_warn("Trelvo::account", "saving the sign-in: {}", r.error().message);
}

void delete_session() {
  std::error_code ec;
  // The error_code overload does not throw for a file system error, and a missing file is no error
  // either; the result is ignored.
  std::filesystem::remove(session_path(), ec);
}

}  // namespace trelvo
