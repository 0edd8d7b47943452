#include "update/archive_check.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/text.h"

namespace qv {

MappedFile::MappedFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    status_ = Error{domain::kFile, errno, std::strerror(errno)};
    return;
  }
  size_ = static_cast<std::size_t>(info.st_size);
  if (size_ == 0) return;
  // Populated at once: one pass over the page cache instead of a fault per page.
  void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (address == MAP_FAILED) {
    status_ = Error{domain::kFile, errno, std::strerror(errno)};
    size_ = 0;
    return;
  }
  data_ = static_cast<unsigned char*>(address);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

bool verifyEd25519(std::string_view message, std::string_view signature, std::string_view publicKey) {
  if (sodium_init() < 0) return false;
  if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) {
    return false;
  }
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(publicKey.data())) == 0;
}

Status verifyArchive(std::string_view archive, const std::optional<std::string>& sha256,
                     std::string_view signature, std::string_view publicKey) {
  std::string digest;
  std::thread checksum;
  if (sha256) checksum = std::thread([&] { digest = sha256Hex(archive); });
  bool keyOk = publicKey.size() == crypto_sign_PUBLICKEYBYTES;
  bool signed_ = keyOk && verifyEd25519(archive, signature, publicKey);
  if (checksum.joinable()) checksum.join();
  auto fail = [](ArchiveFailure code, std::string message) {
    return makeError(domain::kArchive, code, std::move(message));
  };
  if (sha256 && digest != toLower(*sha256))
    return fail(ArchiveFailure::checksumMismatch, kChecksumMismatchText);
  if (!keyOk) {
    return fail(ArchiveFailure::badKey, "The update public key is not a valid Ed25519 key (" +
                                            std::to_string(publicKey.size()) +
                                            " bytes instead of 32)");
  }
  if (!signed_) return fail(ArchiveFailure::badSignature, kSignatureMismatchText);
  return {};
}

}  // namespace qv
