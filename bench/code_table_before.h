// The step table of a logarithmic quantiser as it was made before: the borders and magnitudes of
// its indices gathered first, then each bucket appended. The benchmark holds the library's making
// of the table against it.
#pragma once

#include <cstdint>
#include <vector>

#include "reference/math/hot/hot_kernels.h"
#include "reference/math/log_quantizer.h"

namespace tarlen {

class CodeTableBefore {
 public:
  // `borders` and `magnitudes` of each index from 0 to the quantiser's largest, which the library
  // read from the tables of its fraction bits.
  CodeTableBefore(const LogQuantizer& quantizer, const std::vector<int64_t>& borders,
                  const std::vector<double>& magnitudes);

  StepTable View() const;

 private:
  void AddBucket(LogCode below, int64_t border, LogCode above);

  int m_shift;
  int64_t m_first_bucket;
  int64_t m_last_bucket;
  std::vector<int64_t> m_steps;
  std::vector<double> m_values;
  std::vector<uint16_t> m_codes;
};

}  // namespace tarlen
