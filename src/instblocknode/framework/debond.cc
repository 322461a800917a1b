/*
 * Generates nested loops that separate interleaved channels: over groups of four channels, then
 * over the lanes of a group, then over rows. For each row the program works out the destination,
 * starts a store and a load that bring the result back into the other buffer half, and runs the
 * vector instruction that picks one lane. The running point count is shared by all channels and
 * decides where each row lands.
 */
#include "instblocknode/framework/debond.h"

#include "instblocknode/framework/control.h"

namespace tarlen {
namespace {

// Every row of a group is read once for each of its channels, which the vector mask selects. The
// results follow one another point by point in the other half.
class Debond {
 public:
  Debond(InstBlockNode& block, const OpNode& op_node, const DebondRegs& regs)
      : m_block(block),
        m_regs(regs),
        m_channels(op_node.m_input_channel),
        m_height(op_node.m_input_height),
        m_width(op_node.m_input_width),
        m_row_step(kVectorLineStep * CeilDiv(m_width, kPointsPerRamLine)),
        m_to_pong(op_node.GetM2MPingFlag()) {}

  void Gen() {
    const uint32_t groups = CeilDiv(m_channels, kBondedChannels);
    GprVariable label(m_block), groups_left(m_block), more_groups(m_block);
    // Lending the register here also covers the row loops in GenChannel, whose Control objects
    // belong to the same block.
    Control group_loop(m_block, label);

    GenSetUp();
    // The last group stays out of the loop because it may have fewer channels, and the lanes are
    // fixed at generation time. For 10 channels there are 3 groups: the loop runs twice for 8 of
    // them and the code behind it handles the other 2.
    groups_left = groups - 1;

    group_loop.InitWhile();
    more_groups.Rebind(groups_left > 0);
    group_loop.BeginWhile(more_groups);
    for (uint32_t lane = 0; lane < kBondedChannels; ++lane) GenChannel(lane);
    // Moves on only after all four lanes, as they read the same rows.
    m_group_addr += m_height * m_row_step;
    groups_left -= 1;
    group_loop.EndWhile();

    const uint32_t last_channels = GetLastBlock(m_channels, kBondedChannels);
    for (uint32_t lane = 0; lane < last_channels; ++lane) GenChannel(lane);
  }

 private:
  void GenSetUp() {
    m_group_addr = 0;
    m_des_line = 0;
    m_des_bank = 0;
    m_points_done = 0;
    m_block.GenGprMoveInstImmU(m_regs.store.len, UsedUnits(m_width * kPointBytes));
    m_block.GenGprMoveInstImmU(m_regs.store.height, 1);
    m_block.GenGprMoveInstImmU(m_regs.store.width, m_width);
    m_block.GenGprMoveInstImmU(m_regs.load.len, m_width * kPointBytes);
    m_block.GenGprMoveInstImmU(m_regs.vec_len, m_width);
  }

  void GenChannel(uint32_t lane) {
    GprVariable src(m_block, m_regs.vec_src);
    // The source is the half that the results do not go to, hence the negated flag in the lowest
    // bit.
    src = m_group_addr + !m_to_pong;
    m_rows_left = m_height;

    Control row_loop(m_block);
    row_loop.InitWhile();
    m_more_rows.Rebind(m_rows_left > 0);
    row_loop.BeginWhile(m_more_rows);
    GenDesAddr();
    m_block.GenM2MStore(m_regs.store);
    m_block.GenM2MLoad(m_regs.load, /*slice=*/0);
    m_block.GenVNopInst(m_regs.vec_len, src, lane);
    // The count is not reset between channels, so a channel begins right behind the last point of
    // the one before, even in the middle of a RAM line.
    m_points_done += m_width;
    src += m_row_step;
    // The next row reuses the same transfer registers, so both transfers must have finished first.
    m_block.Wait(LoadDoneFlag(m_to_pong));
    m_block.Wait(FLAG_REG_DOUT_DONE);
    m_rows_left -= 1;
    row_loop.EndWhile();
  }

  // A load address holds the half in bit 0, the bank of the point above it, and then its line.
  void GenDesAddr() {
    GprVariable des(m_block, m_regs.load.ram_addr);
    des = m_to_pong;
    m_des_bank = m_points_done % kPointsPerRamLine;
    m_des_bank *= kLoadLineStep / kPointsPerRamLine;
    m_des_line = m_points_done / kPointsPerRamLine;
    m_des_line *= kLoadLineStep;
    des += m_des_bank + m_des_line;
  }

  InstBlockNode& m_block;
  const DebondRegs m_regs;
  const uint32_t m_channels, m_height, m_width;
  const uint32_t m_row_step;
  const bool m_to_pong;

  GprVariable m_group_addr{m_block}, m_des_line{m_block}, m_des_bank{m_block};
  GprVariable m_points_done{m_block}, m_rows_left{m_block}, m_more_rows{m_block};
};

}  // namespace

void GenInstForDebond(InstBlockNode& block, const OpNode& op_node, const DebondRegs& regs) {
  Debond(block, op_node, regs).Gen();
}

}  // namespace tarlen
