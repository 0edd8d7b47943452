#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

// A bundle's seal: "Contents/_CodeSignature/manifest.json" lists every
// folder, file and link of the bundle (a file with its SHA-256 and mode, a
// folder with its mode, a link with its target), and
// "Contents/_CodeSignature/signature" holds the Base64 Ed25519 signature of
// the manifest's exact bytes. Every function answers none on success, else
// the reason.
namespace seal {

inline constexpr const char* kFolder = "Contents/_CodeSignature";
inline constexpr const char* kManifest = "Contents/_CodeSignature/manifest.json";
inline constexpr const char* kSignature = "Contents/_CodeSignature/signature";

// What the bundle holds now, outside its seal folder. Links that leave the
// bundle and anything but folders, files and links are refused.
std::optional<std::string> describe(const std::filesystem::path& bundle, nlohmann::json& files);

// Writes the seal with a 64-byte Ed25519 secret key (libsodium's form).
std::optional<std::string> write(const std::filesystem::path& bundle, std::string_view secretKey);

// Checks the seal with a 32-byte public key: the signature, then that the
// bundle holds exactly what the manifest lists.
std::optional<std::string> verify(const std::filesystem::path& bundle, std::string_view publicKey);

}  // namespace seal

// A whole file's bytes; none when it cannot be read.
std::optional<std::string> readFileBytes(const std::filesystem::path& file);

// SHA-256 of a file's content as lower-case hexadecimal; none when unreadable.
std::optional<std::string> sha256OfFile(const std::filesystem::path& file);

}  // namespace qv
