#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/translate.h"

namespace qv {

// A file mapped read-only into memory: one buffer that serves the checksum,
// the signature and the staged copy.
class MappedFile {
 public:
  MappedFile() = default;
  // Maps the whole open file; on failure status() says why.
  explicit MappedFile(int fd);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data_), size_}; }
  const Status& status() const { return status_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  Status status_;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// Ed25519 (RFC 8032), strict: S must be below the group order, and the key
// and R canonical encodings of points in the prime-order subgroup other than
// the neutral point (libsodium's checks); the equation and its SHA-512 are
// libcrypto's.
bool verifyEd25519(std::string_view message, std::string_view signature, std::string_view publicKey);

// Why a downloaded archive is refused, in the archive domain; the texts are
// the ones the user sees.
enum class ArchiveFailure { checksumMismatch = 1, badKey, badSignature };
inline constexpr const char* kChecksumMismatchText = N_("The download was damaged (checksum mismatch)");
inline constexpr const char* kSignatureMismatchText =
    N_("The update's signature doesn't match: not installed");

// The archive's checksum (when the feed gave one, compared without regard to
// case) and its signature over the exact archive bytes. The two passes run at
// once, the checksum on a second thread. A mismatch in both counts as a
// damaged download.
Status verifyArchive(std::string_view archive, const std::optional<std::string>& sha256,
                     std::string_view signature, std::string_view publicKey);

}  // namespace qv
