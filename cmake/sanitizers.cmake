# Sanitizers apply to the program and the tests, but not to the web process
# extension: the web process is not instrumented and cannot load it.
add_library(quorvel_sanitize INTERFACE)
if(QUORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVEL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # Every library the targets link is instrumented for coverage; the targets
  # themselves add libFuzzer's main. Nothing here loads WebKit, so every
  # undefined-behaviour check is on and fatal.
  target_compile_options(quorvel_sanitize INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(quorvel_sanitize INTERFACE -fsanitize=address,undefined)
elseif(QUORVEL_SANITIZE STREQUAL "thread")
  target_compile_options(quorvel_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(quorvel_sanitize INTERFACE -fsanitize=thread)
elseif(QUORVEL_SANITIZE)
  # "vptr" is left out: it checks a polymorphic object's dynamic type through
  # its RTTI, and WebKitGTK and JavaScriptCore are built without RTTI. Their
  # objects reach code that is instantiated in our binary (JSC::VM::~VM()
  # releases std::shared_ptr control blocks through
  # _Sp_counted_base::_M_release_last_use_cold), where the check then reports
  # every call as a type mismatch. Every other check stays on and fatal, so
  # undefined behaviour in our own code still ends the run.
  target_compile_options(quorvel_sanitize INTERFACE
    -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(quorvel_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr)
endif()
