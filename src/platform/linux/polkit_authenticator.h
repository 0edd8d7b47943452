#pragma once

#include <string>

#include "keychain/vault_keychain.h"

namespace qv::gtk {

// Device-owner authentication through polkit: the user authenticates as
// themselves for the application's own action, in the desktop's agent (PAM
// decides between password and fingerprint).
class PolkitAuthenticator : public Authenticator {
 public:
  static constexpr const char* kAction = "local.quorvel.quorvel.auth_self";

  void availability(std::function<void(Availability)> done) override;
  void authenticate(const std::string& reason, std::function<void(bool)> done) override;
};

}  // namespace qv::gtk
