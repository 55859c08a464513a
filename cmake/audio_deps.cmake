# Where the audio libraries come from. Natively, Debian's -dev packages
# (audio/CMakeLists.txt asks pkg-config). The Windows exes, the page and
# the static release link them statically, built from Debian's sources of
# the same versions by deps/build into this build folder, once: it returns
# at once when the pins, the script and the compiler are what they were.
set(GME_DEPS_SOURCES ${PROJECT_SOURCE_DIR}/build/deps/sources CACHE PATH
  "Where deps/build keeps the fetched source packages (shared by the build folders)")
set(gme_deps_target "")
if(EMSCRIPTEN)
  set(gme_deps_target web)
elseif(WIN32)
  set(gme_deps_target win32)
elseif(GME_STATIC_PAKX)
  set(gme_deps_target linux)
endif()
if(gme_deps_target)
  set(GME_AUDIO_DEPS ${CMAKE_BINARY_DIR}/deps/${gme_deps_target})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/deps/versions ${PROJECT_SOURCE_DIR}/deps/build)
  message(STATUS "Audio libraries for ${gme_deps_target}: deps/build into ${GME_AUDIO_DEPS}")
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/deps/build ${gme_deps_target} ${GME_AUDIO_DEPS} ${GME_DEPS_SOURCES}
    RESULT_VARIABLE gme_deps_result)
  if(NOT gme_deps_result EQUAL 0)
    message(FATAL_ERROR "deps/build ${gme_deps_target} failed (its message is above)")
  endif()
endif()
