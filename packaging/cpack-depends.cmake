# Read by cpack when it makes the Debian package (the project configuration
# file), with VANTORA_PACKAGE_PROGRAM naming the built program.
#
# The package's Depends is the program's libraries, found by dpkg-shlibdeps, and
# those of the embedded flashing tool, worked out when the build was configured.
# CPack's own dpkg-shlibdeps run would only put its list after the tool's, so
# libc6 and any other library both need would be named twice; it runs here
# instead, and the two lists become one.
if(CPACK_GENERATOR STREQUAL "DEB")
    include(${CMAKE_CURRENT_LIST_DIR}/debian-depends.cmake)
    find_program(VANTORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(NOT VANTORA_DPKG_SHLIBDEPS)
        message(FATAL_ERROR "dpkg-shlibdeps is needed for the package's dependencies (Debian's dpkg-dev)")
    endif()
    # dpkg-shlibdeps insists on a debian/control file; an empty one will do.
    set(work "${CPACK_VANTORA_BINARY_DIR}/program-shlibdeps")
    file(WRITE "${work}/debian/control" "")
    execute_process(COMMAND ${VANTORA_DPKG_SHLIBDEPS} -O "-e${VANTORA_PACKAGE_PROGRAM}"
        WORKING_DIRECTORY "${work}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT status EQUAL 0 OR NOT output MATCHES "shlibs:Depends=([^\n]+)")
        message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${VANTORA_PACKAGE_PROGRAM}: ${errors}")
    endif()
    vantora_merge_debian_depends(depends "${CMAKE_MATCH_1}" "${CPACK_VANTORA_TOOL_DEPENDS}")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
endif()
