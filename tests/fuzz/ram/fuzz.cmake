# RAM-base discovery over arbitrary blobs with the host libfdt.
set(dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(fuzz_ram_base ${dir}/fuzz_ram_base.cpp ${CMAKE_SOURCE_DIR}/boot/ram_base.cpp
               ${ORVEX_LIBFDT_ALIGN_SOURCE})
target_compile_options(fuzz_ram_base PRIVATE ${ORVEX_FUZZ_FLAGS})
target_link_options(fuzz_ram_base PRIVATE ${ORVEX_FUZZ_FLAGS} ${ORVEX_LIBFDT_WRAP})
target_link_libraries(fuzz_ram_base PRIVATE ${ORVEX_LIBFDT})
# Seed trees compiled from the sources next to this file, plus hand-made
# blobs (seeds/*.bin) that dtc cannot express.
file(GLOB seed_sources CONFIGURE_DEPENDS ${dir}/seeds/*.dts)
set(seed_dir ${CMAKE_CURRENT_BINARY_DIR}/ram_seeds)
set(seed_blobs)
foreach(src IN LISTS seed_sources)
  get_filename_component(stem ${src} NAME_WE)
  add_custom_command(OUTPUT ${seed_dir}/${stem}.dtb
    COMMAND ${CMAKE_COMMAND} -E make_directory ${seed_dir}
    COMMAND dtc -q -I dts -O dtb -o ${seed_dir}/${stem}.dtb ${src}
    DEPENDS ${src})
  list(APPEND seed_blobs ${seed_dir}/${stem}.dtb)
endforeach()
add_custom_target(fuzz_ram_base_seeds ALL DEPENDS ${seed_blobs})
add_dependencies(fuzz_ram_base fuzz_ram_base_seeds)
# The corpus grows in a scratch copy so that runs stay independent; a fixed
# seed and run count keep the test deterministic (about 20 s).
add_test(NAME fuzz_ram_base
  COMMAND sh -c "rm -rf corpus && mkdir corpus && cp ${seed_dir}/*.dtb ${dir}/seeds/*.bin corpus/ && \
exec $<TARGET_FILE:fuzz_ram_base> -seed=1 -runs=2000000 -max_total_time=${ORVEX_FUZZ_SECONDS} -timeout=5 -rss_limit_mb=1024 corpus"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(fuzz_ram_base PROPERTIES TIMEOUT 300 LABELS fuzz)
