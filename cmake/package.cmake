# Debian package (cpack -G DEB in the build directory): the server, the
# tools, the library (shared and static), its header and pkg-config file,
# and the manual pages, in one package whose dependencies dpkg-shlibdeps
# computes from the binaries.
set(RK6_PACKAGE_CONTACT "rk6d developers <rk6d@localhost>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rk6d)
set(CPACK_PACKAGE_VENDOR "rk6d developers")
set(CPACK_PACKAGE_CONTACT "${RK6_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "display server and client library for Rookwell programs on the host")
# The summary above is the first line of the package's description; CPack
# indents the rest and marks its empty lines.
set(CPACK_PACKAGE_DESCRIPTION "Programs written for the Rookwell, a small computer with a colour display,
a USB keyboard and a sound output, run on a Linux desktop when they are
linked with the client library librk6client. rk6d runs the Rookwell's
display, keyboard and sound code against an X11 window, host key events
and the host's audio output; it also runs without a window.

The package holds rk6d, the tools rk6key (key injection) and tracklet
(MOD player), the library (shared and static) with its header and
pkg-config file, and the manual pages.")
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger for the shared library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Every install rule, whatever its component.
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_STRIP_FILES ON)

# Read once every part has added its install rules.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include CPack)
