#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv {

// A bundle's seal: "Contents/_CodeSignature/manifest.json" lists every
// folder, file and link of the bundle (a file with its SHA-256 and mode, a
// folder with its mode, a link with its target), and
// "Contents/_CodeSignature/signature" holds the Base64 Ed25519 signature of
// the manifest's exact bytes. A failure is in the seal domain, with the
// reason as its text.
namespace seal {

enum class Failure {
  notABundle = 1,   // no bundle folder there
  unreadable,       // a file, link or folder could not be read
  linkLeaves,       // a link points outside the bundle
  unsupportedType,  // neither folder, file nor link
  noCrypto,         // the crypto library could not be started
  badSecretKey,     // the secret key has the wrong length
  cannotWrite,      // the seal's files could not be written
  missing,          // the bundle has no seal
  badSignature,     // the signature does not verify
  damagedManifest,  // the manifest is not a list of files
  added,            // the bundle holds more than the manifest lists
  removed,          // the bundle lacks something the manifest lists
  changed,          // something differs from what the manifest lists
};

inline constexpr const char* kFolder = "Contents/_CodeSignature";
inline constexpr const char* kManifest = "Contents/_CodeSignature/manifest.json";
inline constexpr const char* kSignature = "Contents/_CodeSignature/signature";

// What the bundle holds now, outside its seal folder. Links that leave the
// bundle and anything but folders, files and links are refused.
// The files as the manifest lists them.
Result<nlohmann::json> describe(const std::filesystem::path& bundle);

// Writes the seal with a 64-byte Ed25519 secret key (libsodium's form).
Status write(const std::filesystem::path& bundle, std::string_view secretKey);

// Checks the seal with a 32-byte public key: the signature, then that the
// bundle holds exactly what the manifest lists.
Status verify(const std::filesystem::path& bundle, std::string_view publicKey);

}  // namespace seal

// A whole file's bytes; none when it cannot be read.
std::optional<std::string> readFileBytes(const std::filesystem::path& file);

// SHA-256 of a file's content as lower-case hexadecimal; none when unreadable.
std::optional<std::string> sha256OfFile(const std::filesystem::path& file);

}  // namespace qv
