// quorvel-swap APP NEW OLD: puts the bundle NEW in place of APP and keeps the
// replaced one at OLD, so that a complete bundle stands at APP at every
// instant. The after-quit install script runs it once the program has ended.
#include <cstdio>

#include "update/swap.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quorvel-swap APP NEW OLD\n");
    return 2;
  }
  return qv::swapBundles(argv[1], argv[2], argv[3]) ? 0 : 1;
}
