/*
 * Swaps a text for its translation through one process-wide function pointer, and fills
 * placeholders in a single left-to-right pass. Inserted values are not scanned again, so a "%s"
 * inside one stays literal.
 */
#include "util/translate.h"

#include <atomic>

namespace qv {
namespace {

// Set before the threads start, read from any of them.
std::atomic<Translator> gTranslator{nullptr};

}  // namespace

void setTranslator(Translator translator) { gTranslator.store(translator); }

const char* tr(const char* message) {
  Translator translator = gTranslator.load();
  // gettext answers an empty msgid with the catalogue's header, so empty text never reaches the
  // translator.
  if (!translator || !message || !*message) return message;
  const char* translated = translator(message);
  return translated ? translated : message;
}

std::string fillText(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    if (pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t end = i + 1;
    size_t index = next;
    bool positional = false;
    if (pattern[end] >= '1' && pattern[end] <= '9') {
      size_t n = 0;
      // At most three digits are read, so n stays below 1000.
      while (end < pattern.size() && end - i <= 3 && pattern[end] >= '0' && pattern[end] <= '9') {
        n = n * 10 + size_t(pattern[end] - '0');
        ++end;
      }
      if (end < pattern.size() && pattern[end] == '$') {
        positional = true;
        index = n - 1;
        ++end;
      } else {
        end = i + 1;
      }
    }
    if (end < pattern.size() && pattern[end] == 's' && index < values.size()) {
      out += values.begin()[index];
      // A numbered placeholder leaves the counter alone: "%2$s %s" with a and b gives "b a".
      if (!positional) ++next;
      i = end;
      continue;
    }
    out += c;  // not a placeholder of ours: kept
  }
  return out;
}

}  // namespace qv
