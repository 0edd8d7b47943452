#pragma once

#include <gio/gio.h>

#include "keychain/vault_keychain.h"

namespace qv::secret {

// The master passwords in the Secret Service (GNOME Keyring, KWallet): one
// item per vault in the default collection, with the attributes "service"
// and "account". All calls are asynchronous so that an unlock prompt of the
// keyring never freezes the window; calls still pending when the keychain
// goes are cancelled.
class SecretKeychain : public VaultKeychain {
 public:
  SecretKeychain() : cancellable_(g_cancellable_new()) {}
  ~SecretKeychain() override;
  SecretKeychain(const SecretKeychain&) = delete;
  SecretKeychain& operator=(const SecretKeychain&) = delete;

  void has(const std::string& account, std::function<void(bool)> done) override;
  void read(const std::string& account,
            std::function<void(std::optional<SecretText>)> done) override;
  void save(const std::string& account, const SecretText& password,
            std::function<void(bool)> done) override;
  void remove(const std::string& account, std::function<void()> done) override;

 private:
  GCancellable* cancellable_;
};

}  // namespace qv::secret
