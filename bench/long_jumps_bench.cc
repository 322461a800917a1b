// Splits the long jumps of streams of 50 000 and 100 000 instructions, in which every tenth
// instruction jumps forward by 501 to 1047 positions. The time should grow with the stream and
// little faster, and stay well below a second.
#include <chrono>
#include <cstdio>
#include <random>

#include "instblocknode/driver/long_jumps.h"

namespace tarlen {
namespace {

constexpr uint32_t kBlockInsts = 300;
constexpr uint32_t kJumpEvery = 10;
constexpr uint32_t kShortestLongJump = 501;
constexpr uint32_t kLongJumpRange = 547;

struct Program : SegmentProgram {
  explicit Program(uint32_t length) {
    std::mt19937 random(1);
    std::vector<std::pair<uint32_t, uint32_t>> jumps;
    for (uint32_t position = 0; position < length; ++position) {
      if (position % kBlockInsts == 0) blocks.push_back(std::make_unique<OpBlockNode>(node, gprs));
      OpBlockNode& block = *blocks.back();
      const uint32_t target = position + kShortestLongJump + random() % kLongJumpRange;
      if (position % kJumpEvery == 0 && target < length) {
        stream.push_back(block.GenGotoConInst(REG_FLX_00));
        jumps.emplace_back(position, target);
      } else {
        stream.push_back(block.GenMatrixSetInst(false, 0, 0));
      }
    }
    for (const auto& [from, to] : jumps) stream[from]->SetTarget(stream[to]);
  }

  OpNode node;
};

int Run() {
  for (const uint32_t length : {50'000u, 100'000u}) {
    Program program(length);
    const auto start = std::chrono::steady_clock::now();
    if (SplitLongJumps(program, false) != kOk) return 1;
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("%u instructions, %u long jumps: %zu relays in %.3f s\n", length,
                length / kJumpEvery, (program.stream.size() - length) / 2, seconds.count());
  }
  return 0;
}

}  // namespace
}  // namespace tarlen

int main() { return tarlen::Run(); }
