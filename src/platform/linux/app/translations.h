#pragma once

#include <string>

namespace qv::posix {

// The program's texts in the user's language, from the catalogues in
// `localeDir` (the bundle's Contents/Resources/locale, so that a copy run
// from its folder is translated too). Called once at start, before any
// text is made and before any other thread runs.
void useTranslations(const std::string& localeDir);

}  // namespace qv::posix
