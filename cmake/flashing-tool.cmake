# Checks a cache setting that names a dfu-util to use, before anything is built
# from it: set, an existing file, and, where the build runs what it builds, a
# program that answers -V as dfu-util does.
#
# A bad value is taken out of the cache before configuring stops. Otherwise it
# would stay there (a command substitution that printed nothing leaves an empty
# path), and every later configure, also those that do not name a tool, would stop
# on it until the build folder was deleted.
function(vantora_check_flashing_tool variable default_text)
    set(tool "${${variable}}")
    set(problem)
    if(tool STREQUAL "")
        set(problem "is empty")
    elseif(NOT IS_ABSOLUTE "${tool}")
        set(problem "is \"${tool}\", not an absolute path")
    elseif(NOT EXISTS "${tool}")
        set(problem "names ${tool}, which does not exist")
    elseif(IS_DIRECTORY "${tool}")
        set(problem "names ${tool}, which is a folder")
    elseif(NOT CMAKE_CROSSCOMPILING)
        execute_process(COMMAND "${tool}" -V RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
            TIMEOUT 30)
        if(NOT status STREQUAL "0" OR NOT output MATCHES "^dfu-util [0-9]")
            string(REGEX REPLACE "\n.*" "" first_line "${output}${errors}")
            set(problem "names ${tool}, which does not run as dfu-util (\"${tool} -V\" ended with ${status}")
            if(NOT first_line STREQUAL "")
                string(APPEND problem " and said \"${first_line}\"")
            endif()
            string(APPEND problem ")")
        endif()
    endif()
    if(problem)
        unset(${variable} CACHE)
        message(FATAL_ERROR "${variable} ${problem}. Give the path of a dfu-util program "
            "(-D${variable}=/path/to/dfu-util); the setting has been taken out of the cache, "
            "so configuring again without it uses ${default_text}.")
    endif()
endfunction()
