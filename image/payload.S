// The payload: one XZ stream followed directly by the little-endian kernel
// size (uncompressed_size_word, not necessarily aligned).
// Built by tools/mkimage.sh with PAYLOAD_STREAM (file), KERNEL_SIZE and
// KERNEL_BSS defined.
	.section .payload, "a"
	.p2align 0
	.global payload_start, payload_end, uncompressed_size_word, kernel_bss_size
payload_start:
	.incbin	PAYLOAD_STREAM
uncompressed_size_word:
	.byte	(KERNEL_SIZE) & 0xFF, ((KERNEL_SIZE) >> 8) & 0xFF
	.byte	((KERNEL_SIZE) >> 16) & 0xFF, ((KERNEL_SIZE) >> 24) & 0xFF
payload_end:
	.set	kernel_bss_size, KERNEL_BSS
