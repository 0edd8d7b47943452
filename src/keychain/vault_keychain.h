#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/secret_text.h"

namespace qv {

// One master password per vault in the desktop's secret store. Every answer
// comes back on the main loop; a locked or missing store answers false or
// none, never an error and never a copy kept elsewhere. Passwords travel as
// SecretText both ways, so that every buffer that held one is wiped.
class VaultKeychain {
 public:
  static constexpr const char* kService = "Quorvel master password";
  static constexpr const char* kLabel = "Quorvel master password";

  virtual ~VaultKeychain() = default;
  virtual void has(const std::string& account, std::function<void(bool)> done) = 0;
  virtual void read(const std::string& account,
                    std::function<void(std::optional<SecretText>)> done) = 0;
  // Replaces the password of an existing item, or adds one.
  virtual void save(const std::string& account, const SecretText& password,
                    std::function<void(bool)> done) = 0;
  virtual void remove(const std::string& account, std::function<void()> done) = 0;
};

// Device-owner authentication (the user proves they are the account's owner).
class Authenticator {
 public:
  struct Availability {
    bool canEvaluate = false;
    bool fingerprint = false;  // fingers are enrolled for this user
  };
  static constexpr const char* kUnlockReason = "unlock Quorvel";

  virtual ~Authenticator() = default;
  virtual void availability(std::function<void(Availability)> done) = 0;
  virtual void authenticate(const std::string& reason, std::function<void(bool)> done) = 0;
};

}  // namespace qv
