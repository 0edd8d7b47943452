#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// N_() marks a text that is translated later, where it is shown (a constant,
// a text handed on as data); tr() translates at once. Both are the keywords
// that the message template is extracted with (po/CMakeLists.txt).
#define N_(text) text

namespace qv {

// The program's translation of one of its own texts: gettext in the
// program, set once at start before any text is made; none (unit tests, the
// helper programs) gives every text as it is. Only the texts that the user
// sees in the program's own windows and the desktop's surfaces go through
// it: the page and the log keep theirs in English, since the page may match
// them and the log is read by developers.
using Translator = const char* (*)(const char* message);
void setTranslator(Translator translator);

const char* tr(const char* message);
inline std::string tr(const std::string& message) { return tr(message.c_str()); }

// `pattern` (a translated text) with its placeholders filled in order:
// "%s" takes the next value, "%N$s" the Nth, so that a translation may
// reorder them; "%%" is a "%". A placeholder without a value stays as it is.
std::string fillText(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace qv
