# The Wayland window layer: built where libwayland-client, the protocol
# files, xkbcommon and libdecor are found (RK6_WAYLAND=OFF leaves it out).
# The protocols' client code is generated into the build tree.
option(RK6_WAYLAND "Build the Wayland window layer where its packages are found" ON)
if(RK6_WAYLAND)
  pkg_check_modules(RK6WL IMPORTED_TARGET wayland-client xkbcommon libdecor-0)
  pkg_get_variable(RK6_WL_PROTOCOLS wayland-protocols pkgdatadir)
  find_program(RK6_WL_SCANNER wayland-scanner)
  if(NOT RK6WL_FOUND OR NOT RK6_WL_PROTOCOLS OR NOT RK6_WL_SCANNER)
    message(STATUS "Wayland window layer: off (needs libwayland-dev, wayland-protocols, libxkbcommon-dev, libdecor-0-dev)")
    set(RK6_WAYLAND OFF)
  endif()
endif()
if(RK6_WAYLAND)
  set(wl_gen ${CMAKE_BINARY_DIR}/wayland)
  file(MAKE_DIRECTORY ${wl_gen})
  set(wl_sources "")
  foreach(xml stable/xdg-shell/xdg-shell.xml stable/viewporter/viewporter.xml
          unstable/xdg-decoration/xdg-decoration-unstable-v1.xml
          staging/fractional-scale/fractional-scale-v1.xml)
    get_filename_component(base ${xml} NAME_WE)
    set(in ${RK6_WL_PROTOCOLS}/${xml})
    add_custom_command(OUTPUT ${wl_gen}/${base}.h ${wl_gen}/${base}.c
      COMMAND ${RK6_WL_SCANNER} client-header ${in} ${wl_gen}/${base}.h
      COMMAND ${RK6_WL_SCANNER} private-code ${in} ${wl_gen}/${base}.c
      DEPENDS ${in} VERBATIM)
    list(APPEND wl_sources ${wl_gen}/${base}.c ${wl_gen}/${base}.h)
  endforeach()
  # Generated code: not held to our warnings.
  set_source_files_properties(${wl_sources} PROPERTIES COMPILE_OPTIONS "-w")
  file(GLOB wl_layer CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/server/window_wayland*.cpp)
  target_sources(rk6dcore PRIVATE ${wl_sources} ${wl_layer})
  target_include_directories(rk6dcore PRIVATE ${wl_gen})
  target_compile_definitions(rk6dcore PUBLIC RK6_WAYLAND=1)
  target_link_libraries(rk6dcore PUBLIC PkgConfig::RK6WL)
  message(STATUS "Wayland window layer: on")
endif()
