// libfdt reaches __stack_chk_guard through a GOT entry, which a static link
// fills with the link-time address. fixup_libfdt_got() stores the run-time
// address there (computed relative to the program counter); it may be called
// any number of times and must run before the first libfdt call on each road
// and after the image has moved.
#pragma once

extern "C" void fixup_libfdt_got();
