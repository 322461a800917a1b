// The two programs of the Upsample layer. Each piece of the feature map is loaded once; the vector
// unit makes its products or copies in the pong half, memory to memory, and the stores of a piece
// run while the next piece loads.

#include "instblocknode/framework/vector_templates.h"
#include "instblocknode/movement/upsampling_block_node.h"

namespace tarlen {
namespace {

constexpr uint32_t kCopies = 4;
constexpr uint32_t kMaskedCopies = 2;  // a pair of mask planes at a time
constexpr uint32_t kFixedPointProduct = 1;

}  // namespace

Status UpsamplingBlockNode::GenProgramStart(bool segnet, GprVariable& out_addr) {
  RETURN_IF_FAILED(segnet ? RunChecksSegnet() : RunChecksDarknet());
  RETURN_IF_FAILED(SetUpQuantizationModesDarkOrSegnet());
  RETURN_IF_FAILED(InitParameters(segnet));
  Pulse(FLAG_REG_LAYRE_BEGIN);
  Control::SetSharedGpr(*this, m_scratch);
  AssignOutputAddr(out_addr, m_scratch);
  InitTables();
  return kOk;
}

void UpsamplingBlockNode::GenProgramEnd() {
  Pulse(FLAG_REG_LAYER_END);
  SetDebugInfo();
  m_scratch.Free();
}

// The first piece starts at line 0 of channel 0. The mask program has cleared its count before.
void UpsamplingBlockNode::StartPieces(PieceIterator& pieces) {
  pieces.next_line = 0;
  pieces.next_channel = 0;
  pieces.load_line = 0;
  pieces.load_channel = 0;
  if (m_mask_node == nullptr) pieces.load_count = 0;
  AdvancePiece(pieces);
}

// Opens the loop over the pieces after the first, and loads the next piece's feature lines.
void UpsamplingBlockNode::GenNextPieceLoad(PieceIterator& pieces, GprVariable& more,
                                           Control& loop) {
  loop.InitWhile();
  more.Rebind(m_plan.channel > pieces.next_channel);
  loop.BeginWhile(more);
  AdvancePiece(pieces);
  SetIbdTableFeatureDdr();
  GenLoadLines(pieces.Load(), std::nullopt);
}

Status UpsamplingBlockNode::GenInstForBlockSegnet() {
  GprVariable out_addr(*this);
  RETURN_IF_FAILED(GenProgramStart(/*segnet=*/true, out_addr));
  PieceIterator pieces(*this);
  GprVariable more(*this);
  Control loop(*this);
  pieces.load_count = 0;
  StartPieces(pieces);
  const Piece load = pieces.Load(), store = pieces.Store();

  // Planes 0 and 1 make output row 0 of the piece, planes 2 and 3 row 1.
  const auto gen_first_planes = [&] {
    SetIbdTableMaskDdr();
    GenLoadLines(load, 0);
    GenLoadLines(load, 1);
  };
  const auto gen_second_planes = [&] {
    SetIbdTableMaskDdr();
    GenLoadLines(load, 2);
    GenLoadLines(load, 3);
  };
  const auto gen_products = [&](bool dout_first) {
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
    if (dout_first) SetDoutTableM2M();
    SetIbdTableM2M();
    if (!dout_first) SetDoutTableM2M();
    GenCalculate(load.count);
  };

  SetIbdTableFeatureDdr();
  GenLoadLines(load, std::nullopt);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  gen_first_planes();
  gen_products(false);
  SetDoutTableDdr();
  gen_second_planes();
  GenSaveDataDdr(load, out_addr, 0, kMaskedCopies, false);
  gen_products(true);

  if (!HasOnePiece()) {
    GenNextPieceLoad(pieces, more, loop);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
    gen_first_planes();
    SetDoutTableDdr();
    GenSaveDataDdr(store, out_addr, 1, kMaskedCopies, false);
    gen_products(false);
    gen_second_planes();
    SetDoutTableDdr();
    GenSaveDataDdr(load, out_addr, 0, kMaskedCopies, false);
    gen_products(true);
    loop.EndWhile();
  }
  SetDoutTableDdr();
  GenSaveDataDdr(load, out_addr, 1, kMaskedCopies, true);

  GenProgramEnd();
  return kOk;
}

// The feature values at lane 0 times the even plane at lane 4, and times the odd one at lane 8.
void UpsamplingBlockNode::GenCalculate(const GprVariable& count) {
  auto [src, des, len] = Variables<3>();
  src = 0;
  des = 1;
  len = count * (m_plan.groups_per_line * kPointsPerRamLine);
  GenMaskProduct(src, des, len, PairMask(0, 1), 0);
  GenMaskProduct(src, des, len, PairMask(0, 2), 1);
}

// One product of `len` points, sent memory to memory into lane 4 x `des_slice` of the pong half.
// The store and the load name the label register as their address, and one wait covers both.
void UpsamplingBlockNode::GenMaskProduct(const GprVariable& src, const GprVariable& des,
                                         const GprVariable& len, Mask4 mask, uint32_t des_slice) {
  GprVariable load_len(*this), store_len(*this);
  store_len = (len * kPointBytes - 1) / kUnitBytes + 1;
  load_len.Rebind(len * kPointBytes);
  {
    GprVariable height(*this);
    height = 1;
    GenM2MStore({m_scratch, store_len, height, len});
  }
  GprVariable offset(*this);
  offset = 0;
  GenM2MLoad({des, load_len, m_scratch, m_scratch, offset}, des_slice);
  GenVVEMulInst(len, src, kFixedPointProduct, mask);
  Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
}

Status UpsamplingBlockNode::GenInstForBlockDarknet() {
  GprVariable out_addr(*this);
  RETURN_IF_FAILED(GenProgramStart(/*segnet=*/false, out_addr));
  GprVariable more(*this);
  PieceIterator pieces(*this);
  Control loop(*this);
  StartPieces(pieces);
  const Piece load = pieces.Load(), store = pieces.Store();

  SetIbdTableFeatureDdr();
  GenLoadLines(load, std::nullopt);
  Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  SetDoutTableM2M();
  SetIbdTableM2M();
  GenCalculateDarknet(load.count);

  if (!HasOnePiece()) {
    GenNextPieceLoad(pieces, more, loop);
    SetDoutTableDdr();
    GenSaveDataDdr(store, out_addr, 0, kCopies, false);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
    SetDoutTableM2M();
    SetIbdTableM2M();
    GenCalculateDarknet(load.count);
    loop.EndWhile();
  }
  AdvancePiece(pieces);
  SetDoutTableDdr();
  GenSaveDataDdr(store, out_addr, 0, kCopies, true);

  GenProgramEnd();
  return kOk;
}

// Four copies of the piece, at lanes 0, 4, 8 and 12 of the pong half: x * 1.0 + 0.
void UpsamplingBlockNode::GenCalculateDarknet(const GprVariable& count) {
  auto [src, des, len, factor, addend] = Variables<5>();
  src = 0;
  des = 1;
  len = count * (m_plan.groups_per_line * kPointsPerRamLine);
  factor = 1.0F;
  addend = 0;
  for (uint32_t copy = 0; copy < kCopies; ++copy)
    VSEmad({.src = src, .des = des, .count = len}, 0, copy, factor, addend, EMAD_M20_N12);
}

}  // namespace tarlen
