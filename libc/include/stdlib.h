// Freestanding stdlib: only what libfdt declares against.
#ifndef ORVEX_LIBC_STDLIB_H
#define ORVEX_LIBC_STDLIB_H
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
unsigned long strtoul(const char* s, char** end, int base);
#ifdef __cplusplus
}
#endif
#endif
