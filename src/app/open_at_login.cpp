/*
 * Writes, recognises and removes one autostart file. exec() builds the command line that
 * entryText() writes and that enabled() and setEnabled(false) compare with the file, so a change
 * to its quoting or argument makes entries already written read as off. The state is read from
 * disk at each call and not cached.
 */
#include "app/open_at_login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/defaults.h"
#include "util/desktop_entry_text.h"

namespace qv {
namespace {

// The entries are small; anything larger is not one of ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

Error fileError(int code) { return Error{domain::kFile, code, std::strerror(code)}; }

// The entry's text when it is a plain file (a link is not followed).
std::optional<std::string> readEntry(const std::filesystem::path& file) {
  // lstat describes the link itself, so a link fails the regular file test.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return readRegularFile(file, kMaxEntryBytes);
}

}  // namespace

// Members initialise in declaration order: entry_ reads folder_ and copy.appId before copy_ takes
// the parameter's contents.
OpenAtLogin::OpenAtLogin(std::filesystem::path folder, Copy copy)
    : folder_(std::move(folder)), entry_(folder_ / (copy.appId + ".desktop")), copy_(std::move(copy)) {}

// Two layers of escaping, inner first: the program is quoted for the Exec syntax, then the whole
// line for the key file. None when either cannot express it.
std::optional<std::string> OpenAtLogin::exec() const {
  auto program = execQuoted(copy_.program);
  if (!program) return std::nullopt;
  return keyFileValue(*program + " " + kHiddenArgument);
}

std::optional<std::string> OpenAtLogin::entryText() const {
  auto command = exec();
  auto bundle = keyFileValue(copy_.bundle);
  auto icon = keyFileValue(copy_.icon);
  // An empty icon only drops its line, but an empty program leaves nothing to start.
  if (!command || !bundle || !icon || copy_.program.empty()) return std::nullopt;
  std::string text = "[Desktop Entry]\nType=Application\nName=Quorvel\n";
  text += "Comment=Starts Quorvel at login, behind its tray icon\n";
  text += "Exec=" + *command + "\n";
  if (!icon->empty()) text += "Icon=" + *icon + "\n";
  text += "Terminal=false\n";
  text += std::string(kBundleKey) + "=" + *bundle + "\n";
  return text;
}

bool OpenAtLogin::enabled() const {
  auto text = readEntry(entry_);
  auto command = exec();
  if (!text || !command || desktopEntryValue(*text, "Exec") != command) return false;
  return desktopEntryValue(*text, "Hidden") != "true" &&
         desktopEntryValue(*text, "X-GNOME-Autostart-enabled") != "false";
}

Status OpenAtLogin::setEnabled(bool on) {
  if (on) {
    auto text = entryText();
    if (!text) return fileError(EINVAL);
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return fileError(ec.value());
    // A rename replaces a link planted at the entry's name, never its target.
    return writeFileAtomically(entry_, *text);
  }
  auto text = readEntry(entry_);
  // No plain file means nothing of ours to remove, which counts as success; a link stays.
  if (!text) return {};
  auto bundle = keyFileValue(copy_.bundle);
  auto command = exec();
  // Either mark is enough, so an entry whose Exec was edited is still known by its bundle key.
  bool ours = (bundle && desktopEntryValue(*text, kBundleKey) == *bundle) ||
              (command && desktopEntryValue(*text, "Exec") == *command);
  if (!ours) return {};
  // An entry that vanished since it was read is already in the wanted state.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return fileError(errno);
  return {};
}

}  // namespace qv
