#pragma once
// The PC's own WireGuard key, device-key.json in the home folder, and its name.
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace trelvo {

// The document: only the private key is stored; the public key is always derived.
struct DeviceKey {
  std::string private_key;

  Json to_json() const;
  static Result<DeviceKey> from_json(const Json& v);
};

struct DeviceKeyPair {
  std::string private_key;  // Base64, as stored
  std::string public_key;
};

std::filesystem::path device_key_path();

// The stored key when it is valid, else a new one (saved; a failed save is logged
// and the new pair is used all the same). Never fails.
DeviceKeyPair load_or_create_device_key();

// COMPUTERNAME when set, valid UTF-8 and not empty; else the system's host name;
// else "PC".
std::string device_name();

}  // namespace trelvo
