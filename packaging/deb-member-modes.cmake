# Run by CPack once the package is written (CPACK_POST_BUILD_SCRIPTS).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
        execute_process(COMMAND /usr/bin/python3 ${CPACK_VANTORA_DEB_MEMBER_MODES} ${package}
            RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "Could not set the member modes of ${package}")
        endif()
    endif()
endforeach()
