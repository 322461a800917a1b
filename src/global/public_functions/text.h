// Cutting text into lines and pieces.
#pragma once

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

// Fails with -1 when a substring cannot start at `pos`.
Status CheckStringPos(std::string_view text, size_t pos);

}  // namespace tarlen
