# The program: its start-up, options and wiring form a library so that tests can
# run the real start-up sequence in-process; main.cpp only enters it.
file(GLOB app_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/startup.cpp ${CMAKE_CURRENT_SOURCE_DIR}/startup.h ${CMAKE_CURRENT_SOURCE_DIR}/appobjects.h
    ${CMAKE_CURRENT_SOURCE_DIR}/handover.cpp ${CMAKE_CURRENT_SOURCE_DIR}/handover.h
    ${CMAKE_CURRENT_SOURCE_DIR}/desktopidentity.cpp ${CMAKE_CURRENT_SOURCE_DIR}/desktopidentity.h
    ${CMAKE_CURRENT_SOURCE_DIR}/options.cpp ${CMAKE_CURRENT_SOURCE_DIR}/options.h
    ${CMAKE_CURRENT_SOURCE_DIR}/wiring.cpp ${CMAKE_CURRENT_SOURCE_DIR}/wiring.h
    ${CMAKE_CURRENT_SOURCE_DIR}/terminationsignals.cpp ${CMAKE_CURRENT_SOURCE_DIR}/terminationsignals.h)
add_library(vantora_app STATIC ${app_sources})
target_include_directories(vantora_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vantora_app
    PUBLIC Qt5::Widgets vantora_base vantora_tool vantora_device vantora_logging vantora_flow vantora_ui
    PRIVATE vantora_warnings)
if(TARGET Qt5::Network)
    target_link_libraries(vantora_app PUBLIC Qt5::Network)
    target_compile_definitions(vantora_app PRIVATE VANTORA_LOCAL_SOCKETS)
endif()

add_executable(vantora-upgrade main.cpp)
target_link_libraries(vantora-upgrade PRIVATE vantora_app vantora_resources vantora_warnings)
# On Windows a GUI-subsystem program: no console window; Qt's entry shim turns the
# wide command line into main()'s arguments.
set_target_properties(vantora-upgrade PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} WIN32_EXECUTABLE ON)
