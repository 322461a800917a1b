// Names this build in the version banner and in the head of every output file.
#pragma once

#include <string_view>

namespace tarlen {

// 14 characters: the date as YYMMDD, "0", and the source revision (zeros when it is not known).
std::string_view BuildStamp();

}  // namespace tarlen
