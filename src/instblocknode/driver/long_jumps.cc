#include "instblocknode/driver/long_jumps.h"

#include <algorithm>
#include <unordered_map>

namespace tarlen {
namespace {

constexpr uint32_t kLongestNearJump = 500;
constexpr uint32_t kShortestFarJump = 1048;
constexpr uint32_t kRelayOffset = 497;

// Neighbouring long jumps can push each other's relays out of reach for ever. A jump that keeps
// coming back gets a relay with room to spare.
constexpr int kSplitsBeforeNearRelay = 8;
constexpr uint32_t kNearRelayOffset = 250;

void Renumber(const InstStream& stream, size_t first) {
  for (size_t position = first; position < stream.size(); ++position)
    stream[position]->SetAddr(position);
}

bool Contains(const InstStream& stream, const InstructionBase* inst) {
  return inst && inst->GetAddr() < stream.size() && stream[inst->GetAddr()] == inst;
}

// A relay must not follow a jump, so it moves towards the long jump until it does not.
Status ProcessDist(const InstStream& stream, uint32_t jump_position, uint32_t& offset) {
  while (stream[jump_position + offset]->IsJump()) {
    if (--offset == 0) return LOG_FAILURE(kNoPlaceForRelay, "error insts, continuous 500 goto.\n");
  }
  return kOk;
}

void InsertRelay(SegmentProgram& program, InstructionBase& jump, uint32_t after, bool trace) {
  auto block = program.blocks.begin();
  size_t in_block = after;
  for (; in_block >= (*block)->GetInstList().size(); ++block)
    in_block -= (*block)->GetInstList().size();
  LOG_TRACE(trace,
            "-->the goto optimization will insert two instructions for block node %s at [%zu]\n",
            (*block)->GetName().c_str(), in_block);

  const auto insert_jump_to = [&](InstructionBase* target) {
    return (*block)->InsertInst(in_block + 1, std::make_unique<GotoInst>(GotoFields{target}));
  };
  InstructionBase* relay = insert_jump_to(jump.GetTarget());
  InstructionBase* step_over = insert_jump_to(program.stream[after + 1]);
  jump.SetTarget(relay);
  program.stream.insert(program.stream.begin() + after + 1, {step_over, relay});
  Renumber(program.stream, after + 1);
}

}  // namespace

Status SplitLongJumps(SegmentProgram& program, bool trace) {
  const InstStream& stream = program.stream;
  Renumber(stream, 0);
  std::unordered_map<const InstructionBase*, int> splits;
  for (uint32_t next = 0; next < stream.size();) {
    const uint32_t position = next++;
    InstructionBase& jump = *stream[position];
    if (!jump.IsJump()) continue;
    if (!Contains(stream, jump.GetTarget()))
      return LOG_FAILURE(kJumpWithoutTarget, "goto destination is not found.\n");
    const uint32_t distance = jump.GetTarget()->GetAddr() - position;
    if (distance <= kLongestNearJump || distance >= kShortestFarJump) continue;

    LOG_TRACE(trace, "-->goto distance in (500, 1048) found at %d with distance %d\n", position,
              distance);
    uint32_t offset = ++splits[&jump] > kSplitsBeforeNearRelay ? kNearRelayOffset : kRelayOffset;
    RETURN_IF_FAILED(ProcessDist(stream, position, offset));
    const uint32_t after = position + offset;
    LOG_TRACE(trace, "-->the goto optimization will insert two instructions after [%d]\n", after);
    InsertRelay(program, jump, after, trace);

    // The relay has lengthened the jumps that pass over it.
    next = after - std::min(after, kShortestFarJump);
  }
  return kOk;
}

}  // namespace tarlen
