#include "platform/linux/app/translations.h"

#include <libintl.h>

#include <clocale>

#include "util/log.h"
#include "util/translate.h"

namespace qv::posix {
namespace {

constexpr const char* kDomain = "quorvel";

const char* translate(const char* message) { return dgettext(kDomain, message); }

}  // namespace

void useTranslations(const std::string& localeDir) {
  // The locale as gtk_init chooses it, which comes later: the texts made
  // before it (the menus, the updater's configuration) are already in the
  // user's language. gettext follows LANGUAGE over LC_MESSAGES, except under
  // "C" (and under C.UTF-8 too with Debian 13's glibc, 2.41, not with
  // Debian 12's, 2.36: there only an installed locale translates). A locale that is not installed
  // leaves "C": C.UTF-8 in its place keeps LANGUAGE heeded where glibc allows it, and setlocale
  // changes nothing when it fails, so gtk_init's own call leaves this one in place.
  if (!std::setlocale(LC_ALL, "")) {
    logWarning(
        "The locale of the environment is not installed: C.UTF-8 instead, translated only by "
        "LANGUAGE");
    std::setlocale(LC_ALL, "C.UTF-8");
  }
  // An empty folder (no bundle found) leaves gettext's default, where no
  // catalogue of ours is: every text stays English.
  if (!localeDir.empty() && !bindtextdomain(kDomain, localeDir.c_str())) {
    logWarning("Could not bind the program's text domain", {{"FOLDER", localeDir}});
  }
  // The catalogues are UTF-8, and so is every text that GTK and D-Bus take,
  // whatever the locale's own character set.
  bind_textdomain_codeset(kDomain, "UTF-8");
  setTranslator(translate);
}

}  // namespace qv::posix
