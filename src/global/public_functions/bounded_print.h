// Formatted output into a buffer of known size. The formats are those of printf without %n and %a.
// Each function gives the number of characters written, or -1 and, unless it says otherwise, an
// empty string.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace tarlen {

// The functions keep the names of the bounded functions of C11's Annex K, which they follow.
// NOLINTBEGIN(readability-identifier-naming)

// An output that is longer than `max_count` is cut there and kept, though the result is -1.
[[gnu::format(printf, 4, 5)]] int snprintf_s(char* dest, size_t dest_size, size_t max_count,
                                             const char* format, ...);
int vsnprintf_s(char* dest, size_t dest_size, size_t max_count, const char* format,
                va_list arguments);

// An output that does not fit is cut, and that is no failure.
[[gnu::format(printf, 3, 4)]] int snprintf_truncated_s(char* dest, size_t dest_size,
                                                       const char* format, ...);
int vsnprintf_truncated_s(char* dest, size_t dest_size, const char* format, va_list arguments);

int vsprintf_s(char* dest, size_t dest_size, const char* format, va_list arguments);

// NOLINTEND(readability-identifier-naming)

}  // namespace tarlen
