#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

namespace qv::glib {

// Starts argv (argv[0] looked up in PATH when it names no folder; the list
// ends with nullptr) with the environment and folder inherited, standard
// input from /dev/null, each of `descriptors` (ours, the child's number) in
// place, no other descriptor of ours, and every signal at its default.
// posix_spawn shares the memory until the program is executed instead of
// copying the page tables of this large process (and making each of its
// pages copy-on-write for the moments in between), as fork would. Answers 0
// or the error number.
int spawnProgram(const std::vector<const char*>& argv,
                 const std::vector<std::pair<int, int>>& descriptors, pid_t* pid);

}  // namespace qv::glib
