/*
 * Builds programs from numbered instructions and chosen jumps, lets SplitLongJumps add relays, and
 * compares the result with what went in. The blocks and the stream hold the same instructions in
 * the same order, so a split has to change both together. Execution is compared by instruction
 * pointer, before and after, once with the jumps taken and once without. Programs that cannot be
 * split are told apart by status code.
 */
#include "instblocknode/driver/long_jumps.h"

#include <gmock/gmock.h>

#include <map>
#include <random>

#include "encoder/inst_encoder.h"
#include "support/program_walker.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using Jumps = std::map<uint32_t, uint32_t>;  // from position to position

// Blocks of 300 instructions. The jumps are taken while register 0 is set; every other instruction
// shows in the walk.
struct Program : SegmentProgram {
  Program(uint32_t length, const Jumps& jumps) {
    for (uint32_t position = 0; position < length; ++position) {
      if (position % 300 == 0) blocks.push_back(std::make_unique<OpBlockNode>(node, gprs));
      OpBlockNode& block = *blocks.back();
      stream.push_back(
          jumps.contains(position)
              ? block.GenGotoConInst(REG_FLX_00)
              : block.GenMatrixSetInst(false, position % WalkedAccelerator::kEngines, 0));
    }
    // Targets are set in a second pass because a forward jump is generated before the instruction
    // it goes to. Both ends must lie below `length`.
    for (const auto& [from, to] : jumps) stream[from]->SetTarget(stream[to]);
  }

  std::vector<const InstructionBase*> Executed(bool jump) const {
    const Walk walk = WalkProgram(stream, {.gprs = {{REG_FLX_00, jump}}});
    EXPECT_EQ(walk.fault, "");
    std::vector<const InstructionBase*> executed;
    executed.reserve(walk.steps.size());
    for (const Step& step : walk.steps) executed.push_back(step.inst);
    return executed;
  }

  OpNode node;
};

void ExpectSoundSplit(const Jumps& jumps) {
  Program program(2500, jumps);
  // Both walks have to be recorded before the split. The relays it adds are jumps, which leave no
  // step in a walk, so the lists must stay equal.
  const auto falling_through = program.Executed(false), jumping = program.Executed(true);
  ASSERT_EQ(SplitLongJumps(program, false), kOk);
  EXPECT_EQ(program.Executed(false), falling_through);
  EXPECT_EQ(program.Executed(true), jumping);

  InstStream joined;
  for (const auto& block : program.blocks) block->AppendInstList(joined);
  EXPECT_EQ(joined, program.stream);
  for (const InstructionBase* inst : joined) {
    // The subtraction is unsigned: a backward jump wraps to a huge distance and passes as one of
    // at least 1048.
    const uint32_t distance = inst->IsJump() ? inst->GetTarget()->GetAddr() - inst->GetAddr() : 0;
    EXPECT_TRUE(distance <= 500 || distance >= 1048) << distance;
  }
}

TEST(LongJumps, OnlyForwardDistancesOf501To1047GetARelay) {
  for (const auto& [distance, relays] :
       {std::pair{500, 0}, {501, 1}, {1047, 2}, {1048, 0}, {-600, 0}}) {
    Program program(2000, {{700, 700 + distance}});
    ASSERT_EQ(SplitLongJumps(program, false), kOk);
    // Each relay costs two instructions. A jump of 1047 needs two relays: the first stands 499
    // ahead, and from there it is still 550 to the target, which the new pair has moved by two.
    EXPECT_EQ(program.stream.size(), 2000u + 2 * relays) << distance;
  }
}

TEST(LongJumps, RelayStandsAtTheEdgeOfReachButNeverBehindAJump) {
  Program plain(700, {{10, 610}}), crowded(700, {{10, 610}, {507, 520}});
  ASSERT_EQ(SplitLongJumps(plain, false), kOk);
  ASSERT_EQ(SplitLongJumps(crowded, false), kOk);
  EXPECT_EQ(plain.stream[10]->GetTarget(), plain.stream[509]);
  // The instruction in front of the relay jumps over it, so a program that falls through to this
  // place does not run into the relay.
  EXPECT_EQ(plain.stream[508]->GetTarget(), plain.stream[510]);
  // The pair would have come right behind the jump at 507. It goes in front of that jump instead,
  // which puts the relay at 508.
  EXPECT_EQ(crowded.stream[10]->GetTarget(), crowded.stream[508]);
}

TEST(LongJumps, NeighbouringJumpsDoNotPushEachOtherForEver) {
  // All three want a relay near the same place, and a pair added for one lengthens the others that
  // span it.
  ExpectSoundSplit({{10, 700}, {12, 700}, {14, 700}});
}

TEST(LongJumps, SplittingKeepsWhatIsExecuted) {
  std::mt19937 random(1);
  for (int round = 0; round < 30; ++round) {
    Jumps jumps;
    for (int i = 0; i < 20; ++i) {
      const uint32_t from = random() % (round % 2 ? 1200 : 60);
      // The farthest target is 1199 + 450 + 649 = 2298, inside the 2500 instructions. Distances
      // run from 450 to 1099, so they fall on both sides of the range that needs relays. A
      // repeated `from` replaces the earlier jump.
      jumps[from] = from + 450 + random() % 650;
    }
    ExpectSoundSplit(jumps);
  }
}

TEST(LongJumps, RefusesAJumpWithoutTargetAndAProgramOfJumps) {
  const Workspace workspace;
  Program open(10, {{3, 5}});
  open.stream[3]->SetTarget(nullptr);
  EXPECT_EQ(SplitLongJumps(open, false), kJumpTargetNotFound);
  // A target missing from the stream is found here, before encoding, and has a code of its own:
  // the encoder's code is for a jump that reaches it with no target at all.
  EXPECT_EQ(Code(kJumpTargetNotFound), 0xB0009);
  EXPECT_EQ(Code(kJumpWithoutTarget), 0xB000C);

  Jumps jumps;
  // The jump at 0 is 600 long, and each place up to 500 is right behind another jump, so no relay
  // fits within its reach.
  for (uint32_t from = 0; from < 500; ++from) jumps[from] = 600;
  Program crowded(700, jumps);
  EXPECT_EQ(SplitLongJumps(crowded, false), kNoPlaceForRelay);
}

TEST(LongJumps, RefusesAStreamThatIsNotItsBlocks) {
  const Workspace workspace;
  Program swapped(700, {}), shortened(700, {});
  // Only the stream is changed; the blocks keep their order. The reported index counts through the
  // whole stream and does not restart at the second block, which begins at 300.
  std::swap(swapped.stream[400], swapped.stream[401]);
  shortened.stream.pop_back();
  EXPECT_EQ(SplitLongJumps(swapped, false), kStreamDiffers);
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("inst[400] is not the same."));
  EXPECT_EQ(SplitLongJumps(shortened, false), kStreamNotOfBlocks);
}

}  // namespace
}  // namespace tarlen
