// Forced into every compiled file of the target build: every symbol is
// hidden, so the compiler reaches data relative to the program counter and
// never through a GOT entry that would need a run-time relocation.
#pragma GCC visibility push(hidden)
