/*
 * Emits the code that walks the picture-link area from its start and loads it piece by piece into
 * the GPR RAM. An offset register carries the position from one step to the next: GenPitchLoad
 * zeroes it and each area load advances it by the padded length. The steps must therefore be
 * emitted in the order in which the areas lie. GenLoadInfo fixes that order and leaves out what
 * the segment does not need.
 */
#include "instblocknode/driver/load_info.h"

#include <algorithm>

#include "global/log.h"
#include "instblocknode/framework/gpr_ram.h"
#include "instblocknode/framework/graph_queries.h"

namespace tarlen {
namespace {

constexpr uint32_t kAddrBytes = 8;

// The eight registers change roles from step to step, so each step names them anew.
class LoadInfoEmitter {
 public:
  // The registers stay held for the emitter's lifetime, since the running offset has to survive
  // from one call to the next.
  explicit LoadInfoEmitter(InstBlockNode& block) : m_block(block), m_gprs(block.TakeGprs<8>()) {}

  void GenPitchLoad(uint32_t inputs, uint32_t reports) {
    const auto& [line, len, offset, carry, g4, g5, g6, zero] = m_gprs;
    // Inputs and reports come in with one load, the reports right behind the inputs. With 2 inputs
    // and 3 reports that is 20 bytes, and the last report's pitch arrives at word 4 of the area.
    GenAreaMoves(gpr_ram::kInputPitches, (inputs + reports) * sizeof(uint32_t));
    m_block.GenGprMoveInstImm(offset, 0);
    m_block.GenGprMoveInstImm(zero, 0);
    GenAreaLoad();

    // The reports' pitches move up to their own place, last first as the two may overlap.
    for (uint32_t report = reports; report-- > 0;) {
      // Both `len` and `line` are free as scratch here: the offset has already moved on, and
      // GenAreaMoves sets the two again before the next load.
      m_block.GenReadWord(len, line, gpr_ram::kInputPitches + inputs + report);
      m_block.GenWriteWord(line, gpr_ram::kReportPitches + report, len);
    }
  }

  void GenAddrLoad(uint32_t first_word, uint32_t count) {
    GenAreaMoves(first_word, count * kAddrBytes);
    GenAreaLoad();
  }

  // The entries stay in DDR; the GPR RAM gets the offset at which those of each input start.
  void GenPictureLinks(const NodeList& inputs) {
    const auto& [index, offset, area_offset, bytes, high, rest, fits, zero] = m_gprs;
    if (inputs.empty()) return;
    m_block.GenGprMoveInstImmU(index, gpr_ram::kPictureLinks);
    // `area_offset` is the register that GenAreaLoad calls `offset`. Its value moves to the second
    // register, where GenDetectionInfoLoad goes on reading it, and the old one then serves as a
    // carry.
    m_block.GenGprMoveInst(offset, area_offset);
    for (const OpNode* input : inputs) {
      m_block.GenGprMoveInst(index, offset, GPR_TO_GPR_RAM);
      m_block.GenSSAddInstImm(index, area_offset, index, 1);

      // The picture count is known only at run time, so the rounding up to whole lines is done by
      // the program. With 16-byte lines, 40 bytes divide into 2 rest 8, the jump is not taken and
      // 3 lines make 48. For 48 bytes the rest is 0 and the jump skips the extra line.
      m_block.GenSSMulInstImm(bytes, high, REG_FLX_PIC_CNT, PictureEntryBytes(*input));
      m_block.GenSSDivInstImm(bytes, rest, bytes, gpr_ram::kLineBytes);
      m_block.GenSSEqInstImm(fits, rest, 0);
      auto* whole_lines = m_block.GenGotoConInst(fits);
      m_block.GenSSAddInstImm(bytes, rest, bytes, 1);
      m_block.Land(whole_lines);
      m_block.GenSSMulInstImm(bytes, rest, bytes, gpr_ram::kLineBytes);
      m_block.GenSSAddInst(offset, rest, offset, bytes);
    }
  }

  void GenDetectionInfoLoad() {
    const auto& [line, offset, len, g3, g4, g5, g6, zero] = m_gprs;
    m_block.GenGprMoveInstImmU(line, gpr_ram::LineOf(gpr_ram::kDetectionInfo));
    m_block.GenGprMoveInstImmU(len, gpr_ram::kDetectionInfoBytes);
    m_block.GenGprMoveInstImm(zero, 0);
    m_block.GenGprLoadInst(line, len, offset, zero, PIC_LINK_BASE);
    m_block.Wait(FLAG_REG_GPR_LOAD_DONE);
  }

 private:
  void GenAreaMoves(uint32_t first_word, uint32_t bytes) {
    const auto& [line, len, g2, g3, g4, g5, g6, g7] = m_gprs;
    m_block.GenGprMoveInstImmU(line, gpr_ram::LineOf(first_word));
    m_block.GenGprMoveInstImmU(len, CeilAlign(bytes, gpr_ram::kLineBytes));
  }

  void GenAreaLoad() {
    const auto& [line, len, offset, carry, g4, g5, g6, zero] = m_gprs;
    m_block.GenGprLoadInst(line, len, offset, zero, PIC_LINK_BASE);
    // Advances by the padded length, so the offset lands on the start of the next area: 3
    // addresses are 24 bytes but take up 32.
    m_block.GenSSAddInst(offset, carry, offset, len);
    m_block.Wait(FLAG_REG_GPR_LOAD_DONE);
  }

  InstBlockNode& m_block;
  std::array<ScopedGpr, 8> m_gprs;
};

NodeList NodesOfType(const NodeList& nodes, OpType type) {
  NodeList found;
  std::ranges::copy_if(nodes, std::back_inserter(found),
                       [&](const OpNode* node) { return node->GetOpType() == type; });
  return found;
}

}  // namespace

Status GenLoadInfo(InstBlockNode& block, const NodeList& segment) {
  const NodeList inputs = NodesOfType(segment, OpType::kPreprocess);
  const uint32_t reports = NodesOfType(segment, OpType::kReportop).size();
  const bool recurrent = std::ranges::any_of(segment, &OpNode::IsRecurrentOp);
  const bool detection = std::ranges::any_of(segment, &OpNode::IsDetectionOp);
  // Recurrence adds a single address, however many recurrent nodes there are: two ROI pooling
  // nodes and two recurrent ones make 3.
  const uint32_t roi_addrs = std::ranges::count_if(segment, &OpNode::IsRoiPoolingOp) + recurrent;

  LoadInfoEmitter emitter(block);
  emitter.GenPitchLoad(inputs.size(), reports);
  if (roi_addrs > 0) emitter.GenAddrLoad(gpr_ram::kRoiAddrs, roi_addrs);
  emitter.GenAddrLoad(gpr_ram::kReportAddrs, reports);
  emitter.GenPictureLinks(inputs);
  if (!detection) return kOk;
  if (recurrent) {
    return LOG_FAILURE(kRecurrentDetection,
                       "ERROR: ControlBlockNode::GenInstForTaskBegin, LSTM networks shall not have "
                       "decbbox layers!\n");
  }
  emitter.GenDetectionInfoLoad();
  return kOk;
}

}  // namespace tarlen
