# The loader's text code: formatter, console decoding, load-option walk and
# option parser, with the host doubles of the firmware ends.
set(dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(fuzz_uefi_text ${dir}/fuzz_text.cpp
    ${CMAKE_SOURCE_DIR}/tests/host/text/doubles.cpp
    ${CMAKE_SOURCE_DIR}/uefi/format.cpp
    ${CMAKE_SOURCE_DIR}/uefi/console.cpp
    ${CMAKE_SOURCE_DIR}/uefi/cmdline.cpp)
target_compile_options(fuzz_uefi_text PRIVATE ${ORVEX_FUZZ_FLAGS})
target_link_options(fuzz_uefi_text PRIVATE ${ORVEX_FUZZ_FLAGS})
# The corpus grows in a scratch copy so that runs stay independent; its own
# directory name, since the other fuzzers share this working directory.
add_test(NAME fuzz_uefi_text
  COMMAND sh -c "rm -rf corpus_text && mkdir corpus_text && cp ${dir}/seeds/* corpus_text/ && \
exec $<TARGET_FILE:fuzz_uefi_text> -seed=1 -max_total_time=${ORVEX_FUZZ_SECONDS} -max_len=4096 -timeout=5 \
-rss_limit_mb=1024 corpus_text"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(fuzz_uefi_text PROPERTIES TIMEOUT 300 LABELS fuzz)
