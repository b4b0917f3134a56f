# Installation layout and the Debian package.
# `cmake --install <build>` puts the program, its menu entry, icons and AppStream data under the
# prefix; `cpack -G DEB` in the build directory (or tools/build-deb.sh) turns the same rules
# into poverka_1.0.0_<arch>.deb.

if(NOT TARGET poverka_app)
  message(STATUS "packaging: no poverka_app target, nothing to install")
  return()
endif()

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

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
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
# printed report need at run time but no linker can see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, printer-driver-cups-pdf")

include(CPack)
