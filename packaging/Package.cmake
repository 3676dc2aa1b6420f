# The desktop's view of the program (menu entry, icon, AppStream metainfo) and
# the Debian package: scripts/package builds it with cpack.

set(VORLEK_LICENSE "GPL-3.0-or-later")
set(VORLEK_MAINTAINER "Vorlek developers <vorlek@example.org>")
# The date of this version's release, as the window's version text shows it.
set(VORLEK_RELEASE_DATE "2023-12-28")
set(VORLEK_SCREENSHOT_URL
    "https://raw.githubusercontent.com/vorlek/vorlek/main/docs/screenshot.png")

set(_pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(_pkg_bin ${CMAKE_BINARY_DIR}/packaging)
configure_file(${_pkg_src}/vorlek.metainfo.xml.in ${_pkg_bin}/vorlek.metainfo.xml @ONLY)
install(FILES ${_pkg_src}/vorlek.desktop DESTINATION share/applications)
# Named after its id, as AppStream tools look it up.
install(FILES ${_pkg_bin}/vorlek.metainfo.xml DESTINATION share/metainfo
        RENAME io.github.vorlek.vorlek.metainfo.xml)

# The manual page and the Debian changelog compressed as Debian wants them: at
# most, and without a time stamp, so that the same sources give the same package.
function(vorlek_gzip source target)
  execute_process(COMMAND gzip -9 -n -c ${source}
                  OUTPUT_FILE ${_pkg_bin}/${target} COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
configure_file(${_pkg_src}/vorlek.1.in ${_pkg_bin}/vorlek.1 @ONLY)
vorlek_gzip(${_pkg_bin}/vorlek.1 vorlek.1.gz)
vorlek_gzip(${_pkg_src}/changelog changelog.Debian.gz)
install(FILES ${_pkg_bin}/vorlek.1.gz DESTINATION share/man/man1)

# The copyright and the Debian changelog go into the package only, not into a
# plain `cmake --install`. CPack runs this script with DESTDIR set, which
# file(INSTALL) puts in front of the destination.
file(CONFIGURE OUTPUT ${_pkg_bin}/install_debian_docs.cmake CONTENT [[
file(INSTALL "@_pkg_src@/copyright" "@_pkg_bin@/changelog.Debian.gz"
     DESTINATION "${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/vorlek"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]] @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlek)
# The first packaging of this upstream version (the changelog's "-1").
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
file(STRINGS ${_pkg_src}/changelog _pkg_top LIMIT_COUNT 1)
if(NOT _pkg_top MATCHES "^vorlek \\(${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}\\) ")
  message(WARNING "packaging/changelog has no entry for "
                  "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE} at its top")
endif()
set(CPACK_PACKAGE_VENDOR "Vorlek developers")
set(CPACK_PACKAGE_CONTACT "${VORLEK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION
    "Vorlek plays audiobooks kept as folders of MP3 files. Pick a folder, play a
file, pause and jump back and forth; the next start opens on the same file at
the same place, and plays by itself if asked to. When a file ends, the next
file of the folder follows. The interface is in Russian.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_SCRIPTS ${_pkg_bin}/install_debian_docs.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libmpv and libpulse are opened with dlopen, so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmpv2, libpulse0")
# The help button opens the user guide through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
