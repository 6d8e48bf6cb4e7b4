# The two client tools, built next to rk6d (the library's autostart looks for
# the server beside the running program), and the MOD player layer over
# libxmp that tracklet renders with.
add_library(rk6modplay STATIC ${CMAKE_SOURCE_DIR}/tools/modplay.cpp)
target_include_directories(rk6modplay PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_compile_options(rk6modplay PRIVATE ${RK6_WARN})
target_link_libraries(rk6modplay PUBLIC PkgConfig::XMP)

add_executable(rk6key ${CMAKE_SOURCE_DIR}/tools/rk6key.cpp)
target_compile_options(rk6key PRIVATE ${RK6_WARN})
target_link_libraries(rk6key PRIVATE rk6client)

add_executable(rk6shot ${CMAKE_SOURCE_DIR}/tools/rk6shot.cpp)
target_compile_options(rk6shot PRIVATE ${RK6_WARN})
target_link_libraries(rk6shot PRIVATE rk6files rk6client)

# A program under a private headless server, for CI.
add_executable(rk6-run ${CMAKE_SOURCE_DIR}/tools/rk6_run.cpp)
target_compile_options(rk6-run PRIVATE ${RK6_WARN})
target_link_libraries(rk6-run PRIVATE rk6client)

add_executable(tracklet ${CMAKE_SOURCE_DIR}/tools/tracklet.cpp)
target_compile_options(tracklet PRIVATE ${RK6_WARN})
target_link_libraries(tracklet PRIVATE rk6client rk6modplay PkgConfig::XMP)

# The tests and the benchmark of the tools are made by the top-level file
# after this one is read: give them the tools' paths once they exist.
function(rk6_tools_test_wiring)
  foreach(t test_rk6key test_rk6shot test_tracklet test_tracklet_pulse test_modplay test_help bench_tracklet test_client_connect
            test_user_files test_rk6_run test_rk6shot_expect)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE rk6modplay)
      target_compile_definitions(${t} PRIVATE
        RK6KEY_PATH="$<TARGET_FILE:rk6key>"
        RK6SHOT_PATH="$<TARGET_FILE:rk6shot>"
        TRACKLET_PATH="$<TARGET_FILE:tracklet>"
        RK6RUN_PATH="$<TARGET_FILE:rk6-run>")
      add_dependencies(${t} rk6key rk6shot tracklet rk6-run)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL rk6_tools_test_wiring)

# The worked example of checking a program in CI, run on the demo: the
# headless server with a recording, keys typed, the picture and the tune
# compared with what they should be. What it made stays in check_demo/.
if(RK6_TESTS)
  add_test(NAME example_check_demo
           COMMAND sh ${CMAKE_SOURCE_DIR}/examples/check_demo.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/check_demo)
  set_tests_properties(example_check_demo PROPERTIES TIMEOUT 120)
endif()

# Installed beside rk6d, where the library's autostart finds the server.
install(TARGETS rk6key rk6shot tracklet rk6-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
