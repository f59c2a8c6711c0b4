# What an installed receiver consists of, and its Debian package (CPack):
#   cmake --build --preset default --target package
# The package holds the receiver, its translations, desktop entry, icons and
# AppStream metainfo; nothing of the tests, benchmarks or the development sender.

include(GNUInstallDirs)

set(QUORVEL_APP_ID "app.quorvel.Empfaenger")
set(desktop ${PROJECT_SOURCE_DIR}/resources/desktop)

install(TARGETS quorvel-empfaenger RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The program finds its resources in ../share/quorvel beside its binary.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/Localization DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel)
install(FILES ${desktop}/${QUORVEL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${desktop}/${QUORVEL_APP_ID}.metainfo.xml ${CMAKE_BINARY_DIR}/${QUORVEL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${QUORVEL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${desktop}/icons/${QUORVEL_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The manual page, compressed as Debian keeps them (no name or time in the
# gzip header, so that the package is the same on every build).
set(manpage ${CMAKE_BINARY_DIR}/quorvel-empfaenger.1.gz)
add_custom_command(OUTPUT ${manpage}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/resources/man/quorvel-empfaenger.1 > ${manpage}
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/man/quorvel-empfaenger.1 VERBATIM)
add_custom_target(quorvel_manpage ALL DEPENDS ${manpage})
install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian's own documents of the package: the copyright and, compressed, the
# changelog of this version.
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/quorvel-empfaenger)
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/copyright DESTINATION ${docdir})
string(TIMESTAMP QUORVEL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/resources/debian/changelog.in ${CMAKE_BINARY_DIR}/changelog.Debian @ONLY)
set(changelog ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/changelog.Debian > ${changelog}
  DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian VERBATIM)
add_custom_target(quorvel_changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION ${docdir})
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorvel-empfaenger)

foreach(size 16 22 24 32 48 64 128 256 512)
  install(FILES ${desktop}/icons/${size}x${size}/${QUORVEL_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel-empfaenger)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT "Quorvel <hello@quorvel.app>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Shows the screen of another computer on the local network")
# Lines of at most 80 characters, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvel Empfänger turns an older computer into the external display of a\nnewer one on the same network: it shows the sender's picture full screen,\nplays its sound and hands keyboard and mouse back.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVEL_BUILD_NUMBER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Library dependencies come from what the binary links (dpkg-shlibdeps);
# these are the programs and services it talks to.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgl1-mesa-dri")
# Without qt6-wayland a Wayland desktop runs the program through Xwayland;
# PackageKit installs updates, which only a build with a feed offers.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, x11-xserver-utils, pulseaudio | pipewire-pulse, qt6-wayland")
if(QUORVEL_UPDATE_FEED)
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", packagekit")
endif()
include(CPack)
