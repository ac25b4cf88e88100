#pragma once
// The operator's relay key pool "admin-pool.json": one WireGuard client key pair per user
// slot; slot i is the client 10.66.0.(i + 2) of the relay network 10.66.0.0/24. The file
// holds private keys, so it is written 0600 and its content never reaches a log or an error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/settings.h"

namespace trelvo {

struct Slot {
  std::uint16_t index = 0;
  std::string private_key;  // JSON key "private"
  std::string public_key;   // JSON key "public"
  std::string user;
  std::string note;
  std::string issued;
  bool revoked = false;

  Json to_json() const;
  static Result<Slot> from_json(const Json& v);
  bool operator==(const Slot&) const = default;
};

struct Pool {
  std::vector<Slot> slots;
  std::string network_url;
  std::string user_update_url;
  std::string discord_url;

  Json to_json() const;
  static Result<Pool> from_json(const Json& v);
  bool operator==(const Pool&) const = default;
};

inline constexpr const char* kAdminUser = "Admin (you)";
inline constexpr const char* kPortTestUser = "Port test (reserved)";
inline constexpr std::uint16_t kPoolSize = 250;
// 10.66.0.(index + 2) must stay below the broadcast address 10.66.0.255.
inline constexpr std::uint16_t kMaxSlotIndex = 252;

std::string serialize_pool(const Pool& pool);  // pretty, as stored
// Errors name the reason and, for syntax errors, the line and column only.
Result<Pool> deserialize_pool(std::string_view text);

std::filesystem::path key_pool_path();

// The pool, none when the file does not exist, or an error when it exists but cannot be
// read or parsed (such a pool must never be replaced by a new one: it holds the keys the
// relays trust). The error is one sentence naming the file and the reason.
Result<std::optional<Pool>> store_load_pool(const std::filesystem::path& path);
Status store_save_pool(const std::filesystem::path& path, const Pool& pool);

Result<std::optional<Pool>> load_key_pool();
Status save_key_pool(const Pool& pool);

// 250 slots; slot 0 takes the private key of the first profile whose tunnel address is
// 10.66.0.2, else a fresh pair. Nothing is saved.
Pool new_key_pool(const std::vector<RelayProfile>& profiles);

// Appends one new slot per index in [first, last], in ascending order.
void fill_key_slots(std::vector<Slot>& slots, std::uint16_t first, std::uint16_t last,
                    const std::optional<std::string>& admin_private);

// A JSON reader's error without the document text it quotes (which may be a key): the
// position of a syntax error, or the field a record error names.
std::string redacted_json_error(const std::string& message);

// "10.66.0.(index + 2)"; none for an index above kMaxSlotIndex.
std::optional<std::string> slot_address(std::uint16_t index);

}  // namespace trelvo
