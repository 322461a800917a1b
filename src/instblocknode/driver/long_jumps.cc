#include "instblocknode/driver/long_jumps.h"

#include <algorithm>
#include <optional>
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

// The instructions keep their positions in their address fields. A relay moves every instruction
// behind it, but the scan soon comes back to look at the near ones only, so the addresses are put
// right when they are asked for.
class Positions {
 public:
  explicit Positions(const InstStream& stream) : m_stream(stream) {}

  // Empty for an instruction outside the stream.
  std::optional<uint32_t> Find(const InstructionBase* inst) {
    if (!inst) return std::nullopt;
    if (inst->GetAddr() < m_numbered && m_stream[inst->GetAddr()] == inst) return inst->GetAddr();
    while (m_numbered < m_stream.size()) {
      const InstructionBase* numbered = Number();
      if (numbered == inst) return inst->GetAddr();
    }
    return std::nullopt;
  }

  // After the two instructions of a relay have come in behind `after`.
  void Inserted(uint32_t after) { m_numbered = std::min(m_numbered, after + 1); }

  void NumberAll() {
    while (m_numbered < m_stream.size()) Number();
  }

 private:
  const InstructionBase* Number() {
    m_stream[m_numbered]->SetAddr(m_numbered);
    return m_stream[m_numbered++];
  }

  const InstStream& m_stream;
  uint32_t m_numbered = 0;  // below it every address is right
};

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
}

}  // namespace

Status SplitLongJumps(SegmentProgram& program, bool trace) {
  const InstStream& stream = program.stream;
  Positions positions(stream);
  std::unordered_map<const InstructionBase*, int> splits;
  for (uint32_t next = 0; next < stream.size();) {
    const uint32_t position = next++;
    InstructionBase& jump = *stream[position];
    if (!jump.IsJump()) continue;
    const std::optional<uint32_t> target = positions.Find(jump.GetTarget());
    if (!target) return LOG_FAILURE(kJumpTargetNotFound, "goto destination is not found.\n");
    const uint32_t distance = *target - position;
    if (distance <= kLongestNearJump || distance >= kShortestFarJump) continue;

    LOG_TRACE(trace, "-->goto distance in (500, 1048) found at %d with distance %d\n", position,
              distance);
    uint32_t offset = ++splits[&jump] > kSplitsBeforeNearRelay ? kNearRelayOffset : kRelayOffset;
    RETURN_IF_FAILED(ProcessDist(stream, position, offset));
    const uint32_t after = position + offset;
    LOG_TRACE(trace, "-->the goto optimization will insert two instructions after [%d]\n", after);
    InsertRelay(program, jump, after, trace);
    positions.Inserted(after);

    // The relay has lengthened the jumps that pass over it.
    next = after - std::min(after, kShortestFarJump);
  }
  positions.NumberAll();
  return CheckStreamOfBlocks(program);
}

Status CheckStreamOfBlocks(const SegmentProgram& program) {
  InstStream joined;
  for (const auto& block : program.blocks) block->AppendInstList(joined);
  if (joined.size() != program.stream.size())
    return LOG_FAILURE(kStreamNotOfBlocks, "all inst num is not consistent with block node.\n");
  const auto [differs, _] = std::ranges::mismatch(joined, program.stream);
  if (differs != joined.end())
    return LOG_FAILURE(kStreamDiffers, "inst[%td] is not the same.\n", differs - joined.begin());
  return kOk;
}

}  // namespace tarlen
