// Arrays that a kernel reuses from call to call. A calibration runs the same layers once for each
// sample, and fresh arrays of a few megabytes each time cost more in page faults than the
// arithmetic that fills them saves.
#pragma once

#include <array>
#include <cstddef>

#include "global/public_functions/for_overwrite_vector.h"
#include "reference/math/elementwise.h"

namespace tarlen {

class ScratchArrays {
 public:
  static constexpr size_t kSlots = 5;

  // Array `slot`, holding at least `size` values left by earlier calls: the caller writes each
  // value before it reads it. The arrays of other slots stay where they are.
  Values Get(size_t slot, size_t size) {
    ForOverwriteVector<double>& array = m_arrays[slot];
    if (array.size() < size) {
      array = {};  // nothing it holds is read again, so nothing is copied or cleared
      array.resize(size);
    }
    const Values values = Values(array).first(size);
    MarkUnwritten(values);
    return values;
  }

  void Release() { m_arrays = {}; }

 private:
  std::array<ForOverwriteVector<double>, kSlots> m_arrays;
};

}  // namespace tarlen
