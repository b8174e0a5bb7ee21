# HYP stub, cache and MMU control by processor type, RAM-base discovery.
# Included by boot/CMakeLists.txt.
list(APPEND ORVEX_BOOT_SOURCES ram_base.cpp)
if(ORVEX_BUILD STREQUAL "target")
  list(APPEND ORVEX_BOOT_SOURCES hyp_stub.S cache_ops.S)
endif()
# The bare-metal cache-operations test program (target build) and its QEMU
# runs (registered from the host build).
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/cacheops ${CMAKE_BINARY_DIR}/tests/cacheops)
