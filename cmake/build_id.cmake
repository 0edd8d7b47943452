# The build identifier (src/util/build_id.h): one for the program, its
# modules and the web process extension, and the bundle's stamp
# Contents/build-id. It is the SHA-256 of every source of the build (the
# files under src/ and cmake/ and the root CMakeLists.txt) and of the
# configuration that compiles them, so it is the same for all parts of one
# build, changes with any source, compiler or option, and two builds of the
# same sources with the same tools agree (the build stays reproducible).
# The libraries the parts link are not in it: what crosses between the parts
# is the program's own C++ types and the C interfaces of GTK and GLib.
file(GLOB_RECURSE quorvel_build_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
     "${PROJECT_SOURCE_DIR}/src/*" "${PROJECT_SOURCE_DIR}/cmake/*")
list(APPEND quorvel_build_sources "${PROJECT_SOURCE_DIR}/CMakeLists.txt")
list(SORT quorvel_build_sources)
set(build_id_dir "${CMAKE_BINARY_DIR}/build-id")
string(REPLACE ";" "\n" lines "${quorvel_build_sources}")
file(CONFIGURE OUTPUT "${build_id_dir}/sources.txt" CONTENT "${lines}\n" @ONLY)
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
file(CONFIGURE OUTPUT "${build_id_dir}/configuration.txt" CONTENT
"${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} ${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION}
${CMAKE_BUILD_TYPE} ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} ${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${build_type}}
${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_MODULE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}
sanitize=${QUORVEL_SANITIZE} fuzz=${QUORVEL_FUZZ} version=${PROJECT_VERSION} build=${QUORVEL_BUILD_NUMBER}
id=${QUORVEL_BUNDLE_ID} managed=${QUORVEL_PACKAGE_MANAGED} feed=${QUORVEL_UPDATE_URL} key=${QUORVEL_UPDATE_PUBLIC_KEY}
" @ONLY)

set(QUORVEL_BUILD_STAMP "${QUORVEL_BUNDLE_DIR}/Contents/build-id")
# Written only when the identifier changes: a build without changes relinks nothing.
add_custom_command(
  OUTPUT "${build_id_dir}/build_id_value.cpp" "${QUORVEL_BUILD_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -DSOURCES=${build_id_dir}/sources.txt
          -DCONFIGURATION=${build_id_dir}/configuration.txt -DROOT=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${build_id_dir}/build_id_value.cpp -DSTAMP=${QUORVEL_BUILD_STAMP}
          -P "${PROJECT_SOURCE_DIR}/cmake/build_id_write.cmake"
  DEPENDS ${quorvel_build_sources} "${build_id_dir}/sources.txt" "${build_id_dir}/configuration.txt"
  COMMENT "Stamping the build")
add_library(quorvel_build_id STATIC "${build_id_dir}/build_id_value.cpp")
set_target_properties(quorvel_build_id PROPERTIES CXX_VISIBILITY_PRESET hidden)
target_include_directories(quorvel_build_id PRIVATE "${PROJECT_SOURCE_DIR}/src")
