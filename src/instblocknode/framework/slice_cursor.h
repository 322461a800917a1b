// A run of slices through data of a length known at generation time, walked by generated code. Each
// step makes the slice just loaded the one to store, and defines the next one to load.
#pragma once

#include <cstdint>

#include "instblocknode/framework/gpr_variable.h"

namespace tarlen {

struct SliceCursor {
  GprVariable& next;  // where the slice after the one to load starts
  GprVariable& load_origin;
  GprVariable& load_len;
  GprVariable& store_origin;
  GprVariable& store_len;
};

// The next slice is `step` long, or what is left before `limit`, where the cursor then stops.
void GenNextSlice(const SliceCursor& cursor, uint32_t step, uint32_t limit);

}  // namespace tarlen
