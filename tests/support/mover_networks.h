// Networks in which a Split, a Slice, a Permute that only moves, or a chain of them, passes on the
// output of a sum that the bit-mode pass widens to 32 bits only in its later rounds: the sums read
// a Concat whose channels have 32 bits, and the sums' other readers learn that late.
#pragma once

#include <string>
#include <vector>

namespace tarlen {

inline std::vector<std::string> NetworksThroughMovers() {
  const std::string vectors =
      "Input data 1x8x6x6; InnerProduct f num_output: 32; InnerProduct g data num_output: 32;"
      "Concat j f g; Eltwise s j j; Eltwise t s j;";
  const std::string maps =
      "Input data 1x8x6x6; Convolution f num_output: 8 kernel_size: 1;"
      "Convolution g data num_output: 8 kernel_size: 1; Concat j f g; Sigmoid q j;"
      "Eltwise s j j; Eltwise t s j;";
  const std::string product = "Eltwise p t s operation: PROD;";
  const std::string max = "Eltwise e ta tb operation: MAX;";
  const std::string reader = "InnerProduct h e num_output: 3";
  const std::string permute = " order: 0 order: 2 order: 3 order: 1;";
  return {
      vectors + product + "InnerProduct h t num_output: 3",
      vectors + product + "Split sp t -> ta tb;" + max + reader,
      vectors + "Split sp t -> ta tb;" + max + product + reader,
      maps + product + "Slice sp t -> ta tb;" + max + reader,
      maps + product + "Permute pm t" + permute + "Eltwise e pm pm operation: MAX;" + reader,
      maps + product + "Split sp t -> tc td; Permute ta tc" + permute + "Permute tb td" + permute +
          max + reader,
      maps + product + "Slice sp t -> tc tb; Split ss tc -> ta td; Eltwise u td tb;" + max +
          "Eltwise k e u; InnerProduct h k num_output: 3",
  };
}

}  // namespace tarlen
