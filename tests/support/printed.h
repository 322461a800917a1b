// What a thing of the system prints of itself, as a string: instructions, table rows, records.
#pragma once

#include <sstream>
#include <string>

namespace tarlen {

inline std::string Printed(const auto& thing) {
  std::ostringstream text;
  thing.Print(text);
  return text.str();
}

}  // namespace tarlen
