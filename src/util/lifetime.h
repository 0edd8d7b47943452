#pragma once

#include <memory>
#include <utility>

namespace qv {

// Long-lived callbacks (timers, platform signals, process exits) must do
// nothing once the object they call into is gone. An object keeps a Lifetime
// member and wraps such callbacks with guard(); the wrapped callback checks
// the token before it runs.
class Lifetime {
 public:
  Lifetime() : token_(std::make_shared<char>(0)) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  // For callbacks that must run in any case but touch the object only while
  // it exists.
  std::weak_ptr<char> token() const { return token_; }

  template <typename F>
  auto guard(F fn) const {
    return [weak = std::weak_ptr<char>(token_), fn = std::move(fn)](auto&&... args) mutable {
      if (weak.expired()) return;
      fn(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<char> token_;
};

}  // namespace qv
