# Installation layout and the Debian package.
# `cmake --install <build>` puts the program, its menu entry, icons and AppStream data under the
# prefix; `cpack -G DEB` in the build directory (or tools/build-deb.sh) turns the same rules
# into poverka_<version>_<release>_<arch>.deb, e.g. poverka_1.0.0_debian12_amd64.deb.

include(GNUInstallDirs)

set(POVERKA_APPSTREAM_ID io.github.poverka.Poverka)
set(_pkg ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS poverka_app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${_pkg}/poverka.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg}/poverka.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        RENAME ${POVERKA_APPSTREAM_ID}.metainfo.xml)

# The PNGs are rendered from the window's SVG ahead of time (packaging/icons/render.sh), so that
# building needs no SVG renderer.
foreach(size 16 32 48 256)
  install(FILES ${_pkg}/icons/poverka-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME poverka.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/ui/resources/poverka.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

install(FILES ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- Debian package -------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME poverka)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Poverka developers")
set(CPACK_PACKAGE_CONTACT "Poverka developers <poverka@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "simulated verification of the RK371 flowmeter electronic block")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/poverka/poverka")
set(CPACK_PACKAGE_INSTALL_DIRECTORY poverka)
set(CPACK_STRIP_FILES ON)

# The file name says which release the package was built on: dpkg-shlibdeps writes that
# release's library names and versions into Depends. A package built on Debian 12 installs on
# Debian 12 and 13 (13's libqt6core6t64 provides libqt6core6); one built on Debian 13 only on 13.
set(POVERKA_BUILD_RELEASE unknown)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _os_id REGEX "^ID=")
  file(STRINGS /etc/os-release _os_version REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^ID=\"?([^\"]*)\"?$" "\\1" _os_id "${_os_id}")
  string(REGEX REPLACE "^VERSION_ID=\"?([^\"]*)\"?$" "\\1" _os_version "${_os_version}")
  if(_os_id)
    set(POVERKA_BUILD_RELEASE "${_os_id}${_os_version}")
  endif()
endif()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch})
  set(CPACK_DEBIAN_FILE_NAME
      "poverka_${PROJECT_VERSION}_${POVERKA_BUILD_RELEASE}_${_deb_arch}.deb")
else()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description under the summary line; CPack indents it for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Poverka is a bench calculator for the imitation verification of the
electronic block of an RK371 ultrasonic transit-time flowmeter. From the
block's configuration and readings it computes the speed of sound in water,
the reference values, the relative error of every reading and the verdict,
and collects a printable report of all blocks verified in the session.")
# Qt and the C++ runtime are found by dpkg-shlibdeps; the rest is what the window and the
# printed report need at run time but no linker can see: the fonts, Qt's platform plugins (only
# recommended by Qt's GUI library, yet without them no window opens), Qt's translations for
# its own dialogs and Qt SQL's SQLite driver, a plugin that holds the lab's records.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-liberation, qt6-qpa-plugins, qt6-translations-l10n, libqt6sql6-sqlite")
# The result fields' narrow face: part of fonts-liberation up to Debian 12, a package of its
# own from Debian 13 on (without it the window condenses its own face instead).
if(NOT POVERKA_BUILD_RELEASE STREQUAL "debian12")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", fonts-liberation-sans-narrow")
endif()
# Qt's PostgreSQL driver is a plugin, loaded only when a lab server is configured; so is
# libpq, which the lab server loads at its first connection (no linker sees it).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, printer-driver-cups-pdf, libqt6sql6-psql, libpq5")

include(CPack)
