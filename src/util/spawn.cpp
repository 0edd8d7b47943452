/*
 * Builds the list of steps the child performs before it executes the program, plus its signal and
 * session attributes, then hands both to posix_spawnp. The steps run in the order they were added,
 * so descriptors are placed first and the rest closed last.
 */
#include "util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace qv {

int spawnProgram(const std::vector<const char*>& argv,
                 const std::vector<std::pair<int, int>>& descriptors, pid_t* pid,
                 SpawnOptions options) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  int highest = STDERR_FILENO;
  bool input = false;
  for (auto [ours, theirs] : descriptors) {
    if (ours == kNull) {
      posix_spawn_file_actions_addopen(&actions, theirs, "/dev/null",
                                       theirs == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    } else {
      // Also clears close-on-exec where `ours` already is `theirs`.
      posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    }
    input = input || theirs == STDIN_FILENO;
    highest = std::max(highest, theirs);
  }
  if (!input) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Must come last, since it could close sources that the dup2 steps still need. With a highest
  // child number of 3 it closes from 4 up; 0 to 2 always stay.
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Ignored signals stay ignored across an exec, so they are reset explicitly.
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  int error = posix_spawnp(pid, argv[0], &actions, &attributes,
                           const_cast<char* const*>(argv.data()),
                           options.environment ? options.environment : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

}  // namespace qv
