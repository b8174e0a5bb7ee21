# The bare-metal cache-operations test program (target build) and its QEMU
# runs (registered from the host build).
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/cacheops ${CMAKE_BINARY_DIR}/tests/cacheops)
