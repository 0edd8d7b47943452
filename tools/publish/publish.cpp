/*
 * Makes signing keys, seals and checks bundles, packs them into zip archives and writes the signed
 * feed entry for an archive. Each step returns nothing on success or a reason as text, and results
 * go out through a reference. The usual order is keygen(), seal(), archive() and feed(), since the
 * archive has to hold the sealed bundle and the entry signs the finished archive. ZipWriter wraps
 * libarchive for archive().
 */
#include "publish.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "update/archive_check.h"
#include "update/seal.h"

namespace qv::publish {
namespace fs = std::filesystem;

// Signs the whole message with Ed25519 and returns only the signature, not the message. The length
// of the key is not checked here: it must be crypto_sign_SECRETKEYBYTES long, as readSecretKey()
// ensures.
std::string signBase64(const std::string& message, const std::string& secretKey) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secretKey.data()));
  return encodeBase64(std::string(reinterpret_cast<const char*>(signature), sizeof signature));
}

std::optional<std::string> keygen(const fs::path& secretFile, std::string& publicKey) {
  // A negative result alone is failure; sodium_init() returns 1 if it was already called, so
  // calling it in each entry point is fine.
  if (sodium_init() < 0) return "the crypto library could not be started";
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // O_EXCL makes this fail if the file exists, so a key already in use is never overwritten, and
  // 0600 keeps others out from the moment it is created.
  int fd = ::open(secretFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return secretFile.string() + ": " + std::strerror(errno);
  std::string text = encodeBase64(std::string(reinterpret_cast<const char*>(sk), sizeof sk)) + "\n";
  sodium_memzero(sk, sizeof sk);
  // A short write counts as failure too, as a cut-off key would be useless.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  sodium_memzero(text.data(), text.size());
  // The umask may have taken bits away, never added them; make it exact.
  bool closed = ::fchmod(fd, 0600) == 0 && ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(secretFile.c_str());
    return secretFile.string() + ": cannot write the key";
  }
  publicKey = encodeBase64(std::string(reinterpret_cast<const char*>(pk), sizeof pk));
  return std::nullopt;
}

// Reads what keygen() wrote: one Base64 line whose line end is stripped before decoding. The
// length is checked because libsodium takes a bare pointer and would read past a shorter key.
// secretKey is set only on success.
std::optional<std::string> readSecretKey(const fs::path& secretFile, std::string& secretKey) {
  if (sodium_init() < 0) return "the crypto library could not be started";
  auto text = readFileBytes(secretFile);
  if (!text) return secretFile.string() + ": cannot read the secret key";
  std::string_view encoded(*text);
  while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) encoded.remove_suffix(1);
  auto key = decodeBase64(encoded);
  if (!key || key->size() != crypto_sign_SECRETKEYBYTES) return secretFile.string() + ": not a secret key";
  secretKey = *key;
  return std::nullopt;
}

std::optional<std::string> seal(const fs::path& bundle, const fs::path& secretFile) {
  std::string key;
  if (auto problem = readSecretKey(secretFile, key)) return problem;
  if (auto sealed = seal::write(bundle, key); !sealed.ok()) return sealed.error().message;
  return std::nullopt;
}

std::optional<std::string> verify(const fs::path& bundle, const std::string& publicKey) {
  auto key = decodeBase64(publicKey);
  // A wrong length is refused here, before the key reaches the seal check.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return "not an Ed25519 public key: " + publicKey;
  if (auto verified = seal::verify(bundle, *key); !verified.ok()) return verified.error().message;
  return std::nullopt;
}

// The destructor of ZipWriter has to be defined below this, since the unique_ptr needs the
// complete type to delete it.
struct ZipWriter::State {
  ::archive* zip = nullptr;
  std::string error;
};

// A constructor has no result to return, so a failed open is kept in the state and handed out by
// each later call.
ZipWriter::ZipWriter(const fs::path& out) : state_(std::make_unique<State>()) {
  state_->zip = archive_write_new();
  archive_write_set_format_zip(state_->zip);
  if (archive_write_open_filename(state_->zip, out.c_str()) != ARCHIVE_OK) {
    state_->error = out.string() + ": " + archive_error_string(state_->zip);
  }
}

ZipWriter::~ZipWriter() {
  if (state_->zip) archive_write_free(state_->zip);
}

namespace {

// Writes one entry, header first and then the data of a regular file. The entry is freed whether
// or not the write worked.
std::optional<std::string> add(::archive* zip, const std::string& name, unsigned type, unsigned mode,
                               const std::string& content, const std::string& target) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, type);
  archive_entry_set_perm(entry, mode);
  // A fixed time keeps the files' own dates out of the archive.
  archive_entry_set_mtime(entry, 0, 0);
  if (type == AE_IFLNK) archive_entry_set_symlink(entry, target.c_str());
  // The size goes into the header before the data, so the whole content must be at hand; folders
  // and links carry none.
  archive_entry_set_size(entry, type == AE_IFREG ? static_cast<la_int64_t>(content.size()) : 0);
  std::optional<std::string> problem;
  if (archive_write_header(zip, entry) != ARCHIVE_OK) {
    problem = name + ": " + archive_error_string(zip);
  } else if (type == AE_IFREG && !content.empty() &&
             archive_write_data(zip, content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
    problem = name + ": " + archive_error_string(zip);
  }
  archive_entry_free(entry);
  return problem;
}

}  // namespace

std::optional<std::string> ZipWriter::folder(const std::string& name, unsigned mode) {
  if (!state_->error.empty()) return state_->error;
  return add(state_->zip, name, AE_IFDIR, mode, {}, {});
}

std::optional<std::string> ZipWriter::file(const std::string& name, const std::string& content, unsigned mode) {
  if (!state_->error.empty()) return state_->error;
  return add(state_->zip, name, AE_IFREG, mode, content, {});
}

std::optional<std::string> ZipWriter::link(const std::string& name, const std::string& target) {
  if (!state_->error.empty()) return state_->error;
  return add(state_->zip, name, AE_IFLNK, 0777, {}, target);
}

// Closing writes the zip's central directory, without which the archive cannot be read normally.
// It has to be called to learn of such a failure, as the destructor reports nothing.
std::optional<std::string> ZipWriter::close() {
  if (!state_->error.empty()) return state_->error;
  if (archive_write_close(state_->zip) != ARCHIVE_OK) return std::string(archive_error_string(state_->zip));
  return std::nullopt;
}

std::optional<std::string> archive(const fs::path& bundle, const fs::path& out) {
  std::error_code ec;
  // Looks at the path itself, so a link to a folder is refused.
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return bundle.string() + ": not a bundle folder";
  std::vector<fs::path> paths;
  // Links to folders are not entered, so they are packed as links. An error ends the loop and is
  // looked at right after it.
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path());
  }
  if (ec) return bundle.string() + ": " + ec.message();
  // Folders before what they hold, in a stable order.
  std::sort(paths.begin(), paths.end());

  ZipWriter zip(out);
  // The path in the archive does not depend on the folder's name on disk: Contents/bin/quorvel in
  // /tmp/X.app becomes Quorvel/Quorvel.app/Contents/bin/quorvel.
  const std::string prefix = "Quorvel/Quorvel.app";
  if (auto problem = zip.folder("Quorvel/")) return problem;
  struct stat info {};
  if (::stat(bundle.c_str(), &info) != 0) return bundle.string() + ": " + std::strerror(errno);
  // The mask drops the file type and keeps the permission bits: 040755 becomes 0755.
  if (auto problem = zip.folder(prefix + "/", info.st_mode & 07777)) return problem;
  for (const auto& path : paths) {
    std::string name = prefix + "/" + path.lexically_relative(bundle).generic_string();
    // lstat() describes a link itself; stat() would follow it and pack the target in its place.
    if (::lstat(path.c_str(), &info) != 0) return path.string() + ": " + std::strerror(errno);
    std::optional<std::string> problem;
    if (S_ISDIR(info.st_mode)) {
      problem = zip.folder(name + "/", info.st_mode & 07777);
    } else if (S_ISLNK(info.st_mode)) {
      problem = zip.link(name, fs::read_symlink(path, ec).string());
    } else if (S_ISREG(info.st_mode)) {
      auto content = readFileBytes(path);
      if (!content) return path.string() + ": cannot read";
      problem = zip.file(name, *content, info.st_mode & 07777);
    } else {
      return path.string() + ": not a folder, file or link";
    }
    if (problem) return problem;
  }
  return zip.close();
}

std::optional<std::string> feed(const fs::path& archivePath, const fs::path& secretFile, const FeedFields& fields,
                                std::string& json) {
  std::string key;
  if (auto problem = readSecretKey(secretFile, key)) return problem;
  auto bytes = readFileBytes(archivePath);
  if (!bytes) return archivePath.string() + ": cannot read";
  // Signature and hash are taken from the same bytes, read once, so they cannot describe two
  // states of the file.
  nlohmann::json object = {{"build", fields.build},
                           {"version", fields.version},
                           {"notes", fields.notes},
                           {"url", fields.url},
                           {"signature", signBase64(*bytes, key)},
                           {"sha256", sha256Hex(*bytes)}};
  // Signing was the last use of the key, so this copy is wiped before the text is built.
  sodium_memzero(key.data(), key.size());
  json = object.dump(2);
  return std::nullopt;
}

}  // namespace qv::publish
