# Host build of the loader's portable text code (formatter, console,
# command line) and its unit tests; included by uefi/CMakeLists.txt.
add_library(orvex_uefi_text_host STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/format.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/console.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/cmdline.cpp)

set(ORVEX_TEXT_TEST_DIR ${CMAKE_SOURCE_DIR}/tests/host/text)
add_executable(uefi_text_tests
    ${ORVEX_TEXT_TEST_DIR}/test_format.cpp
    ${ORVEX_TEXT_TEST_DIR}/test_console.cpp
    ${ORVEX_TEXT_TEST_DIR}/test_cmdline.cpp
    ${ORVEX_TEXT_TEST_DIR}/doubles.cpp)
target_link_libraries(uefi_text_tests PRIVATE orvex_uefi_text_host GTest::gtest GTest::gtest_main)
gtest_discover_tests(uefi_text_tests TEST_PREFIX uefi_text.)
# The fuzzer over the same code is in tests/fuzz/text/fuzz.cmake.
