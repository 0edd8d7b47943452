#include "update/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace qv {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> exchangeAllowed{true};

void reach(const std::function<void(int)>& checkpoint, int step) {
  if (checkpoint) checkpoint(step);
}

bool renamePath(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace

void allowBundleExchange(bool allowed) { exchangeAllowed = allowed; }

Status swapBundles(const fs::path& app, const fs::path& incoming, const fs::path& old,
                   const std::function<void(int)>& checkpoint) {
  std::error_code ec;
  fs::path folder = app.parent_path();
  fs::path next = folder / (".Quorvel-new-" + std::to_string(::getpid()) + ".app");
  fs::remove_all(old, ec);
  fs::remove_all(next, ec);
  // errno is read at once: undoing a step sets it again.
  auto failure = [](int code, const std::string& what) {
    return Error{domain::kFile, code, what + ": " + std::strerror(code)};
  };

  // 1. The new bundle beside the running one, where a rename can reach.
  bool copied = false;
  if (!renamePath(incoming, next)) {
    int code = errno;
    if (code != EXDEV)
      return failure(code, "Cannot move " + incoming.string() + " to " + next.string());
    fs::copy(incoming, next, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      auto error = Error{domain::kFile, ec.value(),
                         "Cannot copy " + incoming.string() + ": " + ec.message()};
      fs::remove_all(next, ec);
      return error;
    }
    copied = true;
  }
  reach(checkpoint, 1);
  // Gives the new bundle back to where it came from after a failure.
  auto giveBack = [&] {
    std::error_code ignored;
    if (copied || !renamePath(next, incoming)) fs::remove_all(next, ignored);
  };
  auto done = [&]() -> Status {
    std::error_code ignored;
    if (copied) fs::remove_all(incoming, ignored);
    return {};
  };

  // 2. One atomic exchange: the program's path never stands empty.
  if (exchangeAllowed && ::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, app.c_str(), RENAME_EXCHANGE) == 0) {
    reach(checkpoint, 2);
    if (!renamePath(next, old)) fs::remove_all(next, ec);
    reach(checkpoint, 3);
    return done();
  }
  if (int code = errno; exchangeAllowed && code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) {
    auto error = failure(code, "Cannot exchange " + next.string() + " with " + app.string());
    giveBack();
    return error;
  }

  // The file system cannot exchange: two moves, the first undone on failure.
  if (!renamePath(app, old)) {
    int code = errno;
    auto error = failure(code, "Cannot move " + app.string() + " to " + old.string());
    giveBack();
    return error;
  }
  reach(checkpoint, 4);
  if (!renamePath(next, app)) {
    int code = errno;
    auto error = failure(code, "Cannot move " + next.string() + " to " + app.string());
    renamePath(old, app);
    giveBack();
    return error;
  }
  reach(checkpoint, 5);
  return done();
}

}  // namespace qv
