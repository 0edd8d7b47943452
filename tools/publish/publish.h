#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qv::publish {

// Every operation answers none on success, else the reason.

// Writes a new Ed25519 secret key to `secretFile` (mode 0600, never over an
// existing file) and gives the public key as the standard Base64 of its 32
// raw bytes.
std::optional<std::string> keygen(const std::filesystem::path& secretFile, std::string& publicKey);

// The 64-byte secret key from a file written by keygen.
std::optional<std::string> readSecretKey(const std::filesystem::path& secretFile, std::string& secretKey);

std::optional<std::string> seal(const std::filesystem::path& bundle, const std::filesystem::path& secretFile);
std::optional<std::string> verify(const std::filesystem::path& bundle, const std::string& publicKey);

// A ZIP archive written entry by entry, with modes and links kept.
class ZipWriter {
 public:
  explicit ZipWriter(const std::filesystem::path& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  std::optional<std::string> folder(const std::string& name, unsigned mode = 0755);
  std::optional<std::string> file(const std::string& name, const std::string& content, unsigned mode = 0644);
  std::optional<std::string> link(const std::string& name, const std::string& target);
  // Finishes the archive; none on success.
  std::optional<std::string> close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The update archive of a bundle: "Quorvel/Quorvel.app/..." with modes and
// links kept.
std::optional<std::string> archive(const std::filesystem::path& bundle, const std::filesystem::path& out);

struct FeedFields {
  std::int64_t build = 0;
  std::string version;
  std::string notes;
  std::string url;
};

// The feed JSON for an archive: the fields, "signature" (Ed25519 over the
// archive's bytes, Base64) and "sha256" (lower-case hexadecimal).
std::optional<std::string> feed(const std::filesystem::path& archive, const std::filesystem::path& secretFile,
                                const FeedFields& fields, std::string& json);

// Signs bytes with a 64-byte secret key; the Base64 signature.
std::string signBase64(const std::string& message, const std::string& secretKey);

}  // namespace qv::publish
