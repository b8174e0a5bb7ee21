// Forced into the host build of libc/string.cpp: its routines get an orvex_
// prefix, so tests compare them with the host's own.
#pragma once
#define memcpy orvex_memcpy
#define memmove orvex_memmove
#define memset orvex_memset
#define memcmp orvex_memcmp
#define memchr orvex_memchr
#define strlen orvex_strlen
#define strnlen orvex_strnlen
#define strcmp orvex_strcmp
#define strncmp orvex_strncmp
#define strchr orvex_strchr
#define strrchr orvex_strrchr
#define strstr orvex_strstr
