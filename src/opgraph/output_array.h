// The array of one output of a node. Sizing it leaves the new values unset: most forwards write
// every value of their outputs. A forward that reads its output before writing it sets the values
// it needs first.
#pragma once

#include "global/public_functions/for_overwrite_vector.h"

namespace tarlen {

using OutputArray = ForOverwriteVector<double>;

}  // namespace tarlen
