// Seeded test data for the reference kernels.
#pragma once

#include <random>
#include <vector>

namespace tarlen {

// Values in [-1, 1) that a float holds exactly.
inline std::vector<double> RandomValues(size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> distribution(-1, 1);
  std::vector<double> values(count);
  for (double& value : values) value = distribution(engine);
  return values;
}

}  // namespace tarlen
