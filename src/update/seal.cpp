/*
 * Records a bundle's contents as a signed manifest and later checks the bundle against it. One
 * walk of the tree, describe, serves both directions: write serialises its result, signs those
 * bytes and stores both, while verify walks again and compares. verify checks the signature over
 * the raw manifest bytes before it parses them, so the list it compares with is the one that was
 * signed. A change to what describe records for an item makes seals written earlier fail as
 * changed.
 */
#include "update/seal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "util/base64.h"
#include "update/archive_check.h"
#include "update/unpack.h"
#include "util/defaults.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The mask drops the file type but keeps setuid, setgid and sticky along with the permissions:
// 0100644 gives "0644", 0104755 gives "4755".
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The added slash keeps a sibling that merely shares the prefix, such as
// "Contents/_CodeSignature2", in the manifest.
bool insideSeal(const std::string& relative) {
  return relative == seal::kFolder || relative.rfind(std::string(seal::kFolder) + "/", 0) == 0;
}

}  // namespace

std::optional<std::string> readFileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  // An empty file yields an empty string, not none: inserting nothing sets the fail bit on the
  // buffer, and only the input stream is tested.
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::optional<std::string> sha256OfFile(const fs::path& file) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, so a link is never
  // hashed as the file it points to.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buffer(1 << 20, '\0');
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any data was read, so the same read is simply repeated.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF becomes "af".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

namespace seal {
namespace {

Error fail(Failure code, std::string message) {
  return makeError(domain::kSeal, code, std::move(message));
}

}  // namespace

Result<nlohmann::json> describe(const fs::path& bundle) {
  auto files = nlohmann::json::object();
  std::error_code ec;
  // The status of the path itself, so a link to a bundle folder is refused too.
  auto rootStatus = fs::symlink_status(bundle, ec);
  if (ec || !fs::is_directory(rootStatus))
    return fail(Failure::notABundle, "not a bundle folder: " + bundle.string());
  // Resolved links are compared with this root further down, so it must be free of links itself.
  fs::path root = fs::canonical(bundle, ec);
  if (ec) return fail(Failure::unreadable, ec.message());
  // The iterator does not descend through links to folders, so each link is recorded as a link. An
  // error ends the loop and is reported after it.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::string relative = path.lexically_relative(root).generic_string();
    // The manifest cannot list itself or its signature; verify checks the names in that folder
    // separately.
    if (insideSeal(relative)) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
      return fail(Failure::unreadable, "unreadable: " + relative);
    nlohmann::json item;
    if (S_ISDIR(info.st_mode)) {
      item = {{"type", "dir"}, {"mode", modeText(info.st_mode)}};
    } else if (S_ISREG(info.st_mode)) {
      auto digest = sha256OfFile(path);
      if (!digest) return fail(Failure::unreadable, "unreadable: " + relative);
      item = {{"type", "file"}, {"mode", modeText(info.st_mode)}, {"sha256", *digest}};
    } else if (S_ISLNK(info.st_mode)) {
      fs::path target = fs::read_symlink(path, ec);
      if (ec) return fail(Failure::unreadable, "unreadable: " + relative);
      // By text alone: from "Contents/a", the target "../../x" climbs above the root and is
      // refused.
      if (!linkStaysInside(relative, target))
        return fail(Failure::linkLeaves, "a link leaves the bundle: " + relative);
      // The text check cannot see a path that passes through other links, so the link is also
      // resolved on disk. With root /a/b, a result of /a/c is "../c" relative to it and is
      // refused.
      fs::path resolved = fs::weakly_canonical(path, ec);
      auto inside = resolved.lexically_relative(root);
      if (ec || inside.empty() || *inside.begin() == "..")
        return fail(Failure::linkLeaves, "a link leaves the bundle: " + relative);
      item = {{"type", "link"}, {"target", target.string()}};
    } else {
      return fail(Failure::unsupportedType, "not a folder, file or link: " + relative);
    }
    files[relative] = item;
  }
  if (ec) return fail(Failure::unreadable, ec.message());
  return files;
}

Status write(const fs::path& bundle, std::string_view secretKey) {
  if (sodium_init() < 0) return fail(Failure::noCrypto, "the crypto library could not be started");
  if (secretKey.size() != crypto_sign_SECRETKEYBYTES)
    return fail(Failure::badSecretKey, "the secret key has the wrong length");
  auto files = describe(bundle);
  if (!files.ok()) return files.error();
  // The final newline is part of the signed bytes, so it must be written to disk as well.
  std::string manifest = nlohmann::json{{"files", files.value()}}.dump(1) + "\n";
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size(), reinterpret_cast<const unsigned char*>(secretKey.data()));
  std::string encoded = encodeBase64(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature));

  std::error_code ec;
  // Reached only once the new manifest is signed, so an earlier failure leaves the old seal in
  // place. Clearing the folder also removes stray files that verify would report as added.
  fs::remove_all(bundle / kFolder, ec);
  fs::create_directories(bundle / kFolder, ec);
  if (ec) return fail(Failure::cannotWrite, ec.message());
  auto written = writeFileAtomically(bundle / kManifest, manifest);
  if (written.ok()) written = writeFileAtomically(bundle / kSignature, encoded + "\n");
  if (!written.ok()) return fail(Failure::cannotWrite, written.error().message);
  return {};
}

Status verify(const fs::path& bundle, std::string_view publicKey) {
  std::error_code folderError;
  // A link in place of the seal folder counts as no seal; describe skips that path and would not
  // report it.
  if (!fs::is_directory(fs::symlink_status(bundle / kFolder, folderError)))
    return fail(Failure::missing, "the bundle has no seal");
  auto manifest = readFileBytes(bundle / kManifest);
  auto signatureText = readFileBytes(bundle / kSignature);
  if (!manifest || !signatureText) return fail(Failure::missing, "the bundle has no seal");
  std::string_view encoded(*signatureText);
  // Takes off the one newline that write appends after the Base64 text.
  if (!encoded.empty() && encoded.back() == '\n') encoded.remove_suffix(1);
  auto signature = decodeBase64(encoded);
  if (!signature || !verifyEd25519(*manifest, *signature, publicKey)) {
    return fail(Failure::badSignature, "the seal's signature does not verify");
  }
  // With exceptions off, a parse failure gives a discarded value, which is not an object and so
  // ends as damagedManifest.
  auto listed = nlohmann::json::parse(*manifest, nullptr, false);
  if (!listed.is_object() || !listed.contains("files") || !listed["files"].is_object()) {
    return fail(Failure::damagedManifest, "the seal's manifest is damaged");
  }
  auto described = describe(bundle);
  if (!described.ok()) return described.error();
  const auto& found = described.value();

  // Nothing but the two seal files may sit in the seal folder.
  std::error_code ec;
  for (fs::directory_iterator it(bundle / kFolder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name != "manifest.json" && name != "signature")
      return fail(Failure::added, std::string("added: ") + kFolder + "/" + name);
  }
  const auto& expected = listed["files"];
  for (const auto& [path, item] : expected.items()) {
    auto it = found.find(path);
    if (it == found.end()) return fail(Failure::removed, "removed: " + path);
    // The whole item is compared, so a mode going from 0644 to 0600 counts as a change even when
    // the digest is the same.
    if (*it != item) return fail(Failure::changed, "changed: " + path);
  }
  // Everything listed has been found by now, so only surplus items can still differ.
  for (const auto& [path, item] : found.items()) {
    if (!expected.contains(path)) return fail(Failure::added, "added: " + path);
  }
  return {};
}

}  // namespace seal
}  // namespace qv
