// Trees on 4-byte boundaries for libfdt. The tree format keeps every value
// on a 4-byte boundary, and boot loaders and firmware hand over trees at any
// 4-byte aligned address; the libfdt we link refuses a tree whose address is
// not a multiple of 8 (FDT_ERR_ALIGNMENT). Every link that holds libfdt
// wraps the three libfdt routines that test the address (ORVEX_LIBFDT_WRAP
// in the top CMakeLists.txt: --wrap makes libfdt's calls among its own
// files land here too, and the originals stay reachable as __real_*).
//
// fdt_ro_probe_ and fdt_check_header read nothing but the 40-byte header, so
// for a tree at 4 mod 8 they check an aligned copy of it on the stack and
// answer exactly as for the same bytes at an 8-byte aligned address; every
// lookup then reads the tree where it is. fdt_move probes the same way and
// then copies as libfdt does. Any other address goes to libfdt unchanged.
// The copy is placed at an 8-byte boundary of a buffer one word longer,
// chosen at run time: it must not rest on the alignment of the stack.
//
// Also runs on the raw road before the address-slot fix-up (under
// discover_ram_base): no global data, nothing written to the tree, a few
// dozen bytes of stack.
#include <libfdt.h>
#include <stdint.h>
#include <string.h>

extern "C" {
int32_t __real_fdt_ro_probe_(const void* fdt);
int __real_fdt_check_header(const void* fdt);
int __real_fdt_move(const void* fdt, void* buf, int bufsize);
int32_t __wrap_fdt_ro_probe_(const void* fdt);
int __wrap_fdt_check_header(const void* fdt);
int __wrap_fdt_move(const void* fdt, void* buf, int bufsize);
}

namespace {

constexpr uint32_t HEADER_WORDS = 10;
static_assert(sizeof(fdt_header) == 4 * HEADER_WORDS, "the header copy holds the whole fdt_header");

// Room for the header at an 8-byte boundary wherever the buffer lies.
struct HeaderCopy {
  uint32_t words[HEADER_WORDS + 1];
};

// A tree address that libfdt refuses only for its alignment.
bool at_4_mod_8(const void* fdt) { return (reinterpret_cast<uintptr_t>(fdt) & 7) == 4; }

// Copies the header to the 8-byte boundary in `copy` and returns it. The
// empty asm hides the buffer's address from the compiler, which would
// otherwise take the stack's alignment for granted and fold the choice.
const void* copy_header(const void* fdt, HeaderCopy* copy) {
  uint32_t* to = copy->words;
  __asm__("" : "+r"(to));
  if (reinterpret_cast<uintptr_t>(to) & 4) ++to;
  const uint32_t* from = static_cast<const uint32_t*>(fdt);
  for (uint32_t i = 0; i < HEADER_WORDS; i++) to[i] = from[i];
  return to;
}

}  // namespace

extern "C" int32_t __wrap_fdt_ro_probe_(const void* fdt) {
  if (!at_4_mod_8(fdt)) return __real_fdt_ro_probe_(fdt);
  HeaderCopy copy;
  return __real_fdt_ro_probe_(copy_header(fdt, &copy));
}

extern "C" int __wrap_fdt_check_header(const void* fdt) {
  if (!at_4_mod_8(fdt)) return __real_fdt_check_header(fdt);
  HeaderCopy copy;
  return __real_fdt_check_header(copy_header(fdt, &copy));
}

extern "C" int __wrap_fdt_move(const void* fdt, void* buf, int bufsize) {
  if (!at_4_mod_8(fdt)) return __real_fdt_move(fdt, buf, bufsize);
  // libfdt's own steps: room, probe, room for the whole tree, copy.
  if (bufsize < 0) return -FDT_ERR_NOSPACE;
  int32_t probed = __wrap_fdt_ro_probe_(fdt);
  if (probed < 0) return probed;
  uint32_t total = fdt_totalsize(fdt);
  if (static_cast<uint32_t>(bufsize) < total) return -FDT_ERR_NOSPACE;
  memmove(buf, fdt, total);
  return 0;
}
