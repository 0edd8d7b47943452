# Run by the build (cmake/build_id.cmake): computes the build identifier and
# writes the source that carries it and the bundle's stamp, each only when it
# changes.
file(STRINGS "${SOURCES}" sources)
set(digest "")
foreach(source IN LISTS sources)
  file(SHA256 "${source}" hash)
  file(RELATIVE_PATH name "${ROOT}" "${source}")
  string(APPEND digest "${name} ${hash}\n")
endforeach()
file(READ "${CONFIGURATION}" configuration)
string(SHA256 id "${digest}${configuration}")

set(text "// Written by cmake/build_id_write.cmake for each build: not to be edited.
#include \"util/build_id.h\"

namespace qv {
namespace {
// Kept whole in the part's file, where findBuildId() reads it.
[[gnu::used]] constexpr char kStamp[] = \"QVBUILDID:${id}\";
static_assert(sizeof(kStamp) == kBuildStampPrefix.size() + kBuildIdLength + 1);
}  // namespace

const char* buildId() { return kStamp + kBuildStampPrefix.size(); }

}  // namespace qv
")
function(write_if_changed path content)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()
write_if_changed("${OUTPUT}" "${text}")
write_if_changed("${STAMP}" "${id}\n")
