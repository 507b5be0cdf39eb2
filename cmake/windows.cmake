# The Windows build (cross-built with cmake/mingw-w64-x86_64.cmake). Included by the
# top-level CMakeLists.txt after Qt has been found, before any target is made.

# The program's icon and version information are a Windows resource script.
enable_language(RC)

# Programs built here run under Wine with Qt's DLLs and the MinGW runtime found on
# the DLL search path.
get_target_property(vantora_qt_core_dll Qt5::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(VANTORA_QT_BIN_DIR "${vantora_qt_core_dll}" DIRECTORY)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
    OUTPUT_VARIABLE vantora_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
    OUTPUT_VARIABLE vantora_winpthread OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${vantora_winpthread}")
    # Debian keeps it in the target's lib folder, which the compiler does not print.
    set(vantora_winpthread /usr/${VANTORA_MINGW_HOST}/lib/libwinpthread-1.dll)
endif()
get_filename_component(vantora_libstdcxx "${vantora_libstdcxx}" REALPATH)
get_filename_component(VANTORA_MINGW_RUNTIME_DIR "${vantora_libstdcxx}" DIRECTORY)
get_filename_component(VANTORA_WINPTHREAD_DIR "${vantora_winpthread}" DIRECTORY)
set(VANTORA_MINGW_RUNTIME_DLLS
    ${VANTORA_MINGW_RUNTIME_DIR}/libstdc++-6.dll
    ${VANTORA_MINGW_RUNTIME_DIR}/libgcc_s_seh-1.dll
    ${VANTORA_WINPTHREAD_DIR}/libwinpthread-1.dll)
foreach(dll ${VANTORA_MINGW_RUNTIME_DLLS})
    if(NOT EXISTS "${dll}")
        message(FATAL_ERROR "MinGW runtime ${dll} not found")
    endif()
endforeach()

set(VANTORA_WINE_RUN ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh
    --dll-dir ${VANTORA_QT_BIN_DIR} --dll-dir ${VANTORA_MINGW_RUNTIME_DIR} --dll-dir ${VANTORA_WINPTHREAD_DIR})
set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTORA_WINE_RUN})

# Qt's plugins the program loads: the Windows platform, and offscreen for tests.
set(VANTORA_QT_PLUGIN_DIR "${VANTORA_QT_BIN_DIR}/../plugins")
get_filename_component(VANTORA_QT_PLUGIN_DIR "${VANTORA_QT_PLUGIN_DIR}" ABSOLUTE)

# The flashing tool built against a libusb-1.0.dll beside it (the tests put a
# stand-in library there).
set(VANTORA_DFU_UTIL_SHARED_DIR "" CACHE PATH "dfu-util.exe linked against libusb-1.0.dll, with that DLL")
