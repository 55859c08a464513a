# deps/build's emscripten toolchain: Debian's, seeing the prefix that the
# libraries before this one were installed into.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
list(APPEND CMAKE_FIND_ROOT_PATH ${GME_DEPS_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GME_DEPS_PREFIX)
