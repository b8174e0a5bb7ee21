# Host build of the loader's portable text code (formatter, console,
# command line), for its unit tests (tests/host/) and fuzzer (tests/fuzz/);
# included by uefi/CMakeLists.txt.
add_library(orvex_uefi_text_host STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/format.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/console.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/cmdline.cpp)
