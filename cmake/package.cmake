# The Debian package: `cmake --build <build> --target package` writes
# <build>/quorvel_<version>_<arch>.deb with everything "cmake --install" puts
# in place, plus what a system package owes its system: icons in every
# hicolor size, AppStream metainfo, a manual page, the copyright file and the
# changelog, with the dependencies and version of the Debian release it is
# built on. scripts/test-package.sh installs and purges it in a fresh root of
# that release.
include(GNUInstallDirs)

set(QUORVEL_PACKAGE_MAINTAINER "Quorvel developers <packaging@quorvel.example>" CACHE STRING
    "Maintainer field of the Debian package and signature of its changelog (.example: set a real address to publish)")
set(QUORVEL_PACKAGE_HOMEPAGE "https://quorvel.example/" CACHE STRING
    "Home page in the package's control file and metainfo (.example: set the real one to publish)")
set(package_dir "${CMAKE_BINARY_DIR}/package")
set(data "${PROJECT_SOURCE_DIR}/data")

# Icons: menus, docks and software centres pick the size they need from
# hicolor and scale only the SVG, so every common size is rendered once here.
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(icons)
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(png "${package_dir}/icons/${size}x${size}/quorvel.png")
    add_custom_command(
      OUTPUT "${png}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${package_dir}/icons/${size}x${size}"
      COMMAND "${RSVG_CONVERT}" --width ${size} --height ${size} --keep-aspect-ratio
              --output "${png}" "${data}/quorvel.svg"
      DEPENDS "${data}/quorvel.svg"
      VERBATIM)
    list(APPEND icons "${png}")
    install(FILES "${png}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
  endforeach()
  add_custom_target(package_icons ALL DEPENDS ${icons})
else()
  message(WARNING "rsvg-convert (librsvg2-bin) not found: only the scalable icon is installed, "
                  "the package lacks the hicolor PNG sizes")
endif()

# The Debian release the package is built on, from /etc/os-release at
# configure time: its libraries (dpkg-shlibdeps) and package names are that
# release's, so the version says which (0.1.0+deb12, 0.1.0+deb13), the two
# files cannot be confused, and an upgrade from 12 to 13 sees a newer one.
set(QUORVEL_DEBIAN_RELEASE "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release os_id REGEX "^ID=")
  file(STRINGS /etc/os-release os_version_id REGEX "^VERSION_ID=")
  if(os_id STREQUAL "ID=debian" AND os_version_id MATCHES "^VERSION_ID=\"?([0-9]+)\"?$")
    set(QUORVEL_DEBIAN_RELEASE "${CMAKE_MATCH_1}")
  endif()
endif()
if(QUORVEL_DEBIAN_RELEASE)
  set(QUORVEL_PACKAGE_VERSION "${PROJECT_VERSION}+deb${QUORVEL_DEBIAN_RELEASE}")
else()
  # Debian testing has no VERSION_ID; another distribution has its own names.
  message(STATUS "Not a Debian stable release: the package's version is ${PROJECT_VERSION}, "
                 "its hand-written dependencies Debian 13's")
  set(QUORVEL_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()

# Documents installed compressed, as Debian keeps them; -n leaves the time
# stamp out so that the same sources give the same package.
configure_file("${data}/debian/changelog.in" "${package_dir}/changelog" @ONLY)
set(gzipped)
foreach(doc "${package_dir}/changelog" "${data}/quorvel.1")
  get_filename_component(name "${doc}" NAME)
  add_custom_command(
    OUTPUT "${package_dir}/${name}.gz"
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" "${doc}" "${package_dir}/${name}.gz"
    DEPENDS "${doc}"
    VERBATIM)
  list(APPEND gzipped "${package_dir}/${name}.gz")
endforeach()
add_custom_target(package_docs ALL DEPENDS ${gzipped})
install(FILES "${package_dir}/changelog.gz" "${data}/debian/copyright" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/quorvel")
install(FILES "${package_dir}/quorvel.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# Software centres find the program through its metainfo, whose id is the
# desktop entry's (the bundle id). Debian 13's validator wants a home page and
# a developer; Debian 12's does not know the developer element yet and only
# notes it.
configure_file("${data}/quorvel.metainfo.xml.in" "${package_dir}/${QUORVEL_BUNDLE_ID}.metainfo.xml" @ONLY)
install(FILES "${package_dir}/${QUORVEL_BUNDLE_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# The bundle is installed as a folder, which "install --strip" leaves alone:
# strip its ELF files here, as Debian's tools would.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(contents \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/quorvel/Quorvel.app/Contents\")
    file(GLOB_RECURSE elves \"\${contents}/bin/*\" \"\${contents}/libexec/*\" \"\${contents}/lib/*.so\")
    foreach(elf IN LISTS elves)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              --strip-unneeded \"\${elf}\" RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"Cannot strip \${elf}\")
      endif()
    endforeach()
  endif()")

# The web-process extension calls no C library function itself, so the
# linker records no need for libc, and the dynamic loader would then not
# guarantee libc is set up before its constructors run. Name it.
# The linker keeps the as-needed state of a library's last mention, which is
# the compiler driver's own -lc at the very end, so the switch has to come
# last too: as a dependency of an interface library it follows every
# library the module names.
add_library(quorvel_needs_libc INTERFACE)
target_link_libraries(quorvel_needs_libc INTERFACE "-Wl,--no-as-needed" c)
target_link_libraries(quorvel-webext PRIVATE quorvel_needs_libc)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quorvel")
set(CPACK_PACKAGE_VENDOR "Quorvel developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${QUORVEL_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop window onto a local password and notes vault")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quorvel shows the pages of a vault server that runs on the same computer in a\n"
    "desktop window, and starts that server when it is not running yet. It opens\n"
    "quorvel: links, keeps a vault's master password in the desktop's Secret\n"
    "Service keyring when asked to, and unlocks a vault with it only after polkit\n"
    "has confirmed the user at the keyboard. It can record the screen and its\n"
    "sound into a file the server chooses.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUORVEL_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${data}/debian/prerm;${data}/debian/postrm")

# Libraries: dpkg-shlibdeps reads the ELF files, including the ones inside the
# bundle. What it cannot see is added by hand: the stand-in server's
# interpreter, the GStreamer elements the recording builds its pipelines from
# (ximagesrc, mp4mux: good; videoconvert, appsink: base; x264enc: ugly;
# pulsesrc: pulseaudio on Debian 12, good from Debian 13 on, where
# gstreamer1.0-pulseaudio is only a transitional package), and the hicolor
# theme the icons go into.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/lib/quorvel/Quorvel.app/Contents/lib")
set(gstreamer_pulse "")
if(QUORVEL_DEBIAN_RELEASE AND QUORVEL_DEBIAN_RELEASE LESS 13)
  set(gstreamer_pulse ", gstreamer1.0-pulseaudio")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly${gstreamer_pulse}, hicolor-icon-theme")
# Without a Secret Service no master password is kept, and without polkitd a
# kept one cannot unlock a vault; the program still runs and says so, so these
# are recommended rather than required. The same holds for recording in a
# Wayland session (or a sandbox), which goes through the desktop's screen-cast
# portal and reads its PipeWire stream: pipewiresrc (gstreamer1.0-pipewire),
# the portal (xdg-desktop-portal) and a backend that offers ScreenCast (GNOME's,
# KDE's or the wlroots one; the GTK backend offers none, so the virtual
# xdg-desktop-portal-backend would not do). Without them such a recording ends
# in an alert (the missing element by name, or the portal's D-Bus error); X11
# recording needs none of them. GNOME and Plasma bring their own backend, so
# apt installs the first alternative only where none is there (a wlroots
# compositor without its portal, Xfce, a bare system); GNOME's would bring
# GNOME Shell along (on a bare Debian 12 the package then installs 941
# packages instead of 492), so the small wlroots one comes first.
# KWallet's Secret Service is libkf5wallet-bin's on Debian 12 and kwallet6's
# from Debian 13 on (where the former is a transitional package); polkitd has
# its own package on both (policykit-1, Debian 12's transitional one, is gone
# from 13).
set(kwallet kwallet6)
if(QUORVEL_DEBIAN_RELEASE AND QUORVEL_DEBIAN_RELEASE LESS 13)
  set(kwallet libkf5wallet-bin)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring | ${kwallet}, polkitd, gstreamer1.0-pipewire, xdg-desktop-portal, xdg-desktop-portal-wlr | xdg-desktop-portal-gnome | xdg-desktop-portal-kde")

# The packaged bundle never replaces itself: the package manager brings its
# updates (the key QVUpdatesByPackageManager, set in the staged copy only, so
# that the build's own bundle keeps updating as configured).
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_managed.cmake")

# The release-publishing tool is for whoever publishes updates, not for users.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Quorvel;Unspecified;/")

include(CPack)

# The package test takes minutes, needs root and the network, and builds a
# package of its own: it runs only when asked for, and is reported as skipped
# otherwise.
if(QUORVEL_BUILD_TESTS)
  add_test(NAME package.debian
           COMMAND sh -c "if [ \"$QUORVEL_TEST_PACKAGE\" != 1 ]; then
                            echo 'skipped: QUORVEL_TEST_PACKAGE=1 runs it (needs root and the network; QUORVEL_PACKAGE_SUITE=trixie or bookworm picks the release, default: the host suite)'; exit 77
                          fi
                          exec bash \"$0\" \"$1\""
                   "${PROJECT_SOURCE_DIR}/scripts/test-package.sh" "${CMAKE_BINARY_DIR}/package-test")
  set_tests_properties(package.debian PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 3600 LABELS package)
endif()
