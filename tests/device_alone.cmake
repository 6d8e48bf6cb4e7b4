# Fails when device/ leans on the host: a source under device/ that includes
# anything of server/, X11, miniaudio, PulseAudio or ALSA, or a device-only test
# binary (BINARIES, separated by |) that loads libX11, libXext, libpulse or
# libasound. Run with cmake -DSOURCE_DIR=... -DBINARIES=... -P.
set(failed "")

file(GLOB sources ${SOURCE_DIR}/device/*)
foreach(src ${sources})
  file(STRINGS ${src} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(line MATCHES "server/|X11|miniaudio|pulse|alsa")
      string(APPEND failed "${src}: ${line}\n")
    endif()
  endforeach()
endforeach()

string(REPLACE "|" ";" binaries "${BINARIES}")
set(missing "")
foreach(bin ${binaries})
  if(NOT EXISTS ${bin})
    list(APPEND missing ${bin})
    continue()
  endif()
  execute_process(COMMAND ldd ${bin} OUTPUT_VARIABLE libs RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(APPEND failed "${bin}: ldd failed\n")
  endif()
  string(REGEX MATCHALL "lib(X11|Xext|pulse[^ ]*|asound)\\.so[^ ]*" host_libs "${libs}")
  list(REMOVE_DUPLICATES host_libs)
  if(host_libs)
    string(APPEND failed "${bin}: loads ${host_libs}\n")
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "device/ is not alone:\n${failed}")
endif()
# A build of only some targets (the ThreadSanitizer one) has not made them;
# CTest counts the check as skipped then.
if(missing)
  message("device tests not built: ${missing}")
endif()
