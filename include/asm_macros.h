// Assembly only: one block per routine or table. `func name` opens a
// routine (global; `func name, local` for one that only its file uses),
// `endfunc name` closes it with its size, so that every routine shows in the
// symbol table and the disassembly with its extent. `object` / `endobject`
// do the same for tables and constant pools among the code. Neither sets a
// section or an alignment: each file keeps its own.
#pragma once
#ifndef __ASSEMBLER__
#error "include/asm_macros.h is for assembly sources"
#endif

// clang-format off
.macro func name, scope=global
	.ifc \scope,global
	.global \name
	.endif
	.type \name, %function
\name:
.endm
.macro endfunc name
	.size \name, . - \name
.endm
.macro object name, scope=global
	.ifc \scope,global
	.global \name
	.endif
	.type \name, %object
\name:
.endm
.macro endobject name
	.size \name, . - \name
.endm
// clang-format on
