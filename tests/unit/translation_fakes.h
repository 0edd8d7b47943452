#pragma once

#include <set>
#include <string>

#include "util/translate.h"

namespace qv::test {

// While it lives, every text goes through a translation that marks it:
// "File" becomes "[File]", so that a test tells a translated text from its
// English one. Main thread only, as the tests are.
class MarkedTranslation {
 public:
  MarkedTranslation() { setTranslator(mark); }
  ~MarkedTranslation() { setTranslator(nullptr); }
  MarkedTranslation(const MarkedTranslation&) = delete;
  MarkedTranslation& operator=(const MarkedTranslation&) = delete;

 private:
  static const char* mark(const char* message) {
    // Kept for the program's life, as a catalogue's texts are.
    static std::set<std::string> marked;
    return marked.insert("[" + std::string(message) + "]").first->c_str();
  }
};

}  // namespace qv::test
