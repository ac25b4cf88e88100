#pragma once
// The result messages that job threads post to the window's job channel.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "access/network.h"
#include "catalog/valve.h"
#include "account/auth.h"
#include "account/tunnel_session.h"
#include "core/channel.h"
#include "core/json.h"
#include "core/result.h"

namespace trelvo {

// The service's link settings; both texts empty when unknown.
struct Links {
  std::string discord_url;
  std::string site_url;

  Json to_json() const;
  static Result<Links> from_json(const Json& v);
  bool operator==(const Links&) const = default;
};

struct AccountData {
  Auth session;                    // after any refresh the job did
  std::optional<Network> network;  // none when it could not be fetched
  Links links;
  bool signed_in_now = false;      // follows a fresh sign-in (password, sign-up or link)
};

struct AccountMsg {
  struct Loaded {
    AccountData data;
  };
  struct SignInAgain {
    std::string text;
  };
  struct Failed {
    std::string text;
  };
  struct Notice {
    std::string text;
  };
  struct ConfirmEmail {};
  // A link whose account is not the one this window's mail went to: the user is asked first.
  struct LinkQuestion {
    Auth session;  // its e-mail is the service's answer for the link's token
  };
  struct SessionStarted {
    Auth session;                    // the job's copy, possibly refreshed
    Result<StartedSession> outcome;  // the profiles, or the user message
  };
  using Value = std::variant<Loaded, SignInAgain, Failed, Notice, ConfirmEmail, LinkQuestion, SessionStarted>;

  AccountMsg() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  AccountMsg(V&& v) : value(std::forward<V>(v)) {}

  Value value;
};

// The update manifest: the offered version, where its executable is and that file's
// SHA-256 as hexadecimal text; the notes are shown after the version (empty when none);
// the signature is the Base64 of the release key's Ed25519 signature of the 32-byte digest
// (empty when none). The update module reads and checks it.
struct Manifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;
  std::string signature;
  bool operator==(const Manifest&) const = default;
};

struct UiMsg {
  using Account = AccountMsg;
  using ValveRelays = ::trelvo::ValveRelays;  // game id and region id -> route texts, or an error
  struct UpdateCheck {
    Result<std::shared_ptr<const Manifest>> result = std::shared_ptr<const Manifest>();  // null: newest
  };
  struct UpdateInstalled {
    Result<std::string> result = std::string();  // the verified download's path
  };
  using Value = std::variant<Account, ValveRelays, UpdateCheck, UpdateInstalled>;

  UiMsg() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  UiMsg(V&& v) : value(std::forward<V>(v)) {}

  Value value;
  // The window's sign-in generation the job was started under; 0: not tied to a session.
  std::uint64_t generation = 0;
};

using JobSender = Sender<UiMsg>;

// Posts one account result; a window that has gone away is no error.
inline void post_account(const JobSender& tx, AccountMsg msg) { (void)tx.send(UiMsg(std::move(msg))); }

}  // namespace trelvo
