#include "util/secret_text.h"

#include <sodium.h>

#include <cstring>
#include <new>

namespace qv {
namespace {

// sodium_malloc needs the library initialised; doing it once here keeps
// every caller from having to.
void initialiseSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::bad_alloc();
}

}  // namespace

SecretText::SecretText(std::string_view text) {
  initialiseSodium();
  data_ = static_cast<char*>(sodium_malloc(text.size() + 1));
  if (!data_) throw std::bad_alloc();
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  data_[text.size()] = '\0';
  size_ = text.size();
}

SecretText::~SecretText() { release(); }

SecretText::SecretText(SecretText&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void SecretText::release() noexcept {
  // sodium_free zeroes the buffer before it unlocks and frees it.
  if (data_) sodium_free(data_);
  data_ = nullptr;
  size_ = 0;
}

void wipe(std::string& text) {
  // capacity() covers the short-string buffer inside the object as well.
  sodium_memzero(text.data(), text.capacity());
  text.clear();
}

void wipeStrings(nlohmann::json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipeStrings(item);
  }
}

}  // namespace qv
