# deps/build's MinGW toolchain: the project's own, seeing the prefix that
# the libraries before this one were installed into.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/mingw-i686.cmake)
list(APPEND CMAKE_FIND_ROOT_PATH ${GME_DEPS_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GME_DEPS_PREFIX)
