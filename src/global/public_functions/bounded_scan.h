// Formatted input with the formats of scanf, except that %c, %s and %[ take the size of their
// destination in elements, as an unsigned int, behind its pointer. A UTF-8 byte-order mark at the
// start of a file is skipped, and real numbers are decimal and finite.
// Each function gives the number of fields assigned, or -1 for misuse and for an input that ends
// before the first conversion.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace tarlen {

// The names are those of C11's Annex K.
// NOLINTBEGIN(readability-identifier-naming)
int fscanf_s(FILE* stream, const char* format, ...);
int vfscanf_s(FILE* stream, const char* format, va_list arguments);
// Reads standard input.
int vscanf_s(const char* format, va_list arguments);
// NOLINTEND(readability-identifier-naming)

}  // namespace tarlen
