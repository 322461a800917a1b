/*
 * Encodes instructions into 64-bit words and compares them with words known beforehand. The
 * fixture lends its four-word buffer to one encoder, so results are read from m_words after
 * Encode. Encoding a stream starts again at the first word, while encoding a linked list goes on
 * behind the words already there. The other tests cover jump distances, refusals, the placing of a
 * single field and the trace.
 */
#include "encoder/inst_encoder.h"

#include <gmock/gmock.h>

#include <memory>

#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Registers with their top bit set show a field that is too narrow.
constexpr GprId R17{17}, R18{18}, R19{19}, R20{20}, R21{21}, R22{22};

// The parameter type does not let T be deduced, so T is named at the call and the fields can be
// given as a braced list. The common pointer type lets all classes share one table.
template <typename T>
std::shared_ptr<InstructionBase> Make(const typename T::Fields& fields) {
  return std::make_shared<T>(fields);
}

class InstEncoderTest : public testing::Test {
 protected:
  // The encoder writes into the fixture's own array, which starts as zeros; a word that is still 0
  // has not been written.
  InstEncoderTest() { m_encoder.SetInstructionBuffer(m_words); }

  Status Encode(const InstStream& insts) { return m_encoder.CodeInstSet(insts); }

  Workspace m_workspace;
  std::array<uint64_t, 4> m_words{};
  InstEncoder m_encoder;
};

// The words come from the accelerator's bit tables, not from the encoder. A class with several
// flags has one row for each.
TEST_F(InstEncoderTest, EveryClassGivesItsWord) {
  // To follow a word, take VNOPInst with R17, R18, 0b10 and true, 0x40000000008128AB. Bits 0 to 6
  // hold the opcode 43, bits 7 to 11 hold 17, bits 12 to 16 hold 18, bits 22 and 23 hold 0b10, and
  // the flag is bit 62. Bit 63 makes the number of ones even; there are ten already, so it stays
  // 0. Negative values are cut to their field: the engine -2 of MatrixSetInst leaves 0b10.
  const std::pair<std::shared_ptr<InstructionBase>, uint64_t> cases[] = {
      {Make<SSAddInst>({GprId{1}, GprId{2}, GprId{3}, 0x1000}), 0x00800004000620E0},
      {Make<TableLoadInst>({SORT_NMS_TABLE, R17, R18, R19, R20, true}), 0x0000000705272883},
      {Make<DataLoadInst>({R17, R18, R19, R20, R21, IN_M2M_DIRECT_MODE, 0b1001, 0b1100,
                           IN_NOLINEAR16_TO_EXTEND32, -3, VECTOR_128_MODE, true, false}),
       0xFFF43FC9ACE92884},
      {Make<DataLoadInst>({R17, R18, R19, R20, R21, IN_M2M_FIFO_MODE, 0b1001, 0b1100,
                           IN_LINEAR8_TO_NONLINEAR16, -3, VECTOR_512_MODE, false, true}),
       0x7FF6D2C9ACE92884},
      {Make<DataStoreInst>({R17, R18, R19, R20, R21, 2, OUT_M2M_DIRECT_MODE, OUT_NO_QUANT, -3,
                            VECTOR_128_MODE, true, BN_RELU, false, false}),
       0xFFF7FC1AAD272885},
      {Make<DataStoreInst>({R17, R18, R19, R20, R21, 2, OUT_M2M_FIFO_MODE,
                            OUT_NON32_M4_N7_TO_LINEAR32, -3, VECTOR_512_MODE, false, BN_PRELU, true,
                            false}),
       0x7FF75216AD272885},
      {Make<DataStoreInst>({R17, R18, R19, R20, R21, 2, OUT_M2M_FIFO_MODE,
                            OUT_NON32_M4_N7_TO_LINEAR32, -3, VECTOR_512_MODE, false, BN_PRELU,
                            false, true}),
       0x7FF75116AD272885},
      {Make<ParaLoadInst>({R17, R18, R19, -2, DW_MODE_BY_PASS, true, NO_BASE_TYPE}),
       0x000000002EA72886},
      {Make<ParaReadInst>({R17, R18, R19, R20, 0b1001, 0b1100, R21, true}), 0x000010C9AD272887},
      {Make<GPRLoadInst>({R17, R18, R19, R20, NO_BASE_TYPE}), 0x000000001D272888},
      {Make<GPRMoveInst>({R17, -3, IMMED_TO_GPR}), 0x80000FFFFFFFD889},
      {Make<GPRMoveInst>({R17, R22, GPR_RAM_TO_GPR}), 0x0000200000016889},
      {Make<GPRStoreInst>({R17, R18, R19, true}), 0x000000000127288A},
      {Make<FlagSetInst>({true, 0x80100003}), 0x000008010000380B},
      {Make<MatrixSetInst>({true, -2, 0x80100003}), 0x000008010000390C},
      {Make<WaitUntilInst>({true, 0x80100003}), 0x000008010000380D},
      {Make<ConvCalcInst>({R17, R18, R19, 129, 194, true, false}), 0x0000030A0467190E},
      {Make<ConvCalcInst>({R17, R18, R19, 129, 194, false, true}), 0x0000030A0627190E},
      {Make<PoolCalcInst>({R17, R18, R19, 129, 194, 0b1001, 0b1100, true, CW_CONV}),
       0x0002730A0667190F},
      {Make<IPCalcInst>({R17, R18, R19, R20, 2, true, false}), 0x8000000105251990},
      {Make<IPCalcInst>({R17, R18, R19, R20, 3, false, true}), 0x0000000285251990},
      {Make<ROIPoolCalcInst>({R17, R18, R19, R20, R21, 0b1001, 0b1100, true, CW_CONV, false}),
       0x00027009AD271911},
      {Make<ROIPoolCalcInst>({R17, R18, R19, R20, R21, 0b1001, 0b1100, false, AVE_POOL, true}),
       0x00027014AD271911},
      {Make<ImageLoadInst>({R17, R18, R19, R20, R21, R22, ARGB_A_LOW, true}), 0x800002F5B4E92892},
      {Make<ConfigSetInst>({R17, CONFIG_CLASS_MODE}), 0x8000000000186893},
      {Make<SortInst>({R17, R18, R19, R20, true, false}), 0x20000000A0272894},
      {Make<SortInst>({R17, R18, R19, R20, false, true}), 0x40000000A0272894},
      {Make<NmsInst>({R17, R18, R19, R20, true, false}), 0xA000000005272895},
      {Make<NmsInst>({R17, R18, R19, R20, false, true}), 0xC000000005272895},
      {Make<FilterInst>({R17, R18, R19, true, false}), 0xA000000004E40896},
      {Make<FilterInst>({R17, R18, R19, false, true}), 0xC000000004E40896},
      {Make<VVEAddInst>({R17, R18, 0b1001, true}), 0x40000000024128A0},
      {Make<VVESubInst>({R17, R18, 0b1001, ESUB_NON_LINEAR, true}), 0x40000000064128A1},
      {Make<VVEMulInst>({R17, R18, 5, 0b1001, true}), 0xC0000000164128A2},
      {Make<VVGTMInst>({R17, R18, 0b1001, true}), 0x40000000024128A3},
      {Make<VVLTMInst>({R17, R18, 0b1001, true}), 0xC0000000024128A4},
      {Make<VVGTInst>({R17, R18, 0b1001, true}), 0x40000000024128A5},
      {Make<VVEQInst>({R17, R18, 0b1001, true}), 0x40000000024128A6},
      {Make<VVAndInst>({R17, R18, 0b1001, true}), 0xC0000000024128A7},
      {Make<VVORInst>({R17, R18, 0b1001, true}), 0xC0000000024128A8},
      {Make<VVXORInst>({R17, R18, 0b1001, true}), 0x40000000024128A9},
      {Make<VNOTInst>({R17, R18, 0b10, true}), 0xC0000000008128AA},
      {Make<VNOPInst>({R17, R18, 0b10, true}), 0x40000000008128AB},
      {Make<VEXPInst>({R17, R18, 0b10, true, false}), 0xC0000000008128AC},
      {Make<VEXPInst>({R17, R18, 0b10, false, true}), 0x80000000048128AC},
      {Make<VLOGInst>({R17, R18, 0b10, true}), 0x40000000008128AD},
      {Make<VDIVInst>({R17, R18, R19, 0b10, true}), 0xC000000000A728AE},
      {Make<DataTransInst>({R17, R18, R19}), 0x000000000027192F},
      {Make<VSQRTInst>({R17, R18, 0b10, true, false}), 0x40000000008128B0},
      {Make<VReluInst>({R17, R18, 0b10, -3}), 0x02BFFFFFFF4128C0},
      {Make<VReluInst>({R17, R18, 0b10, R22}), 0x82000000058128C0},
      {Make<VVMulInst>({R17, R18, R19, 0b1001}), 0x8000000002633941},
      {Make<VSumInst>({R17, R18, R19, 0b10}), 0x0000000000A33942},
      {Make<VMaxInst>({R17, R18, R19, 0b10}), 0x8000000000A33943},
      {Make<VMinInst>({R17, R18, R19, 0b10}), 0x0000000000A33944},
      {Make<VSEmadInst>({R17, R18, R19, -3, 0b10, EMAD_A_N20_X_N12, true}), 0xCEBFFFFFFF6728D0},
      {Make<VSEmadInst>({R17, R18, R19, R22, 0b10, EMAD_NON_LINEAR, false}), 0x0A00000005A728D0},
      {Make<VLUTInst>({R17, R18, 0b10, R19, R20, true, 18}), 0x42000000952728D1},
      {Make<SSAddInst>({R17, R18, R19, -3, true}), 0x00FFFFFFFF6728E0},
      {Make<SSAddInst>({R17, R18, R19, R22, false}), 0x0000000005A728E0},
      {Make<SSSubInst>({R17, R18, R19, -3, true}), 0x80FFFFFFFF6728E1},
      {Make<SSMulInst>({R17, R18, R19, -3, M20_N12}), 0x80FFFFFFFF6728E2},
      {Make<SSMulInst>({R17, R18, R19, R22, INT_S32}), 0x8000000005A728E2},
      {Make<SSDivInst>({R17, R18, R19, -3}), 0x80BFFFFFFF6728E3},
      {Make<SSDivInst>({R17, R18, R19, R22}), 0x0000000005A728E3},
      {Make<SSGtInst>({R21, R17, -3}), 0x00BFFFFFFF620AE4},
      {Make<SSGtInst>({FLAG_REG_LAYRE_BEGIN, R17, R22}), 0x8040000005A20F64},
      {Make<SSEqInst>({R21, R17, -3}), 0x80BFFFFFFF620AE5},
      {Make<SSAndInst>({R17, R18, -3}), 0x00BFFFFFFF6408E6},
      {Make<SSAndInst>({R17, R18, R22}), 0x8000000005A408E6},
      {Make<SSOrInst>({R17, R18, -3}), 0x80BFFFFFFF6408E7},
      {Make<SSXorInst>({R17, R18, -3}), 0x80BFFFFFFF6408E8},
      {Make<SNotInst>({R17, -3}), 0x00BFFFFFFF4008E9},
      {Make<SNotInst>({R17, R22}), 0x80000000058008E9},
  };
  for (const auto& [inst, word] : cases) {
    ASSERT_EQ(Encode({inst.get()}), kOk);
    // The class name tells which row failed, since the loop goes on after a wrong word.
    EXPECT_EQ(m_words[0], word) << ClassName(inst->GetOpcode()) << std::hex << " gave "
                                << m_words[0];
  }
}

TEST_F(InstEncoderTest, JumpsHoldTheDistanceToTheirTarget) {
  GotoInst self, back;
  // These two jumps and their targets refer to each other, so the targets of self and back are set
  // once all four exist.
  GotoConInst on_flag({FLAG_REG_CPL_00, &back, false}), on_register({R17, &self});
  self.SetTarget(&self);
  back.SetTarget(&on_flag);
  m_encoder.SetBaseAddr(100);
  ASSERT_EQ(Encode({&on_flag, &self, &on_register, &back}), kOk);
  // In a stream the distance counts instructions: 3 from on_flag to back, 0 for self, -1 from
  // on_register to self and -3 from back to on_flag. A conditional jump holds it from bit 15 up, a
  // plain one from bit 7. Bit 14 is set for the flag register and clear for R17. The word of self
  // has a single one, its opcode, so bit 63 is set to make the count even.
  EXPECT_THAT(m_words, ElementsAre(0x8000000000000000 | 3 << 15 | 1 << 14 | 14 << 7 | 2,
                                   0x8000000000000001, 0x80007FFFFFFF8882, 0x0000007FFFFFFE81));
  // The address is the base plus the position, 100 + 3; the distances do not depend on the base.
  EXPECT_EQ(back.GetAddr(), 103u);

  on_flag.value_flag = true;
  ASSERT_EQ(Encode({&on_flag, &self, &on_register, &back}), kOk);
  // The value flag adds bit 13, which makes the count of ones even, so bit 63 is now clear.
  EXPECT_EQ(m_words[0], 0x1E702u);
}

TEST_F(InstEncoderTest, ALinkedListCountsBytesAndFollowsTheWordsBefore) {
  VReluInst first, last;
  GotoInst jump({&last});
  jump.SetNext(&last);
  ASSERT_EQ(Encode({&first}), kOk);
  ASSERT_EQ(m_encoder.CodeInstSet(&jump), kOk);
  // The list starts in the second word, after the instruction encoded before it. Its jump to the
  // next instruction holds 8, the size of one word in bytes, where a stream would give 1. The
  // fourth word stays untouched.
  EXPECT_THAT(m_words, ElementsAre(0x8000000000000040, 8 << 7 | 1, 0x8000000000000040, 0));
}

TEST_F(InstEncoderTest, RefusesWhatCannotBeEncoded) {
  VNOPInst nop;
  GotoInst lost;
  InstructionBase bare;
  EXPECT_EQ(Encode({&nop, &lost}), kJumpWithoutTarget);
  EXPECT_EQ(Encode(InstStream(m_words.size() + 1, &nop)), kInvalidParameter);
  // Missing targets and a stream too long for the buffer are found before anything is written,
  // even though a good instruction comes first. This has to be checked before the next call, which
  // does write.
  EXPECT_EQ(m_words[0], 0u);
  EXPECT_EQ(Encode({&nop, &bare}), kNotAnInstruction);
  // An object of the bare base class is found only when its turn comes, so the V_NOP before it is
  // already encoded.
  EXPECT_EQ(m_words[0], 43u);

  NmsInst nms;
  // These encoders have no buffer. The status depends on the instruction: V_NOP gives an invalid
  // parameter, while NmsInst gives a plain failure and a report that names the class and the
  // field.
  EXPECT_EQ(InstEncoder().CodeInstSet(&nop), kInvalidParameter);
  EXPECT_EQ(InstEncoder().CodeInstSet(&nms), kFailure);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("ERROR: NmsInst:opcode\n"));
}

TEST_F(InstEncoderTest, SetFieldCutsTheValueAndChecksTheRange) {
  uint64_t word = 0;
  // Bits 28 to 35 are eight bits wide, so 0xABC is cut to 0xBC and moved up by 28. The refused
  // ranges are one that runs backwards, one that goes past bit 63 and one of 33 bits; none of them
  // changes the word.
  ASSERT_EQ(InstEncoder::SetField(0xABC, 28, 35, word), kOk);
  for (const auto& [lo, hi] : {std::pair{8, 7}, {60, 64}, {0, 32}})
    EXPECT_EQ(InstEncoder::SetField(1, lo, hi, word), kIllegalBitRange);
  EXPECT_EQ(word, 0xBC0000000u);
}

TEST_F(InstEncoderTest, TracesEachFieldBeforeItIsCut) {
  // Field traces belong to this module's flag, which has to be set before encoding. The engine
  // field has two bits, yet the trace shows all 32 bits of -1.
  g_module_flags.set(static_cast<int>(DebugModule::kNet2Asm));
  MatrixSetInst inst({.engine = -1});
  ASSERT_EQ(Encode({&inst}), kOk);
  EXPECT_THAT(m_workspace.DebugLog(), HasSubstr("MatrixSetInst:engine is 0xffffffff\n"));
  EXPECT_THAT(m_workspace.DebugLog(), HasSubstr("MatrixSetInst:bit_num is 4, check bit is 1\n"));
}

}  // namespace
}  // namespace tarlen
