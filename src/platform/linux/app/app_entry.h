#pragma once

// The one interface between the program's executable (launcher.cpp) and the
// rest of the program, which it loads from Contents/lib/libquorvel-app.so: C
// types only, so that the two need not be of one build.

extern "C" {

// The launch script that the executable started before it loaded the rest:
// its process id (0: none was started), the reading end of the pipe that
// takes its output, and the script's path.
struct QvLaunchedAhead {
  int pid;
  int output;
  const char* script;
};

// The program's main(); `ahead` is never null.
int qv_app_main(int argc, char** argv, const QvLaunchedAhead* ahead);
}

// The library and its entry, as the executable finds them.
inline constexpr const char* kAppLibrary = "libquorvel-app.so";
inline constexpr const char* kAppEntry = "qv_app_main";
