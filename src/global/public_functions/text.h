// Cutting text into lines, pieces and numbers.
#pragma once

#include <locale.h>

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "global/status.h"

namespace tarlen {

// Reads a line without its "\n" or "\r\n". False at the end of the stream, so a final line end is
// not followed by an empty line.
bool ReadLine(std::istream& stream, std::string& line);

// Cuts the text at each of the delimiters. Empty pieces are kept, so there is always one at least.
std::vector<std::string> Split(std::string_view text, std::string_view delimiters);

// Replaces every `from`, which is not empty. Inserted text is not searched again.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// The locale in which the numbers of every file are read: the host may have chosen one with a
// decimal comma.
locale_t CLocale();

// The number at the start of the text, as strtod reads it in the "C" locale; 0 when there is none.
double LeadingNumber(const std::string& text);

// Appends the number of each field of a line. Empty fields give none, except that an empty first
// field gives 0. False, and nothing is appended, when the line has no separator.
bool AppendNumbers(std::string_view line, char separator, std::vector<double>& numbers);

// Fails with -1 when a substring cannot start at `pos`.
Status CheckStringPos(std::string_view text, size_t pos);

}  // namespace tarlen
