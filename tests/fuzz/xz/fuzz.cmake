# The XZ decoder over arbitrary streams, built from the decoder's own sources
# with the fuzzing flags; single call against the multi-call modes. A longer
# run, from build/host/tests/fuzz:
#   mkdir -p /tmp/xz-corpus && ./fuzz_xz -max_total_time=3600 -timeout=10 \
#       -rss_limit_mb=2048 -jobs=8 -workers=8 /tmp/xz-corpus xz_seeds
set(dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(fuzz_xz ${dir}/fuzz_xz.cpp ${ORVEX_XZ_SOURCES_ABS}
               ${CMAKE_SOURCE_DIR}/boot/heap.cpp ${CMAKE_SOURCE_DIR}/boot/host_slots.cpp)
target_compile_options(fuzz_xz PRIVATE ${ORVEX_FUZZ_FLAGS})
target_link_options(fuzz_xz PRIVATE ${ORVEX_FUZZ_FLAGS})

add_executable(fuzz_xz_write_seeds ${dir}/write_seeds.cpp ${CMAKE_SOURCE_DIR}/tests/host/xz/xz_writer.cpp)
target_link_libraries(fuzz_xz_write_seeds PRIVATE orvex_xz orvex_boot_host)

# Seeds: the crafted streams, the small xz-made payloads, the conformance files.
set(xz_seed_dir ${CMAKE_CURRENT_BINARY_DIR}/xz_seeds)
add_custom_command(
  OUTPUT ${xz_seed_dir}/stored.xz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${xz_seed_dir}
  COMMAND fuzz_xz_write_seeds ${xz_seed_dir}
  COMMAND ${dir}/collect_seeds.sh ${xz_seed_dir} ${CMAKE_BINARY_DIR}/tests/host/xz/fixtures
          ${CMAKE_SOURCE_DIR}/../shared/conformance/xz
  DEPENDS fuzz_xz_write_seeds orvex_xz_fixtures ${dir}/collect_seeds.sh
  COMMENT "Collecting XZ fuzzing seeds")
add_custom_target(fuzz_xz_seeds ALL DEPENDS ${xz_seed_dir}/stored.xz)
add_dependencies(fuzz_xz fuzz_xz_seeds)

# The corpus grows in a scratch directory of its own, so that runs stay
# independent of each other and of the other fuzzers here.
add_test(NAME fuzz_xz
  COMMAND sh -c "rm -rf corpus_xz && mkdir corpus_xz && \
exec $<TARGET_FILE:fuzz_xz> -seed=1 -max_total_time=${ORVEX_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 \
-print_final_stats=1 corpus_xz ${xz_seed_dir}"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(fuzz_xz PROPERTIES TIMEOUT 300 LABELS fuzz)
