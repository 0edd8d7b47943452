#include "platform/linux/glib/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/glib/desktop_entry_template.h"
#include "util/defaults.h"
#include "util/desktop_entry_text.h"
#include "util/log.h"

namespace qv::glib {
namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;
// The entries are small; anything larger is not one of ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

std::string entryIn(const char* dataDir, const std::string& appId) {
  return (std::filesystem::path(dataDir) / "applications" / (appId + ".desktop")).string();
}

// The bundle folder a copy's entry names; none for an entry that is not a
// copy's, or that cannot be read.
std::optional<std::string> copyBundleOf(const std::string& file) {
  auto text = readRegularFile(file, kMaxEntryBytes);
  if (!text) return std::nullopt;
  GKeyFile* keys = g_key_file_new();
  std::optional<std::string> bundle;
  if (g_key_file_load_from_data(keys, text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* value = g_key_file_get_string(keys, kGroup, kCopyBundleKey, nullptr)) {
      bundle = value;
      g_free(value);
    }
  }
  g_key_file_free(keys);
  return bundle;
}

// The package's entry with this copy's paths, or none.
std::optional<std::string> entryText(const std::string& appId, const std::string& bundle,
                                     const std::string& executable, const std::string& icon) {
  auto program = execQuoted(executable);
  if (!program || bundle.find('\n') != std::string::npos || icon.find('\n') != std::string::npos) {
    return std::nullopt;
  }
  GKeyFile* keys = g_key_file_new();
  std::optional<std::string> text;
  if (g_key_file_load_from_data(keys, kDesktopEntryTemplate, -1, G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
    g_key_file_set_string(keys, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, (*program + " %u").c_str());
    g_key_file_set_string(keys, kGroup, G_KEY_FILE_DESKTOP_KEY_ICON, icon.c_str());
    g_key_file_set_string(keys, kGroup, G_KEY_FILE_DESKTOP_KEY_STARTUP_WM_CLASS, appId.c_str());
    g_key_file_set_string(keys, kGroup, kCopyBundleKey, bundle.c_str());
    gsize length = 0;
    gchar* data = g_key_file_to_data(keys, &length, nullptr);
    text.emplace(data, length);
    g_free(data);
  }
  g_key_file_free(keys);
  return text;
}

bool ownedByUser(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// GIO finds the handlers of a scheme in the folders' MIME caches, which
// only update-desktop-database writes, and in the user's associations: the
// entry is added to those. No handler was there (no package's entry, no
// other copy's), so the links come here.
void associateLinks(const std::string& appId, const std::string& file) {
  // By its id, which the associations name.
  GDesktopAppInfo* info = g_desktop_app_info_new((appId + ".desktop").c_str());
  if (!info || file != g_desktop_app_info_get_filename(info)) {
    logWarning("Links not associated with the desktop entry: the desktop does not find it", {{"FILE", file}});
    if (info) g_object_unref(info);
    return;
  }
  if (gchar** types = g_desktop_app_info_get_string_list(info, "MimeType", nullptr)) {
    for (gchar** t = types; *t; ++t) {
      if (!g_str_has_prefix(*t, "x-scheme-handler/")) continue;
      GError* error = nullptr;
      if (!g_app_info_add_supports_type(G_APP_INFO(info), *t, &error)) {
        logWarning("Links not associated with the desktop entry", {{"TYPE", *t}, {"ERROR", error->message}});
        g_error_free(error);
      }
    }
    g_strfreev(types);
  }
  g_object_unref(info);
}

}  // namespace

InstalledEntry installedDesktopEntry(const std::string& appId) {
  std::string user = entryIn(g_get_user_data_dir(), appId);
  if (g_file_test(user.c_str(), G_FILE_TEST_IS_REGULAR)) return {true, copyBundleOf(user).has_value()};
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    std::string file = entryIn(*dir, appId);
    if (g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) return {true, copyBundleOf(file).has_value()};
  }
  return {};
}

void installCopyDesktopEntry(const std::string& appId, const std::string& bundle, const std::string& executable,
                             const std::string& icon) {
  if (appId.empty() || bundle.empty() || !ownedByUser(bundle)) return;
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    if (g_file_test(entryIn(*dir, appId).c_str(), G_FILE_TEST_EXISTS)) return;  // an installed package's
  }
  std::string file = entryIn(g_get_user_data_dir(), appId);
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0) {
    // A link or anything else that is not a plain file is the user's doing.
    if (!S_ISREG(info.st_mode)) return;
    auto holder = copyBundleOf(file);
    if (!holder) return;  // the user's own, or an installation's
    std::string holderProgram = (std::filesystem::path(*holder) / "Contents" / "bin" / "quorvel").string();
    if (*holder != bundle && g_file_test(holderProgram.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return;
  }
  auto text = entryText(appId, bundle, executable, icon);
  if (!text) return;
  if (readRegularFile(file, kMaxEntryBytes) == text) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  if (auto written = writeFileAtomically(file, *text); !written.ok()) {
    logWarning("Desktop entry not installed", {{"FILE", file}, {"ERROR", written.error().message}});
    return;
  }
  logInfo("Desktop entry installed for this copy", {{"FILE", file}, {"BUNDLE", bundle}});
  associateLinks(appId, file);
}

}  // namespace qv::glib
