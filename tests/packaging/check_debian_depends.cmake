# The joining of the program's and the embedded tool's Debian dependencies:
#   cmake -DDEPENDS_MODULE=.../debian-depends.cmake -P check_debian_depends.cmake
include(${DEPENDS_MODULE})

set(failures 0)
function(expect name expected)
    vantora_merge_debian_depends(joined ${ARGN})
    if(NOT joined STREQUAL expected)
        message(SEND_ERROR "${name}:\n  joined   \"${joined}\"\n  expected \"${expected}\"")
    else()
        message(STATUS "ok: ${name}")
    endif()
endfunction()

expect("the stronger bound of a package in both lists"
    "libc6 (>= 2.34), libstdc++6 (>= 12), libusb-1.0-0 (>= 2:1.0.22)"
    "libc6 (>= 2.34), libstdc++6 (>= 12)" "libc6 (>= 2.14), libusb-1.0-0 (>= 2:1.0.22)")
expect("the stronger bound when it comes second"
    "libc6 (>= 2.34)"
    "libc6 (>= 2.14)" "libc6 (>= 2.34)")
expect("an epoch outweighs a higher upstream version"
    "libusb-1.0-0 (>= 2:1.0.16)"
    "libusb-1.0-0 (>= 1.0.26)" "libusb-1.0-0 (>= 2:1.0.16)")
expect("a tilde version is lower than its release"
    "libqt5core5a (>= 5.15.1)"
    "libqt5core5a (>= 5.15.1~rc1)" "libqt5core5a (>= 5.15.1)")
expect("a bound outweighs none"
    "libc6 (>= 2.14), libusb-1.0-0"
    "libc6, libusb-1.0-0" "libc6 (>= 2.14)")
expect("a package twice in one list"
    "libusb-1.0-0 (>= 2:1.0.22)"
    "libusb-1.0-0 (>= 2:1.0.16), libusb-1.0-0 (>= 2:1.0.22)")
expect("alternatives kept as written, once"
    "libqt5gui5 (>= 5.11.0~rc1) | libqt5gui5-gles (>= 5.11.0~rc1), libc6 (>= 2.34)"
    "libqt5gui5 (>= 5.11.0~rc1) | libqt5gui5-gles (>= 5.11.0~rc1), libc6 (>= 2.34)"
    "libqt5gui5 (>= 5.11.0~rc1) | libqt5gui5-gles (>= 5.11.0~rc1)")
expect("an exact version kept as written"
    "libfoo1 (= 1.2), libc6"
    "libfoo1 (= 1.2)" "libc6")
expect("spacing and empty entries do not count"
    "libc6 (>= 2.34), libusb-1.0-0"
    " libc6  (>= 2.34) ,, " "libusb-1.0-0,")
expect("an empty tool list" "libc6 (>= 2.34)" "libc6 (>= 2.34)" "")
