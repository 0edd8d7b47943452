#pragma once

#include "keychain/vault_keychain.h"

namespace qv::gtk {

// The master passwords in the Secret Service (GNOME Keyring, KWallet): one
// item per vault in the default collection, with the attributes "service"
// and "account". All calls are asynchronous so that an unlock prompt of the
// keyring never freezes the window.
class SecretKeychain : public VaultKeychain {
 public:
  void has(const std::string& account, std::function<void(bool)> done) override;
  void read(const std::string& account,
            std::function<void(std::optional<std::string>)> done) override;
  void save(const std::string& account, const std::string& password,
            std::function<void(bool)> done) override;
  void remove(const std::string& account, std::function<void()> done) override;
};

}  // namespace qv::gtk
