// The signature check on its own: signatures that satisfy the verification
// equation but break the encoding rules are refused as firmly as forged ones.

#include <sodium.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "update/archive_check.h"

namespace qv {
namespace {

struct Signer {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(publicKey, secretKey);
  }
  std::string key() const { return {reinterpret_cast<const char*>(publicKey), sizeof publicKey}; }
  std::string sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secretKey);
    return {reinterpret_cast<const char*>(sig), sizeof sig};
  }
  // R = the neutral point and S = H(R || A || M) * a: the equation
  // [S]B = R + [H]A holds, but R is a point of small order.
  std::string signWithNeutralR(const std::string& message) const {
    unsigned char r[32] = {1};
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, r, sizeof r);
    crypto_hash_sha512_update(&state, publicKey, sizeof publicKey);
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                              message.size());
    crypto_hash_sha512_final(&state, hash);
    unsigned char h[32];
    crypto_core_ed25519_scalar_reduce(h, hash);
    unsigned char expanded[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(expanded, secretKey, 32);  // the seed's hash; its first half is a
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    std::memset(expanded + 32, 0, 32);
    unsigned char a[32];
    crypto_core_ed25519_scalar_reduce(a, expanded);
    unsigned char s[32];
    crypto_core_ed25519_scalar_mul(s, h, a);
    return std::string(reinterpret_cast<const char*>(r), 32) + std::string(reinterpret_cast<const char*>(s), 32);
  }
};

// The neutral point encoded with y = p + 1 instead of y = 1.
std::string nonCanonicalNeutral() {
  std::string y(32, '\xff');
  y[0] = '\xee';
  y[31] = '\x7f';
  return y;
}

std::string canonicalNeutral() {
  std::string y(32, '\0');
  y[0] = 1;
  return y;
}

TEST(ArchiveCheckTest, OnlyGenuineSignaturesInStrictEncodingVerify) {
  Signer signer;
  const std::string message(3 << 20, 'q');
  struct Case {
    const char* name;
    std::function<void(std::string& message, std::string& signature, std::string& key)> alter;
    bool verifies;
  };
  const Case cases[] = {
      {"genuine", [](auto&, auto&, auto&) {}, true},
      {"the last byte of the message changed", [](auto& m, auto&, auto&) { m.back() ^= 1; }, false},
      {"a neutral R with the S that satisfies the equation",
       [&](auto& m, auto& s, auto&) { s = signer.signWithNeutralR(m); }, false},
      {"the neutral point as the key, canonically encoded",
       [](auto&, auto& s, auto& k) {
         k = canonicalNeutral();
         s = canonicalNeutral() + std::string(32, '\0');
       },
       false},
      {"the neutral point as the key, encoded as y = p + 1",
       [](auto&, auto& s, auto& k) {
         k = nonCanonicalNeutral();
         s = canonicalNeutral() + std::string(32, '\0');
       },
       false},
      {"a key that is no point of the curve",
       [](auto&, auto&, auto& k) {
         k.assign(32, '\0');
         k[0] = 2;  // y = 2 gives no x
       },
       false},
      {"a signature one byte short", [](auto&, auto& s, auto&) { s.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    std::string m = message, signature = signer.sign(message), key = signer.key();
    c.alter(m, signature, key);
    EXPECT_EQ(verifyEd25519(m, signature, key), c.verifies) << c.name;
  }
}

}  // namespace
}  // namespace qv
