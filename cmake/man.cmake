# Manual pages: written with the release's version at configure time,
# installed by section, compressed as Debian's tools compress them (no
# name, no time), and checked to render without a warning. The programs'
# pages go with the server, the library's and the devices' with its
# development files.
#
# Every further name in a page's NAME section (a control number, a
# function) gets a link to the page, so that `man GFXIOC_SETMODE` and
# `man rk6_open` find it: functions (rk6_...) in section 3, other names in
# the page's own section. The links are symbolic links to the compressed
# page, as Debian's tools make them.
set(RK6_MAN_PAGES rk6d.1 rk6-run.1 rk6key.1 rk6shot.1 tracklet.1 rk6.3
  rk6_display.4 rk6_keyboard.4 rk6_sound.4 rk6_netstat.4 rk6_system.4)
set(RK6_MAN_OUT ${CMAKE_BINARY_DIR}/man)
set(rk6_man_gz "")
set(RK6_MAN_LINKS "")
foreach(page ${RK6_MAN_PAGES})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page} ${RK6_MAN_OUT}/${page} @ONLY)
  add_custom_command(OUTPUT ${RK6_MAN_OUT}/${page}.gz
    COMMAND gzip -9nf -k ${RK6_MAN_OUT}/${page}
    DEPENDS ${RK6_MAN_OUT}/${page} VERBATIM)
  list(APPEND rk6_man_gz ${RK6_MAN_OUT}/${page}.gz)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  string(REGEX REPLACE "\\.[0-9]$" "" page_name ${page})
  if(section STREQUAL "1")
    set(component server)
  else()
    set(component dev)
  endif()
  install(FILES ${RK6_MAN_OUT}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})

  # The names of the NAME section: the lines between ".SH NAME" and the
  # one holding "\-".
  file(READ ${CMAKE_SOURCE_DIR}/man/${page} text)
  string(FIND "${text}" "\n.SH NAME\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "man/${page}: no NAME section")
  endif()
  math(EXPR at "${at} + 10")
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "\\-" end)
  string(SUBSTRING "${text}" 0 ${end} names)
  string(REGEX REPLACE "[ \n]+" "" names "${names}")
  string(REPLACE "," ";" names "${names}")
  list(GET names 0 first)
  if(NOT first STREQUAL page_name)
    message(FATAL_ERROR "man/${page}: the NAME section must begin with ${page_name}")
  endif()
  list(REMOVE_AT names 0)
  foreach(name ${names})
    if(name MATCHES "^rk6_")
      set(link_section 3)
    else()
      set(link_section ${section})
    endif()
    if(link_section STREQUAL section)
      set(target ${page}.gz)
    else()
      set(target ../man${section}/${page}.gz)
    endif()
    set(link ${RK6_MAN_OUT}/links/man${link_section}/${name}.${link_section}.gz)
    if(link IN_LIST RK6_MAN_LINKS)
      message(FATAL_ERROR "man/${page}: ${name} is named by another page too")
    endif()
    file(MAKE_DIRECTORY ${RK6_MAN_OUT}/links/man${link_section})
    file(CREATE_LINK ${target} ${link} SYMBOLIC)
    list(APPEND RK6_MAN_LINKS ${link})
    install(FILES ${link} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${link_section} COMPONENT ${component})
  endforeach()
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
  # The manual's own test installs the pages and runs the examples: it
  # needs the tools, the demo and the pages made.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL rk6_manual_test_deps)
  function(rk6_manual_test_deps)
    if(TARGET test_manual)
      add_dependencies(test_manual rk6_man rk6d rk6key rk6shot rk6demo rk6client rk6client_shared)
      if(TARGET rk6_changelog)
        add_dependencies(test_manual rk6_changelog)
      endif()
    endif()
  endfunction()
endif()
