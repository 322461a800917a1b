// The form in which layer and blob names appear in the runtime order file and the drawing.
#pragma once

#include <string>

namespace tarlen {

// Every "/" and "-" becomes "_".
inline std::string ReplaceSeparators(std::string name) {
  for (char& c : name)
    if (c == '/' || c == '-') c = '_';
  return name;
}

}  // namespace tarlen
