/*
 * Breaks text into lines, pieces and numbers. Number parsing goes through one fixed locale, so the
 * host's choice of decimal sign cannot change a value read from a file.
 */
#include "global/public_functions/text.h"

#include <clocale>
#include <cstdlib>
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
    // Without a further delimiter, end is npos and substr takes the whole rest, so "a,,b" gives
    // "a", "" and "b".
    pieces.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text; otherwise replacing "a" by "aa" would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

locale_t CLocale() {
  static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  return kCLocale;
}

double LeadingNumber(const std::string& text) { return strtod_l(text.c_str(), nullptr, CLocale()); }

bool AppendNumbers(std::string_view line, char separator, std::vector<double>& numbers) {
  if (line.find(separator) == std::string_view::npos) return false;
  std::string field;
  for (size_t start = 0; start < line.size(); start += field.size() + 1) {
    field = line.substr(start, line.find(separator, start) - start);
    // An empty first field still counts, as 0: ",1,,2" appends 0, 1 and 2.
    if (start == 0 || !field.empty()) numbers.push_back(LeadingNumber(field));
  }
  return true;
}

Status CheckStringPos(std::string_view text, size_t pos) {
  return pos <= text.size() ? kOk : Status{-1};
}

}  // namespace tarlen
