// The signature check on its own: signatures that satisfy the verification
// equation but break the encoding rules are refused as firmly as forged ones.

#include <sodium.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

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
    unsigned char h[32], s[32], a[32];
    challenge(r, publicKey, message, h);
    secretScalar(a);
    crypto_core_ed25519_scalar_mul(s, h, a);
    return bytes(r) + bytes(s);
  }
  // A key with a part of order 8, the genuine key plus such a point, and a
  // signature that the equation takes for it: made with the genuine secret
  // and a nonce for which H(R || A' || M) is a multiple of 8.
  std::pair<std::string, std::string> signWithSmallOrderPartInKey(const std::string& message) const {
    static const unsigned char kOrder8[32] = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                              0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                              0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
    unsigned char key[32], a[32];
    EXPECT_EQ(crypto_core_ed25519_add(key, publicKey, kOrder8), 0);
    secretScalar(a);
    while (true) {
      unsigned char r[32], R[32], h[32], ha[32], s[32];
      crypto_core_ed25519_scalar_random(r);
      EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(R, r), 0);
      challenge(R, key, message, h);
      if (h[0] & 7) continue;
      crypto_core_ed25519_scalar_mul(ha, h, a);
      crypto_core_ed25519_scalar_add(s, r, ha);
      return {bytes(R) + bytes(s), bytes(key)};
    }
  }

 private:
  static std::string bytes(const unsigned char (&b)[32]) { return {reinterpret_cast<const char*>(b), 32}; }
  // H(R || A || M) reduced modulo the group order.
  static void challenge(const unsigned char* r, const unsigned char* key, const std::string& message,
                        unsigned char* h) {
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, r, 32);
    crypto_hash_sha512_update(&state, key, 32);
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                              message.size());
    crypto_hash_sha512_final(&state, hash);
    crypto_core_ed25519_scalar_reduce(h, hash);
  }
  // The secret scalar a: the first half of the seed's hash, clamped.
  void secretScalar(unsigned char* a) const {
    unsigned char expanded[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(expanded, secretKey, 32);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    std::memset(expanded + 32, 0, 32);
    crypto_core_ed25519_scalar_reduce(a, expanded);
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
      // libsodium's own verification takes this one.
      {"a key with a part of small order",
       [&](auto& m, auto& s, auto& k) { std::tie(s, k) = signer.signWithSmallOrderPartInKey(m); }, false},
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
