#include "update/archive_check.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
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

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct VerifyContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Whether the 32 bytes are a scalar below the group order L: the
// little-endian value equals its own reduction modulo L.
bool canonicalScalar(const unsigned char* s) {
  unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  std::memcpy(wide, s, crypto_core_ed25519_SCALARBYTES);
  unsigned char reduced[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  return std::memcmp(reduced, s, sizeof reduced) == 0;
}

}  // namespace

bool verifyEd25519(std::string_view message, std::string_view signature, std::string_view publicKey) {
  if (sodium_init() < 0) return false;
  if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) {
    return false;
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  const auto* key = reinterpret_cast<const unsigned char*>(publicKey.data());
  // The encodings are checked here with libsodium, the equation and its
  // SHA-512 pass over the whole message are left to libcrypto, whose
  // SHA-512 uses the processor's vector units (libsodium's is portable C,
  // about half as fast on a large archive). libcrypto alone takes a small-order
  // or non-canonically encoded key, and a small-order R, so these are
  // refused first: the key and R must each be a canonical encoding of a
  // point in the prime-order subgroup other than the neutral point, and S
  // below the group order. That is libsodium's own verification's set of
  // checks, and stricter in one place: a key with a small-order part, which
  // libsodium takes, is refused.
  if (!crypto_core_ed25519_is_valid_point(key) || !crypto_core_ed25519_is_valid_point(sig) ||
      !canonicalScalar(sig + 32)) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, crypto_sign_PUBLICKEYBYTES));
  std::unique_ptr<EVP_MD_CTX, VerifyContextDeleter> context(EVP_MD_CTX_new());
  if (!pkey || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), sig, crypto_sign_BYTES,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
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
