# The relocatable bundle: everything the program needs sits below one folder,
# found at run time from the executable's own path. This file places the
# targets that the folders define into it, assembles its resources and says
# how it is installed.
set(QUORVEL_BUNDLE_DIR "${CMAKE_BINARY_DIR}/Quorvel.app")
set(contents "${QUORVEL_BUNDLE_DIR}/Contents")

set_target_properties(quorvel PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${contents}/bin"
  BUILD_RPATH "$ORIGIN/../lib"
  INSTALL_RPATH "$ORIGIN/../lib")
set_target_properties(quorvel-swap PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${contents}/bin")
# The portal helper is the program's alone, not a command: beside it in libexec.
set_target_properties(quorvel-portal PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${contents}/libexec")
set_target_properties(quorvel-webext PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${contents}/lib/web-extensions")
set_target_properties(quorvel-app quorvel-icons quorvel-recording quorvel-tray quorvel-update PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${contents}/lib" PREFIX "lib")

# The update settings go into the property list as XML text.
foreach(name QUORVEL_UPDATE_URL QUORVEL_UPDATE_PUBLIC_KEY)
  string(REPLACE "&" "&amp;" escaped "${${name}}")
  string(REPLACE "<" "&lt;" escaped "${escaped}")
  string(REPLACE ">" "&gt;" escaped "${escaped}")
  set(${name}_XML "${escaped}")
endforeach()
# A bundle that the package manager installs leaves its updates to it.
if(QUORVEL_PACKAGE_MANAGED)
  set(QUORVEL_PACKAGE_MANAGED_XML "<true/>")
else()
  set(QUORVEL_PACKAGE_MANAGED_XML "<false/>")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/Info.plist.in" "${contents}/Info.plist" @ONLY)

# The bundle's icon is also pre-rendered at the size the program sets on its
# windows, so that a start that shows it loads no SVG renderer. Without
# rsvg-convert the program draws the SVG (through its icon module) instead.
find_program(RSVG_CONVERT rsvg-convert)
set(render_icon)
if(RSVG_CONVERT)
  set(render_icon COMMAND "${RSVG_CONVERT}" --width 256 --height 256
      --output "${contents}/Resources/quorvel.png" "${PROJECT_SOURCE_DIR}/data/quorvel.svg")
endif()

# The translations (po/) inside the bundle, where the program binds its text
# domain, so that a copy run from its folder is translated; the package
# installs the bundle whole, so they need no place of their own in
# /usr/share/locale. --check: a translation's placeholders are the English's.
find_program(MSGFMT msgfmt REQUIRED)
set(compile_catalogues)
set(catalogues)
foreach(lang IN LISTS QUORVEL_LANGUAGES)
  set(folder "${contents}/Resources/locale/${lang}/LC_MESSAGES")
  list(APPEND catalogues "${PROJECT_SOURCE_DIR}/po/${lang}.po")
  list(APPEND compile_catalogues COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}"
       COMMAND "${MSGFMT}" --check --output-file "${folder}/quorvel.mo" "${PROJECT_SOURCE_DIR}/po/${lang}.po")
endforeach()

set(standin "${PROJECT_SOURCE_DIR}/standin")
file(GLOB_RECURSE standin_files CONFIGURE_DEPENDS "${standin}/*")
add_custom_command(
  OUTPUT "${contents}/Resources/.stamp"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${contents}/Resources"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${contents}/Resources/ferrow" "${contents}/lib"
  COMMAND ${CMAKE_COMMAND} -E copy "${standin}/launch.sh" "${contents}/Resources/launch.sh"
  COMMAND ${CMAKE_COMMAND} -E copy "${standin}/server.py" "${contents}/Resources/ferrow/server.py"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${standin}/www" "${contents}/Resources/ferrow/www"
  COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/data/quorvel.svg" "${contents}/Resources/quorvel.svg"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/data/gtk-start" "${contents}/Resources/gtk-start"
  ${render_icon}
  ${compile_catalogues}
  COMMAND ${CMAKE_COMMAND} -E touch "${contents}/Resources/.stamp"
  DEPENDS ${standin_files} "${PROJECT_SOURCE_DIR}/data/quorvel.svg" ${catalogues}
          "${PROJECT_SOURCE_DIR}/data/gtk-start/gtk-3.0/settings.ini"
  COMMENT "Assembling Quorvel.app resources")
add_custom_target(bundle_resources ALL DEPENDS "${contents}/Resources/.stamp")

# Building the program builds the whole bundle.
add_dependencies(quorvel quorvel-swap quorvel-portal quorvel-webext quorvel-icons quorvel-recording quorvel-tray quorvel-update bundle_resources)

# Installation: the bundle under lib/quorvel (not the multiarch library
# folder GNUInstallDirs picks for /usr: it is the program's own folder, not a
# library), a command on PATH, the desktop entry
# that registers the "quorvel:" links, and the icon.
set(QUORVEL_EXEC "quorvel")
configure_file("${PROJECT_SOURCE_DIR}/data/quorvel.desktop.in" "${CMAKE_BINARY_DIR}/${QUORVEL_BUNDLE_ID}.desktop" @ONLY)
install(DIRECTORY "${QUORVEL_BUNDLE_DIR}/" DESTINATION "lib/quorvel/Quorvel.app"
        USE_SOURCE_PERMISSIONS PATTERN ".stamp" EXCLUDE)
# The prefix is read at install time, so "cmake --install --prefix" places the link right.
install(CODE "set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../lib/quorvel/Quorvel.app/Contents/bin/quorvel\"
       \"\${prefix}/${CMAKE_INSTALL_BINDIR}/quorvel\" SYMBOLIC)")
install(FILES "${CMAKE_BINARY_DIR}/${QUORVEL_BUNDLE_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/data/quorvel.svg" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

# polkitd reads actions only from the system's own folder, whatever the prefix.
set(QUORVEL_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE PATH "Where polkit reads action files")
install(FILES "${PROJECT_SOURCE_DIR}/data/polkit/local.quorvel.quorvel.policy"
        DESTINATION "${QUORVEL_POLKIT_ACTIONS_DIR}")
