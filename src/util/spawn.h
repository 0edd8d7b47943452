#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

namespace qv {

// What the child gets in place of one of ours, for a descriptor it is given
// that should lead nowhere: /dev/null.
inline constexpr int kNull = -1;

struct SpawnOptions {
  // In a session (and process group) of its own, so that it outlives the
  // end of ours and a signal to our group: a detached program.
  bool newSession = false;
  // The child's environment (a list that ends with nullptr); ours when null.
  char* const* environment = nullptr;
};

// The program's one way to start a program (the launch script and what
// keeps its output, the portal helper, the relaunch, the updater's programs
// and its installation after the quit). Starts argv (argv[0] looked up in PATH when it names no folder; the list
// ends with nullptr) with the environment and folder inherited, each of
// `descriptors` (ours or kNull, the child's number) in place, standard input
// from /dev/null unless given, no other descriptor of ours, and every signal
// at its default.
// posix_spawn shares the memory until the program is executed instead of
// copying the page tables of this large process (and making each of its
// pages copy-on-write for the moments in between), as fork would. Answers 0
// or the error number.
int spawnProgram(const std::vector<const char*>& argv,
                 const std::vector<std::pair<int, int>>& descriptors, pid_t* pid,
                 SpawnOptions options = {});

}  // namespace qv
