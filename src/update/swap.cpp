#include "update/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace qv {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> exchangeAllowed{true};

void reach(const std::function<void(int)>& checkpoint, int step) {
  if (checkpoint) checkpoint(step);
}

bool move(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace

void allowBundleExchange(bool allowed) { exchangeAllowed = allowed; }

bool swapBundles(const fs::path& app, const fs::path& incoming, const fs::path& old,
                 const std::function<void(int)>& checkpoint) {
  std::error_code ec;
  fs::path folder = app.parent_path();
  fs::path next = folder / (".Quorvel-new-" + std::to_string(::getpid()) + ".app");
  fs::remove_all(old, ec);
  fs::remove_all(next, ec);

  // 1. The new bundle beside the running one, where a rename can reach.
  bool copied = false;
  if (!move(incoming, next)) {
    if (errno != EXDEV) return false;
    fs::copy(incoming, next, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      fs::remove_all(next, ec);
      return false;
    }
    copied = true;
  }
  reach(checkpoint, 1);
  // Gives the new bundle back to where it came from after a failure.
  auto giveBack = [&] {
    std::error_code ignored;
    if (copied || !move(next, incoming)) fs::remove_all(next, ignored);
  };
  auto done = [&] {
    std::error_code ignored;
    if (copied) fs::remove_all(incoming, ignored);
    return true;
  };

  // 2. One atomic exchange: the program's path never stands empty.
  if (exchangeAllowed && ::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, app.c_str(), RENAME_EXCHANGE) == 0) {
    reach(checkpoint, 2);
    if (!move(next, old)) fs::remove_all(next, ec);
    reach(checkpoint, 3);
    return done();
  }
  if (exchangeAllowed && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    giveBack();
    return false;
  }

  // The file system cannot exchange: two moves, the first undone on failure.
  if (!move(app, old)) {
    giveBack();
    return false;
  }
  reach(checkpoint, 4);
  if (!move(next, app)) {
    move(old, app);
    giveBack();
    return false;
  }
  reach(checkpoint, 5);
  return done();
}

}  // namespace qv
