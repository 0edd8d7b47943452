#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "keychain/vault_keychain.h"

namespace qv::polkit {

// Device-owner authentication through polkit: the user authenticates as
// themselves for the application's own action, in the desktop's agent (PAM
// decides between password and fingerprint). Unlocking is offered only when
// the user can be asked: the rules decide alone, or an authentication agent
// runs in the user's session. Questions still pending when the
// authenticator goes are cancelled.
class PolkitAuthenticator : public Authenticator {
 public:
  static constexpr const char* kAction = "local.quorvel.quorvel.auth_self";

  PolkitAuthenticator();
  ~PolkitAuthenticator() override;
  PolkitAuthenticator(const PolkitAuthenticator&) = delete;
  PolkitAuthenticator& operator=(const PolkitAuthenticator&) = delete;

  void availability(std::function<void(Availability)> done) override;
  void authenticate(const std::string& reason, std::function<void(bool)> done) override;

 struct Kept;

 private:
  GCancellable* cancellable_;
  std::shared_ptr<Kept> kept_;
};

}  // namespace qv::polkit
