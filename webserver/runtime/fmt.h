// The agent's printf-style formatting engine, writing straight into blocks.
//
// Growable results start empty and grow in 64-byte steps up to the caller's
// maximum: a result holds at most (the largest multiple of 64 not above max,
// but at least 64) - 1 characters, the rest is dropped silently. Every result
// is terminated. Conversions: d i o u x X p c s S n and %%, flags - + space
// # 0, width and precision (digits or *), lengths h and l. "%#s" takes a
// string whose first byte is its length.
//
// "%n" writes through the argument list: never pass outside text as the
// format. Callers print outside text with "%s".
#pragma once

#include <cstdarg>

#define FMT_PRINTF(f, a) __attribute__((format(printf, f, a)))

// A new string in *s (a block the caller frees; null only when not even the
// first block could be had). Returns its length.
int fmtAlloc(char **s, int n, const char *fmt, ...) FMT_PRINTF(3, 4);
int fmtValloc(char **s, int n, const char *fmt, va_list arg) FMT_PRINTF(3, 0);
// Into the caller's buffer, cut to bufsize - 1 characters. Returns the length
// written, or -1 when bufsize is not positive.
int fmtStatic(char *buf, int bufsize, const char *fmt, ...) FMT_PRINTF(3, 4);
// Appends to the string in the block *s of size msize (-1 starts a new
// string). Returns the block's new size, to be passed back next time.
int fmtRealloc(char **s, int n, int msize, const char *fmt, ...) FMT_PRINTF(4, 5);
