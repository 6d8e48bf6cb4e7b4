# Debian packages (cpack -G DEB in the build directory), laid out as Debian
# lays out a library and its programs:
#   rk6d              the server, the tools and their manual pages
#   librk6client0     the shared library, with its shlibs file and an
#                     ldconfig trigger
#   librk6client-dev  the header, the static library, the .so link, the
#                     pkg-config file, rk6(3) and the devices' pages
# Each carries the copyright file, the changelog and its lintian overrides;
# dpkg-shlibdeps computes the dependencies from the binaries.
set(RK6_PACKAGE_CONTACT "rk6d developers <rk6d@localhost>" CACHE STRING
    "Maintainer of the Debian packages (name <address>)")
set(RK6_DEB_VERSION "${PROJECT_VERSION}-1")

# Install components, grouped into one package each.
set(RK6_DEB_PACKAGES
  "server:rk6d:server tools"
  "lib:librk6client0:lib"
  "dev:librk6client-dev:dev")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rk6d)
set(CPACK_PACKAGE_VENDOR "rk6d developers")
set(CPACK_PACKAGE_CONTACT "${RK6_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SOURCE rk6d)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)

# The first line of each description is its package's synopsis.
set(RK6_DEB_ABOUT "Programs written for the Rookwell, a small computer with a colour display,
a USB keyboard and a sound output, run on a Linux desktop when they are
linked with the client library librk6client.")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "display server for Rookwell programs on the host
${RK6_DEB_ABOUT}
rk6d runs the Rookwell's display, keyboard and sound code against an X11
window, host key events and the host's audio output; it also runs without
a window.

This package holds rk6d and the tools rk6key (key injection), rk6shot
(pictures of the display), rk6-run (a command under a private headless
server, for CI) and tracklet (MOD player).")
set(CPACK_DEBIAN_LIB_DESCRIPTION "client library for Rookwell programs on the host
${RK6_DEB_ABOUT}
The library turns the console devices such a program opens into
connections to the display server rk6d.

This package holds the shared library.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library for Rookwell programs on the host (development files)
${RK6_DEB_ABOUT}

This package holds what building such a program needs: the header rk6.h,
the static library, the pkg-config file rk6client, and the manual pages
rk6(3) and rk6_display(4), rk6_keyboard(4), rk6_sound(4), rk6_netstat(4)
and rk6_system(4) of the devices.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "librk6client0 (= ${RK6_DEB_VERSION})")

# The library's package: a shlibs file (written for each package with a
# shared library) so that programs built against it depend on it, and the
# ldconfig trigger instead of maintainer scripts.
# CPack writes postinst and postrm scripts that call ldconfig unless the
# control files name their own; the names below stay unmade, so the package
# has no maintainer scripts at all.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${CMAKE_BINARY_DIR}/deb/lib/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/deb/lib/triggers ${CMAKE_BINARY_DIR}/deb/lib/none/postinst
  ${CMAKE_BINARY_DIR}/deb/lib/none/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Copyright and changelog in each package's documentation folder, the
# changelog compressed as Debian's tools compress it (no name, no time).
set(RK6_CHANGELOG ${CMAKE_BINARY_DIR}/deb/changelog.Debian)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${RK6_CHANGELOG} @ONLY)
add_custom_command(OUTPUT ${RK6_CHANGELOG}.gz
  COMMAND gzip -9nf -k ${RK6_CHANGELOG}
  DEPENDS ${RK6_CHANGELOG} VERBATIM)
add_custom_target(rk6_changelog ALL DEPENDS ${RK6_CHANGELOG}.gz)

foreach(entry ${RK6_DEB_PACKAGES})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 group)
  list(GET entry 1 package)
  list(GET entry 2 components)
  string(TOUPPER ${group} up)
  set(CPACK_DEBIAN_${up}_PACKAGE_NAME ${package})
  separate_arguments(components)
  foreach(c ${components})
    string(TOUPPER ${c} cup)
    set(CPACK_COMPONENT_${cup}_GROUP ${group})
  endforeach()
  list(GET components 0 first)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${RK6_CHANGELOG}.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${first})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package} COMPONENT ${first})
endforeach()

# Read once every part has added its install rules.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include CPack)
