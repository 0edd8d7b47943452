// A seal's manifest. The manifest is read only once its signature holds, so
// each input is signed here with a key of this run and checked against a
// small bundle: the reading of the manifest is what is fuzzed.
#include <sodium.h>

#include <string>

#include "fuzz_util.h"
#include "update/seal.h"

namespace {

struct Bundle {
  Bundle() {
    if (sodium_init() < 0) __builtin_trap();
    crypto_sign_keypair(publicKey, secretKey);
    root = qv::fuzz::scratch() / "Quorvel.app";
    std::filesystem::create_directories(root / "Contents/bin");
    std::filesystem::create_directories(root / "Contents/_CodeSignature");
    qv::fuzz::writeFile(root / "Contents/Info.plist", "<plist/>");
    qv::fuzz::writeFile(root / "Contents/bin/quorvel", "#!/bin/sh\n");
    std::filesystem::create_symlink("quorvel", root / "Contents/bin/link");
  }
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  std::filesystem::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bundle bundle;
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, data, size, bundle.secretKey);
  char encoded[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, signature, sizeof signature,
                    sodium_base64_VARIANT_ORIGINAL);
  qv::fuzz::writeFile(bundle.root / qv::seal::kManifest, qv::fuzz::bytes(data, size));
  qv::fuzz::writeFile(bundle.root / qv::seal::kSignature, std::string(encoded) + "\n");
  (void)qv::seal::verify(
      bundle.root,
      std::string_view(reinterpret_cast<const char*>(bundle.publicKey), sizeof bundle.publicKey));
  return 0;
}
