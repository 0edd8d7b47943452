#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

// Text such as a master password: one buffer that is never copied and is
// wiped when it goes (destruction, moving from, assigning over). Move-only,
// so that a copy cannot outlive the call that needed it without saying so.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  ~SecretText();
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  std::string_view view() const { return {data_, size_}; }
  // NUL-terminated, for C APIs; the text itself may hold a NUL.
  const char* c_str() const { return data_ ? data_ : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void release() noexcept;

  char* data_ = nullptr;  // sodium_malloc'd: guarded, locked, wiped on free
  std::size_t size_ = 0;
};

// Zeroes a string's whole buffer, spare capacity included, then empties it.
void wipe(std::string& text);
// Wipes every string (values and object keys' values) in a JSON value,
// nested ones too, so that a parsed message that held a password can go.
void wipeStrings(nlohmann::json& value);

}  // namespace qv
