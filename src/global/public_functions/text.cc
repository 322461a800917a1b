#include "global/public_functions/text.h"

#include <istream>

namespace tarlen {

bool ReadLine(std::istream& stream, std::string& line) {
  if (!std::getline(stream, line)) return false;
  if (line.ends_with('\r')) line.pop_back();
  return true;
}

std::vector<std::string> Split(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> pieces;
  while (true) {
    const size_t end = text.find_first_of(delimiters);
    pieces.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

Status CheckStringPos(std::string_view text, size_t pos) {
  return pos <= text.size() ? kOk : Status{-1};
}

}  // namespace tarlen
