# HYP stub, cache and MMU control by processor type, RAM-base discovery.
# Included by boot/CMakeLists.txt.
list(APPEND ORVEX_BOOT_SOURCES ram_base.cpp)
if(ORVEX_BUILD STREQUAL "target")
  list(APPEND ORVEX_BOOT_SOURCES hyp_stub.S cache_ops.S)
endif()
