# The Debian package for the board: /usr/bin/kestrava, the page under
# /usr/share/kestrava/web/static, the systemd unit, the sudo rule for the
# power buttons (installed by postinst after visudo -c) and the maintainer
# scripts. `cpack -G DEB` in a build directory makes kestrava_<version>_<arch>.deb.
# Configure with -DKESTRAVA_RELEASE=ON (cpack refuses a build without it) and
# -DKESTRAVA_STATIC_DEPS=ON, so that the package needs no Boost, fmt or
# spdlog on the board.

install(TARGETS kestrava RUNTIME DESTINATION bin)
# The page with its vendor files when web/copy-vendor has put them there.
install(DIRECTORY web/static/ DESTINATION share/kestrava/web/static
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
install(FILES packaging/kestrava.service DESTINATION lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES packaging/60-kestrava.rules DESTINATION lib/udev/rules.d
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES packaging/kestrava.sudoers DESTINATION share/kestrava RENAME sudoers
        PERMISSIONS OWNER_READ GROUP_READ)
install(FILES README.md DESTINATION share/doc/kestrava
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrava)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Kestrava developers <kestrava@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Controller for a motorised antenna rotator")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Controller for a motorised antenna rotator\n"
       "Reads the mast angle from an ADS1115 converter on I2C, drives the motor through\n"
       "an H-bridge on GPIO and serves a browser page over HTTPS to turn the rotator,\n"
       "calibrate it and shut the board down.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# The C and C++ runtime, OpenSSL, libgpiod, libmosquitto and libsodium come from the
# binary's own needs; the maintainer scripts and the power buttons need these programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sudo, openssl, passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabi")
  # The armel compiler's fully static program runs on every 32-bit Raspberry
  # Pi OS, which is armhf; it loads no shared library, so there is nothing for
  # dpkg-shlibdeps to find.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  # dpkg-shlibdeps finds the ARM libraries' package data under this path.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /usr/lib/arm-linux-gnueabihf)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "aarch64-linux-gnu")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /usr/lib/aarch64-linux-gnu)
endif()
# A package always shows a release's version texts.
set(CPACK_KESTRAVA_RELEASE "${KESTRAVA_RELEASE}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/package-check.cmake")
include(CPack)
