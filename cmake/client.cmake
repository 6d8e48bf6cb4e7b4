# Client runtime library: the one installed header, the pkg-config file, the
# install rules and the demo program.

# The library is C++ inside and C outside: no exceptions or type information,
# so C programs link the static archive without the C++ runtime, and only
# the rk6_ entry points leave the shared library.
target_compile_options(rk6client_obj PRIVATE -fno-exceptions -fno-rtti -fvisibility=hidden)

# Programs get one header: the wire records and codes followed by the
# library's own records and entry points, written at configure time (and
# again whenever either source header changes).
set(RK6_INCLUDE_OUT ${CMAKE_BINARY_DIR}/include)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/proto/rk6proto.h ${CMAKE_SOURCE_DIR}/client/rk6.h)
file(READ ${CMAKE_SOURCE_DIR}/proto/rk6proto.h rk6_proto_text)
file(READ ${CMAKE_SOURCE_DIR}/client/rk6.h rk6_api_text)
string(REPLACE "#include \"rk6proto.h\"\n" "" rk6_api_text "${rk6_api_text}")
if(rk6_api_text MATCHES "#include \"rk6proto.h\"")
  message(FATAL_ERROR "client/rk6.h: the include of rk6proto.h must stand on a line of its own")
endif()

# The request table of the header's comment, one line per row of RK6_CALLS:
# number, control name, and what its argument carries.
function(rk6_pad text width out)
  string(LENGTH "${text}" n)
  while(n LESS width)
    string(APPEND text " ")
    math(EXPR n "${n} + 1")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
string(FIND "${rk6_proto_text}" "#define RK6_CALLS(X) \\\n" rk6_at)
if(rk6_at LESS 0)
  message(FATAL_ERROR "proto/rk6proto.h: no RK6_CALLS table")
endif()
string(SUBSTRING "${rk6_proto_text}" ${rk6_at} -1 rk6_calls)
string(FIND "${rk6_calls}" "\n\n" rk6_end)
string(SUBSTRING "${rk6_calls}" 0 ${rk6_end} rk6_calls)
string(REGEX MATCHALL "\n    X\\(" rk6_starts "${rk6_calls}")
string(REGEX MATCHALL "\n    X\\([^)]*\\)" rk6_rows "${rk6_calls}")
list(LENGTH rk6_starts rk6_nstarts)
list(LENGTH rk6_rows rk6_nrows)
if(NOT rk6_nstarts EQUAL rk6_nrows OR rk6_nrows EQUAL 0)
  message(FATAL_ERROR "proto/rk6proto.h: RK6_CALLS rows must be X(...) on lines of their own")
endif()
set(RK6_CONTROL_TABLE "")
foreach(row IN LISTS rk6_rows)
  string(REGEX REPLACE "^\n    X\\(|\\)$| " "" row "${row}")
  string(REPLACE "," ";" cols "${row}")
  list(LENGTH cols ncols)
  if(NOT ncols EQUAL 12)
    message(FATAL_ERROR "proto/rk6proto.h: an RK6_CALLS row without 12 columns: ${row}")
  endif()
  list(GET cols 2 number)
  list(GET cols 3 name)
  list(GET cols 4 kind)
  list(GET cols 5 arg)
  list(GET cols 6 rq)
  list(GET cols 8 rp)
  if(kind STREQUAL "VALUE")
    set(what "integer value (low 32 bits)")
  elseif(kind STREQUAL "NOARG")
    set(what "nothing")
  elseif(kind STREQUAL "U32")
    set(what "pointer to a uint32_t")
  elseif(kind STREQUAL "SEND")
    set(what "${rq}, sent")
  elseif(kind STREQUAL "SENDBACK")
    set(what "${rq}, sent and filled in")
  elseif(kind STREQUAL "BACK")
    set(what "${rp}, filled in")
  elseif(kind STREQUAL "BACKOPT")
    set(what "${rp}, filled in; a null pointer asks without it")
  elseif(kind STREQUAL "PIECES" AND rq STREQUAL "rk6_none")
    set(what "${arg}, its data sent")
  elseif(kind STREQUAL "PIECES")
    set(what "${arg}, converted to ${rq}")
  elseif(kind STREQUAL "LOCAL")
    set(what "${arg}, done in the library")
  else()
    message(FATAL_ERROR "proto/rk6proto.h: unknown argument kind ${kind}")
  endif()
  rk6_pad("${number}" 3 number)
  rk6_pad("${name}" 19 name)
  string(APPEND RK6_CONTROL_TABLE " *   ${number}${name}${what}\n")
endforeach()
string(REGEX REPLACE "\n$" "" RK6_CONTROL_TABLE "${RK6_CONTROL_TABLE}")

file(CONFIGURE OUTPUT ${RK6_INCLUDE_OUT}/rk6.h
  CONTENT "${rk6_proto_text}\n${rk6_api_text}" @ONLY)

# pkg-config file, relocatable: paths are found from the file's own place.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(RK6_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(RK6_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH rk6_pc_up /x/${CMAKE_INSTALL_LIBDIR}/pkgconfig /x)
  string(REGEX REPLACE "/$" "" rk6_pc_up "${rk6_pc_up}")
  set(RK6_PC_PREFIX "\${pcfiledir}/${rk6_pc_up}")
  set(RK6_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(RK6_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(RK6_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/rk6client.pc CONTENT
"prefix=${RK6_PC_PREFIX}
libdir=${RK6_PC_LIBDIR}
includedir=${RK6_PC_INCLUDEDIR}

Name: rk6client
Description: Client runtime library of rk6d: console devices for Rookwell programs
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}
Libs: -L\${libdir} -lrk6client
" @ONLY)

# The shared library alone is what programs need at run time (component
# lib); building them takes the rest (component dev): the header, the
# static library, the .so link and the pkg-config file.
install(TARGETS rk6client_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(TARGETS rk6client ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${RK6_INCLUDE_OUT}/rk6.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/rk6client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
# Programs started from an installed library find the server on PATH.
install(TARGETS rk6d RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)

# The demo: plain C against the generated header, next to rk6d so that its
# autostart finds the server beside it.
add_executable(rk6demo examples/demo.c)
target_include_directories(rk6demo PRIVATE ${RK6_INCLUDE_OUT})
target_compile_options(rk6demo PRIVATE -Wall -Wextra -Wshadow $<$<BOOL:${RK6_WERROR}>:-Werror>)
target_link_libraries(rk6demo PRIVATE rk6client_shared)
set_target_properties(rk6demo PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
add_dependencies(rk6demo rk6d)

# The install test needs everything the client component installs; the test
# targets are made after this file, so the dependency is added at the end.
cmake_language(DEFER CALL rk6_client_test_deps)
function(rk6_client_test_deps)
  if(TARGET test_client_install)
    add_dependencies(test_client_install rk6client_shared rk6demo)
  endif()
  if(TARGET test_trace)
    add_dependencies(test_trace rk6demo)
  endif()
endfunction()
