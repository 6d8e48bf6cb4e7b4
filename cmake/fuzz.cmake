# libFuzzer targets (clang only): the server's request dispatch and its input
# path, the keyboard report decoder and the client library's reply parsing.
# Configure a build directory of its own with CC=clang CXX=clang++
# -DRK6_FUZZ=ON; each target then has a CTest entry that runs it for
# RK6_FUZZ_SECONDS on a seed corpus written by fuzz_seeds. fuzz/README.md
# tells how to run them longer.
option(RK6_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(RK6_FUZZ_SECONDS 60 CACHE STRING "Run time of each fuzz target's CTest entry, in seconds")

if(RK6_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "RK6_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()

  set(RK6_FUZZ_SAN -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # The libraries under test get coverage feedback and the sanitizers; the
  # sanitizer runtime comes in with every executable that links them.
  foreach(t rk6device rk6dcore rk6client_obj)
    target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link ${RK6_FUZZ_SAN})
  endforeach()
  # Drawing, text and scrolling work pixel by pixel and the sound engines
  # sample by sample: comparison tracing there made callbacks for every
  # pixel and sample, much of fuzz_dispatch's time, for loop bounds and
  # levels that tell the fuzzer nothing; the coverage counters stay.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/device/display_draw.cpp ${CMAKE_SOURCE_DIR}/device/display_text.cpp
    ${CMAKE_SOURCE_DIR}/device/display_scroll.cpp ${CMAKE_SOURCE_DIR}/device/sound.cpp
    PROPERTIES COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
  foreach(t rk6device rk6dcore rk6client rk6client_shared)
    target_link_options(${t} INTERFACE -fsanitize=address,undefined)
  endforeach()
  # The audio library is not under test here and is built plain: under ASan
  # its resampler's per-frame filter was a fifth of fuzz_dispatch's time.
  # The sanitizer build of the tests runs the server's calls into it with
  # the library instrumented.
  target_compile_options(rk6miniaudio PRIVATE -fno-omit-frame-pointer)

  function(rk6_fuzz_target name)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE ${RK6_WARN} -fsanitize=fuzzer ${RK6_FUZZ_SAN})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${RK6_FUZZ_SAN})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/proto)
  endfunction()

  # The whole dispatcher with the display, sound and keyboard code behind it.
  rk6_fuzz_target(fuzz_dispatch fuzz/fuzz_dispatch.cpp)
  target_link_libraries(fuzz_dispatch PRIVATE rk6dcore)

  # The decoder alone, with host hooks of the fuzzer's own (a clock it steps).
  rk6_fuzz_target(fuzz_kbd fuzz/fuzz_kbd.cpp)
  target_link_libraries(fuzz_kbd PRIVATE rk6device)

  # The server's input path: client bytes through the event loop's own
  # accept, buffering, framing, batching and deferral, then dispatch.
  rk6_fuzz_target(fuzz_input fuzz/fuzz_input.cpp)
  target_link_libraries(fuzz_input PRIVATE rk6dcore)

  # The client transport reading replies that a fake server end writes.
  rk6_fuzz_target(fuzz_client fuzz/fuzz_client.cpp)
  target_link_libraries(fuzz_client PRIVATE rk6client)

  # Seeds are written from the same records the tests send, so they follow
  # any change of the wire records.
  add_executable(fuzz_seeds fuzz/fuzz_seeds.cpp)
  target_compile_options(fuzz_seeds PRIVATE ${RK6_WARN})
  target_include_directories(fuzz_seeds PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/proto)

  enable_testing()
  set(RK6_CORPUS ${CMAKE_BINARY_DIR}/corpus)
  add_test(NAME fuzz_seeds COMMAND fuzz_seeds ${RK6_CORPUS})
  set_tests_properties(fuzz_seeds PROPERTIES FIXTURES_SETUP fuzz_corpus)
  foreach(t fuzz_dispatch fuzz_input fuzz_kbd fuzz_client)
    # New inputs go to the build directory's corpus, never into the sources.
    add_test(NAME ${t}
             COMMAND ${t} -max_total_time=${RK6_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                     -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/${t}-
                     ${RK6_CORPUS}/${t} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${t})
    math(EXPR limit "${RK6_FUZZ_SECONDS} + 120")
    # A 16 MiB quarantine still holds everything one input frees, so a use
    # after free is caught as before; the default 256 MiB keeps handing out
    # fresh pages, and their faults cost a quarter of fuzz_dispatch's time.
    set_tests_properties(${t} PROPERTIES FIXTURES_REQUIRED fuzz_corpus TIMEOUT ${limit}
                         LABELS fuzz ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16;UBSAN_OPTIONS=print_stacktrace=1")
  endforeach()
endif()
