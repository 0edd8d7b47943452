# Run by CPack in its staging folder before it makes the package: whatever
# the build was configured with, the bundle inside a package leaves its
# updates to the package manager, which owns its files.
file(GLOB_RECURSE plists "${CPACK_TEMPORARY_DIRECTORY}/*Info.plist")
list(FILTER plists INCLUDE REGEX "/lib/quorvel/Quorvel\\.app/Contents/Info\\.plist$")
if(NOT plists)
  message(FATAL_ERROR "No Quorvel.app/Contents/Info.plist in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(plist IN LISTS plists)
  file(READ "${plist}" text)
  string(REGEX REPLACE "(<key>QVUpdatesByPackageManager</key>[ \t\r\n]*)<false/>" "\\1<true/>" text "${text}")
  if(NOT text MATCHES "<key>QVUpdatesByPackageManager</key>[ \t\r\n]*<true/>")
    message(FATAL_ERROR "${plist} has no QVUpdatesByPackageManager entry to set")
  endif()
  file(WRITE "${plist}" "${text}")
  message(STATUS "Marked ${plist} as updated by the package manager")
endforeach()
