/* The C library string routines that libfdt and its headers use, for the AArch64 build, which
 * has no C library: memcpy, memmove, memset and memcmp come from common/lib, the others from
 * bootkite/libc_support.cpp. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *Destination, const void *Source, size_t Length);
void *memmove(void *Destination, const void *Source, size_t Length);
void *memset(void *Buffer, int Value, size_t Length);
int memcmp(const void *Left, const void *Right, size_t Length);
void *memchr(const void *Buffer, int Value, size_t Length);
char *strchr(const char *String, int Character);
char *strrchr(const char *String, int Character);
size_t strlen(const char *String);
size_t strnlen(const char *String, size_t Limit);

#ifdef __cplusplus
}
#endif
