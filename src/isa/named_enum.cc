#include "isa/named_enum.h"

#include <sstream>
#include <string>

namespace tarlen {

std::string_view FindEnumeratorName(std::string_view enumerator_list, uint32_t value) {
  std::istringstream list{std::string(enumerator_list)};
  size_t offset = 0;
  uint32_t next_value = 0;
  for (std::string entry; std::getline(list, entry, ','); offset += entry.size() + 1) {
    if (const size_t equals = entry.find('='); equals != std::string::npos)
      next_value = std::stoul(entry.substr(equals + 1), nullptr, 0);
    if (next_value++ != value) continue;
    const std::string_view name = enumerator_list.substr(offset + entry.find_first_not_of(' '));
    return name.substr(0, name.find_first_of(" ,="));
  }
  return {};
}

}  // namespace tarlen
