/* Included by libfdt's headers, which use nothing of it; libfdt.a itself calls strtoul, which
 * bootkite/libc_support.cpp defines for the AArch64 build. */
#pragma once

#include <stddef.h>
