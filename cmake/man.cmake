# Manual pages: written with the release's version at configure time,
# installed by section, compressed as Debian's tools compress them (no
# name, no time), and checked to render without a warning. The programs'
# pages go with the server, the library's with its development files.
set(RK6_MAN_PAGES rk6d.1 rk6-run.1 rk6key.1 rk6shot.1 tracklet.1 rk6.3)
set(RK6_MAN_OUT ${CMAKE_BINARY_DIR}/man)
set(rk6_man_gz "")
foreach(page ${RK6_MAN_PAGES})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page} ${RK6_MAN_OUT}/${page} @ONLY)
  add_custom_command(OUTPUT ${RK6_MAN_OUT}/${page}.gz
    COMMAND gzip -9nf -k ${RK6_MAN_OUT}/${page}
    DEPENDS ${RK6_MAN_OUT}/${page} VERBATIM)
  list(APPEND rk6_man_gz ${RK6_MAN_OUT}/${page}.gz)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  if(section STREQUAL "3")
    set(component dev)
  else()
    set(component server)
  endif()
  install(FILES ${RK6_MAN_OUT}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(rk6_man ALL DEPENDS ${rk6_man_gz})

if(RK6_TESTS)
  find_program(RK6_MAN man)
  if(RK6_MAN)
    # Anything on man's standard error (a groff or man warning) fails.
    list(TRANSFORM RK6_MAN_PAGES PREPEND ${RK6_MAN_OUT}/ OUTPUT_VARIABLE rk6_man_files)
    add_test(NAME man_pages_render
             COMMAND sh -c "for f; do e=$(\"$0\" --warnings -l \"$f\" 2>&1 >/dev/null); \
[ -z \"$e\" ] || { echo \"$f: $e\"; exit 1; }; done"
                     ${RK6_MAN} ${rk6_man_files})
  endif()
endif()
