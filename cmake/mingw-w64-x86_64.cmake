# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, which
# the Qt build uses as well).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTORA_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTORA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTORA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTORA_MINGW_HOST}-windres)

# Libraries and headers come from the target's root and the cross-built Qt given in
# CMAKE_PREFIX_PATH; programs (moc, rcc, makensis, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VANTORA_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Tests built for Windows run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
