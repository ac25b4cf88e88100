#pragma once
// Shared pieces of the update tests: a private temporary folder for downloads, digests of
// the test server's pattern bodies, and running the job bodies to their one message.
#include <openssl/evp.h>
#include <stdlib.h>

#include <array>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/temp_dir.h"
#include "platform/spawn.h"
#include "support/https_fixture.h"
#include "update/update.h"

namespace trelvo::testing {

inline std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The test server's "size" body: byte i is i % 251.
inline std::string pattern_body(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = char(i % 251);
  return out;
}

// The tests' release key, made once per program the way the README tells an operator to,
// and set as the run-time key (TRELVOHQ_UPDATE_KEY).
class ReleaseKey {
 public:
  static ReleaseKey& get() {
    static ReleaseKey key;
    return key;
  }
  const std::string& public_base64() const { return public_; }
  void use() const { setenv("TRELVOHQ_UPDATE_KEY", public_.c_str(), 1); }
  // The Base64 signature of a version and a file's SHA-256 digest, by the README's openssl steps
  // (the version a plain one, with no quote in it).
  std::string sign_file(const std::string& version, const std::filesystem::path& file) const {
    const std::string signed_bytes = (dir_ / "signed").string();
    return openssl("VERSION='" + version + "'; { printf 'trelvo update %s\\n' \"$VERSION\"; openssl dgst -sha256 -binary '" +
                   file.string() + "'; } > '" + signed_bytes + "' && openssl pkeyutl -sign -inkey '" +
                   (dir_ / "key.pem").string() + "' -rawin -in '" + signed_bytes + "' | base64 -w0");
  }
  // The same for a digest given as hexadecimal text.
  std::string sign_digest(const std::string& version, const std::string& hex) const {
    std::string raw = "trelvo update " + version + "\n";
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    trelvo::test::write_file(dir_ / "signed", raw);
    return openssl("openssl pkeyutl -sign -inkey '" + (dir_ / "key.pem").string() + "' -rawin -in '" +
                   (dir_ / "signed").string() + "' | base64 -w0");
  }

 private:
  ReleaseKey() {
    const std::string pem = (dir_ / "key.pem").string();
    openssl("openssl genpkey -algorithm ed25519 -out '" + pem + "'");
    public_ = openssl("openssl pkey -in '" + pem + "' -pubout -outform DER | tail -c 32 | base64");
    while (!public_.empty() && public_.back() == '\n') public_.pop_back();
    use();
  }
  static std::string openssl(const std::string& script) {
    auto run = run_process({"sh", "-c", script}, std::chrono::seconds(60), SpawnOptions{"", ChildOutput::Capture});
    if (!run || run->exit_code != 0) throw std::runtime_error("openssl: " + (run ? run->output : run.error().message));
    return run->output;
  }
  trelvo::test::TempDir dir_{"/tmp"};
  std::string public_;
};

inline std::string sign_bytes(const std::string& version, const std::string& bytes) {
  return ReleaseKey::get().sign_digest(version, sha256_hex(bytes));
}

inline nlohmann::json manifest_json(const std::string& version, const std::string& url, const std::string& sha256,
                                    const std::string& notes = "", const std::string& signature = "") {
  nlohmann::json m = {{"version", version}, {"url", url}, {"sha256", sha256}};
  if (!notes.empty()) m["notes"] = notes;
  if (!signature.empty()) m["signature"] = signature;
  return m;
}

// Downloads land in the system's temporary folder: each test gets its own, so it can see
// what was left there.
class TempFolder {
 public:
  TempFolder() : old_(getenv("TMPDIR") ? getenv("TMPDIR") : "") { setenv("TMPDIR", dir_.path().c_str(), 1); }
  ~TempFolder() {
    if (old_.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old_.c_str(), 1);
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Every regular file below the folder.
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

 private:
  trelvo::test::TempDir dir_;
  std::string old_;
};

inline UiMsg run_job(const std::function<void(JobSender)>& body) {
  auto [tx, rx] = make_channel<UiMsg>();
  body(std::move(tx));
  auto got = rx.try_recv();
  if (!got) throw std::runtime_error("the job posted no message");
  if (rx.try_recv()) throw std::runtime_error("the job posted more than one message");
  return std::move(*got);
}

inline Result<std::shared_ptr<const Manifest>> run_check(const std::string& url) {
  return std::get<UiMsg::UpdateCheck>(run_job([&](JobSender tx) { check_for_update(std::move(tx), url); }).value).result;
}

inline Result<std::string> run_download(const Manifest& m) {
  return std::get<UiMsg::UpdateInstalled>(run_job([&](JobSender tx) { download_update(std::move(tx), m); }).value).result;
}

}  // namespace trelvo::testing
