# Cross build for 64-bit Windows with Debian's MinGW-w64, posix thread model:
# std::thread and std::mutex need it, and its long double is the 80-bit x87
# type the core's arithmetic relies on.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(POVERKA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${POVERKA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${POVERKA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${POVERKA_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${POVERKA_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${POVERKA_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# The machine's cache of libraries built for Windows (Qt, SQLite, GoogleTest).
if(NOT POVERKA_MINGW_CACHE)
  if(DEFINED ENV{POVERKA_MINGW_CACHE})
    set(POVERKA_MINGW_CACHE "$ENV{POVERKA_MINGW_CACHE}")
  else()
    set(POVERKA_MINGW_CACHE /var/cache/poverka-mingw)
  endif()
endif()
# Try-compiles see the same cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES POVERKA_MINGW_CACHE)

# Libraries and headers only from MinGW's own tree and the cache, never the
# host's; programs (moc, rcc, uic, ninja) from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${POVERKA_MINGW_TRIPLET} ${POVERKA_MINGW_CACHE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through Wine.
find_program(POVERKA_WINE NAMES wine64 wine)
if(POVERKA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${POVERKA_WINE})
endif()
