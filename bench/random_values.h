#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace tarlen {

// `count` values drawn evenly from [-1, 1), the same for the same seed.
inline std::vector<double> Random(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-1, 1);
  std::vector<double> values(count);
  for (double& v : values) v = value(random);
  return values;
}

}  // namespace tarlen
