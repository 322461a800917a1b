#include "support/program_walker.h"

#include <gmock/gmock.h>

#include <bitset>

#include "instblocknode/framework/inst_emitter.h"

namespace tarlen {
namespace {

constexpr GprId A = REG_FLX_00, B = REG_FLX_01, kUnset = REG_FLX_02, kLen = REG_FLX_03;

// Switches on the engines of `engines`, loads the output row at address A and stores 256 bytes a
// plane from A.
void PlantEngineStore(InstEmitter& code, std::bitset<4> engines, uint32_t bond = 1,
                      DataMode mode = CONV_MODE) {
  for (int32_t engine = 0; engine < 4; ++engine) code.GenMatrixSetInst(engines[engine], engine, 0);
  code.GenTableLoadInst(DOUT_MIVO_TABLE, A, B);
  code.GenGprMoveInstImm(kLen, 16);
  code.GenDataStoreInst({A, kLen, B, B}, {.bond = bond, .data_mode = mode});
}

constexpr uint32_t kPlaneBytes = 300;  // of the row at address A

// One program, handed every register, so that what shows of a register that no one wrote is that
// its value is unknown.
const std::vector<ProgramStart> kEveryRegisterHanded = {{0, std::bitset<kGprCount>().set()}};

Walk WalkPlanted(void (*plant)(InstEmitter&)) {
  InstEmitter code;
  plant(code);
  InstStream program;
  code.AppendInstList(program);
  return WalkProgram(
      program,
      {.gprs = {{A, 0}, {B, 512}},
       .output_plane_bytes = [](Word row) { return row == 0u ? Word(kPlaneBytes) : std::nullopt; },
       .is_planned = [](const Transfer& t) { return t.End() <= 1024; },
       .programs = kEveryRegisterHanded,
       .instruction_limit = 100});
}

TEST(ProgramWalker, CatchesAPlantedFaultOfEachKind) {
  struct Case {
    const char* fault;
    void (*plant)(InstEmitter&);
  };
  const Case cases[] = {
      {"does not end", [](InstEmitter& code) { code.GenGotoConInst(B, code.Here()); }},
      {"jump leaves", [](InstEmitter& code) { code.GenGotoInst(); }},
      {"never issued",
       [](InstEmitter& code) {
         code.GenDataLoadInst({A, B, A, A, A}, {.report_flag = true});
         code.GenWaitUntilInst(true, Bits(FLAG_REG_DATA_LOAD_PONG_DONE));
       }},
      {"never issued",
       [](InstEmitter& code) {
         code.GenTableLoadInst(IBD_TABLE, A, B);
         code.GenWaitUntilInst(true, Bits(FLAG_REG_TABLE_LOAD_DONE));
         code.GenWaitUntilInst(true, Bits(FLAG_REG_TABLE_LOAD_DONE));
       }},
      {"planned memory",
       [](InstEmitter& code) {
         code.GenDataStoreInst({A, B, B, B}, {});
       }},
      // The first plane fits, and the fourth engine's does not.
      {"planned memory", [](InstEmitter& code) { PlantEngineStore(code, 0b1111); }},
      {"distance of a store's planes depends",
       [](InstEmitter& code) {
         code.GenMatrixSetInst(true, 1, 0);
         code.GenDataStoreInst({A, B, B, B}, {.bond = 1});
       }},
      {"leaves the GPR RAM", [](InstEmitter& code) { code.GenGprMoveInst(A, B, GPR_RAM_TO_GPR); }},
      {"an address depends",
       [](InstEmitter& code) {
         code.GenDataLoadInst({A, B, kUnset, A, A}, {});
       }},
      {"the high word of an address depends",
       [](InstEmitter& code) {
         code.GenDataLoadInst({A, B, A, kUnset, A}, {});
       }},
      // A label compares its register with itself into itself, which leaves 1 there.
      {"past 4 GiB",
       [](InstEmitter& code) {
         code.GenGprMoveInstImm(kLen, 0);
         code.GenSSEqInst(kLen, kLen, kLen);
         code.GenDataLoadInst({A, B, A, kLen, A}, {});
       }},
      {"the high word of an address depends",
       [](InstEmitter& code) {
         code.GenDataLoadInst({A, B, A, kUnset, A}, {.in_mode = IN_INTER_BASE_MODE});
       }},
      {"past 4 GiB",
       [](InstEmitter& code) {
         code.GenGprMoveInstImm(kLen, 0);
         code.GenSSEqInst(kLen, kLen, kLen);
         code.GenDataLoadInst({A, B, A, kLen, A}, {.in_mode = IN_INTER_BASE_MODE});
       }},
      {"a branch depends",
       [](InstEmitter& code) {
         code.GenFlagSetInst(false, Bits(FLAG_REG_MOVE_DONE));
         code.GenVSumInst(A, B, A, 0);
         code.GenWaitUntilInst(true, Bits(FLAG_REG_MOVE_DONE));
         code.GenSSGtInstImmToFlag(FLAG_REG_CPL_00, A, 0);
         code.GenGotoConInstFlag(FLAG_REG_CPL_00, code.Here(), true);
       }},
      // A reduction's result is there once a wait on the move flag has seen it end: the wait is
      // left out, the flag is not taken down before the reduction, or a step that the layer waits
      // for comes between the clear and the reduction.
      {"reduction that writes it end",
       [](InstEmitter& code) {
         code.GenFlagSetInst(false, Bits(FLAG_REG_MOVE_DONE));
         code.GenVMaxInst(A, B, A, 0);
         code.GenSSAddInst(B, kLen, B, A);
       }},
      {"reduction that writes it end",
       [](InstEmitter& code) {
         code.GenVSumInst(A, B, A, 0);
         code.GenWaitUntilInst(true, Bits(FLAG_REG_MOVE_DONE));
         code.GenGprMoveInst(B, A);
       }},
      {"reduction that writes it end",
       [](InstEmitter& code) {
         code.GenFlagSetInst(false, Bits(FLAG_REG_MOVE_DONE));
         code.GenVSumInst(A, B, A, 0);
         code.GenWaitUntilInst(false, Bits(FLAG_REG_MOVE_DONE));
         code.GenVVMulInst(A, B, A, Mask4(1));
         code.GenWaitUntilInst(true, Bits(FLAG_REG_MOVE_DONE));
         code.GenSSGtInstImmToFlag(FLAG_REG_CPL_00, A, 0);
       }},
      {"reduction that writes it end",
       [](InstEmitter& code) {
         code.GenFlagSetInst(false, Bits(FLAG_REG_MOVE_DONE));
         code.GenVSumInst(kLen, B, A, 0);
         code.GenVSumInst(A, B, A, 0);
         code.GenWaitUntilInst(true, Bits(FLAG_REG_MOVE_DONE));
         code.GenVDivInst(B, B, A, 0);
       }},
  };
  for (const Case& c : cases) EXPECT_THAT(WalkPlanted(c.plant).fault, testing::HasSubstr(c.fault));
}

// A load whose address mode is set takes the whole address that the runtime gave, and a load from
// the output unit takes no address: neither has a high word that the program must keep at 0.
TEST(ProgramWalker, LeavesTheHighWordToTheRuntimeAndToLoadsWithoutAnAddress) {
  const std::pair<InMode, bool> loads[] = {{IN_INTER_TEMP_MODE, true},
                                           {IN_INTER_BASE_MODE, true},
                                           {IN_M2M_DIRECT_MODE, false},
                                           {IN_M2M_FIFO_MODE, false}};
  for (const auto& [in_mode, addr_mode] : loads) {
    InstEmitter code;
    code.GenDataLoadInst({A, B, A, kUnset, A}, {.in_mode = in_mode, .addr_mode = addr_mode});
    code.GenGprMoveInstImm(kLen, 0);
    code.GenSSEqInst(kLen, kLen, kLen);
    code.GenDataLoadInst({A, B, A, kLen, A}, {.in_mode = in_mode, .addr_mode = addr_mode});
    InstStream program;
    code.AppendInstList(program);
    EXPECT_EQ(
        WalkProgram(program, {.gprs = {{A, 0}, {B, 512}}, .programs = kEveryRegisterHanded}).fault,
        "")
        << "in_mode " << static_cast<int>(in_mode) << ", addr_mode " << addr_mode;
  }
}

// A load at a whole address and an upload, at the result address plus its offset, are held to the
// areas that the runtime gave, high word and all. The area here begins 16 bytes below 8 GiB, so a
// step of 32 from its start carries.
TEST(ProgramWalker, HoldsWholeAddressesAndUploadsToTheRuntimesAreas) {
  constexpr uint64_t kArea = (uint64_t{2} << 32) - 16, kAreaBytes = 64;
  constexpr GprId kLow = REG_FLX_04, kHigh = REG_FLX_05, kCarry = REG_FLX_06, kSink = REG_FLX_07;
  constexpr const char* kOutside = "outside the areas that the runtime gave";
  struct Case {
    const char* what;
    void (*plant)(InstEmitter&);
    std::vector<uint64_t> addresses;  // of the host transfers, in their order
    const char* fault = "";
  };
  const Case cases[] = {
      {"a picture's loads",
       [](InstEmitter& code) {
         code.GenDataLoadInst({A, kLen, kLow, kHigh, A}, {.addr_mode = true});
         code.GenSSAddInst(kLow, kCarry, kLow, kLen);
         code.GenSSAddInst(kHigh, kCarry, kHigh, kCarry);
         code.GenDataLoadInst({A, kLen, kLow, kHigh, A}, {.addr_mode = true});
       },
       {kArea, kArea + 32}},
      {"a picture's loads, the carry dropped",
       [](InstEmitter& code) {
         code.GenDataLoadInst({A, kLen, kLow, kHigh, A}, {.addr_mode = true});
         code.GenSSAddInst(kLow, kCarry, kLow, kLen);
         code.GenDataLoadInst({A, kLen, kLow, kHigh, A}, {.addr_mode = true});
       },
       {kArea, kArea + 32 - (uint64_t{1} << 32)},
       kOutside},
      {"both planes of an image",
       [](InstEmitter& code) {
         code.GenSSAddInst(B, kCarry, kLow, kLen);
         code.GenSSAddInst(kCarry, kSink, kHigh, kCarry);
         code.GenImageLoadInstUv(A, kLen, kLow, kHigh, B, kCarry, YUV420_U_LOW, false);
       },
       {kArea, kArea + 32}},
      {"a GPR load of no base",
       [](InstEmitter& code) { code.GenGprLoadInst(A, kLen, kLow, kHigh, NO_BASE_TYPE); },
       {kArea}},
      {"uploads, behind the result address",
       [](InstEmitter& code) {
         code.GenConfigSetInst(kLow, CONFIG_RESULT_ADDR_LOW);
         code.GenConfigSetInst(kHigh, CONFIG_RESULT_ADDR_HIGH);
         code.GenGprMoveInstImm(B, 1);
         code.GenDataStoreInst({kLen, B, B, B},
                               {.data_mode = VECTOR_512_MODE, .upload_flag = true});
         code.GenGprStoreInst(A, kLen, A, true);
       },
       {kArea + 32, kArea}},
      {"an upload past the area",
       [](InstEmitter& code) {
         code.GenConfigSetInst(kLow, CONFIG_RESULT_ADDR_LOW);
         code.GenConfigSetInst(kHigh, CONFIG_RESULT_ADDR_HIGH);
         code.GenGprStoreInst(kLen, kLen, A, true);
         code.GenSSAddInst(kLen, kCarry, kLen, kLen);
         code.GenGprStoreInst(kLen, kLen, A, true);
       },
       {kArea + 32, kArea + 64},
       kOutside},
      {"the temporary buffer and the parameters, which are no host's",
       [](InstEmitter& code) {
         code.GenDataLoadInst({A, kLen, A, A, A}, {});
         code.GenGprLoadInst(A, kLen, A, A, INTER_BASE_TYPE);
         code.GenDataStoreInst({A, B, B, B}, {});
       },
       {}},
  };
  for (const Case& c : cases) {
    InstEmitter code;
    c.plant(code);
    InstStream program;
    code.AppendInstList(program);
    const Walk walk = WalkProgram(program, {.gprs = {{A, 0},
                                                     {B, 512},
                                                     {kLen, 32},
                                                     {kLow, static_cast<uint32_t>(kArea)},
                                                     {kHigh, static_cast<uint32_t>(kArea >> 32)}},
                                            .is_host_area = [](const HostTransfer& transfer) {
                                              return transfer.address >= kArea &&
                                                     transfer.End() <= kArea + kAreaBytes;
                                            }});
    std::vector<uint64_t> addresses;
    for (const HostTransfer& transfer : walk.host_transfers) addresses.push_back(transfer.address);
    EXPECT_THAT(addresses, testing::ElementsAreArray(c.addresses)) << c.what;
    if (*c.fault == 0) {
      EXPECT_EQ(walk.fault, "") << c.what;
    } else {
      EXPECT_THAT(walk.fault, testing::HasSubstr(c.fault)) << c.what;
    }
  }
}

// Each program finds in the registers what the one before it left. It may read what it is handed
// and what it has written itself; a save into the GPR RAM and the restore carry another's value
// along without reading it, and so does the label of the structured control flow.
TEST(ProgramWalker, FaultsAReadOfWhatAnotherProgramLeft) {
  constexpr GprId C = REG_FLX_03, D = REG_FLX_04, kSaved = REG_FLX_05;
  constexpr const char* kLeft = "REG_FLX_00 is read before the layer's own program writes it";
  struct Case {
    const char* what;
    void (*plant)(InstEmitter&);
    const char* fault;  // empty where the program reads nothing that another left
    GprId handed = kNoGpr;
  };
  const Case cases[] = {
      {"a register that another left", [](InstEmitter& code) { code.GenSSAddInstImm(C, D, A, 1); },
       kLeft},
      {"a register written first",
       [](InstEmitter& code) {
         code.GenGprMoveInstImm(A, 1);
         code.GenSSAddInstImm(C, D, A, 1);
       },
       ""},
      {"a copy of what another left", [](InstEmitter& code) { code.GenGprMoveInst(C, A); }, kLeft},
      {"the shared registers",
       [](InstEmitter& code) {
         code.GenSSSubInst(C, D, REG_FLX_BATCH_NUM, REG_FLX_LOOP_COUNT);
         code.GenSSAddInst(C, D, C, REG_FLX_PIC_CNT);
       },
       ""},
      {"a register handed to the program", [](InstEmitter& code) { code.GenGprMoveInst(C, A); }, "",
       A},
      {"a save and a restore",
       [](InstEmitter& code) {
         code.GenGprMoveInstImm(kSaved, 448);
         code.GenGprMoveInst(kSaved, A, GPR_TO_GPR_RAM);
         code.GenGprMoveInst(A, kSaved, GPR_RAM_TO_GPR);
       },
       ""},
      {"a use of what the restore brought back",
       [](InstEmitter& code) {
         code.GenGprMoveInstImm(kSaved, 448);
         code.GenGprMoveInst(kSaved, A, GPR_TO_GPR_RAM);
         code.GenGprMoveInst(A, kSaved, GPR_RAM_TO_GPR);
         code.GenSSAddInstImm(C, D, A, 1);
       },
       kLeft},
      {"a use of a register of its own, saved and restored",
       [](InstEmitter& code) {
         code.GenGprMoveInstImm(A, 3);
         code.GenGprMoveInstImm(kSaved, 448);
         code.GenGprMoveInst(kSaved, A, GPR_TO_GPR_RAM);
         code.GenGprMoveInst(A, kSaved, GPR_RAM_TO_GPR);
         code.GenSSAddInstImm(C, D, A, 1);
       },
       ""},
      {"a label", [](InstEmitter& code) { code.GenSSEqInst(A, A, A); }, ""},
      {"a store into the temporary buffer",
       [](InstEmitter& code) {
         code.GenGprMoveInstImm(C, 1);
         code.GenDataStoreInst({A, C, C, C}, {.data_mode = VECTOR_512_MODE});
       },
       kLeft},
      {"a store into the input buffer, which has no address",
       [](InstEmitter& code) {
         code.GenGprMoveInstImm(C, 1);
         code.GenDataStoreInst({A, C, C, C},
                               {.output_mode = OUT_M2M_DIRECT_MODE, .data_mode = VECTOR_512_MODE});
       },
       ""},
      // Each mode reads the operands that it uses; C holds 0 and D 16 here. A load from the
      // parameters takes the high word of its address; one from the FIFO has none, and names its
      // loop counter in its place.
      {"the high word of a load from the parameters",
       [](InstEmitter& code) {
         code.GenDataLoadInst({C, D, C, A, C},
                              {.in_mode = IN_INTER_BASE_MODE, .data_mode = VECTOR_512_MODE});
       },
       kLeft},
      {"the offset of a load from the temporary buffer",
       [](InstEmitter& code) {
         code.GenDataLoadInst({C, D, C, C, A}, {.data_mode = VECTOR_512_MODE});
       },
       kLeft},
      {"the addresses of a load from the FIFO",
       [](InstEmitter& code) {
         code.GenDataLoadInst({C, D, A, A, A}, {.in_mode = IN_M2M_FIFO_MODE});
       },
       ""},
      // What a GPR load from a base makes of the high word is the machine's own (the network input
      // names one that it never wrote); a load of no base takes a whole address.
      {"the high word of a GPR load from a base",
       [](InstEmitter& code) { code.GenGprLoadInst(C, D, C, A, PIC_LINK_BASE); }, ""},
      {"the high word of a GPR load of no base",
       [](InstEmitter& code) { code.GenGprLoadInst(C, D, C, A, NO_BASE_TYPE); }, kLeft},
      // An aligned output-unit row takes its offset; what an input-buffer row makes of it is open
      // too (the network input names one that it never wrote).
      {"the offset of an aligned input-buffer row",
       [](InstEmitter& code) { code.GenTableLoadInstAligned(IBD_TABLE, C, D, D, A); }, ""},
      {"the offset of an aligned output-unit row",
       [](InstEmitter& code) { code.GenTableLoadInstAligned(DOUT_MIVO_TABLE, C, D, D, A); }, kLeft},
      // Only a picture in two planes has a second address.
      {"the second plane of a packed picture",
       [](InstEmitter& code) { code.GenImageLoadInstUv(C, D, C, C, A, A, ARGB_B_LOW, false); }, ""},
      {"the second plane of a picture in two planes",
       [](InstEmitter& code) { code.GenImageLoadInstUv(C, D, C, C, A, A, YUV420_U_LOW, false); },
       kLeft},
  };
  for (const Case& c : cases) {
    InstEmitter code;
    code.GenGprMoveInstImm(A, 0);
    for (const GprId shared : {REG_FLX_LOOP_COUNT, REG_FLX_BATCH_NUM})
      code.GenGprMoveInstImm(shared, 2);
    const size_t second = code.GetInstList().size();
    code.GenGprMoveInstImm(C, 0);
    code.GenGprMoveInstImm(D, 16);
    c.plant(code);
    InstStream program;
    code.AppendInstList(program);
    std::bitset<kGprCount> handed = kSharedGprs;
    if (c.handed != kNoGpr) handed.set(static_cast<uint32_t>(c.handed));
    const Walk walk = WalkProgram(program, {.gprs = {{REG_FLX_PIC_CNT, 1}},
                                            .is_planned = [](const Transfer&) { return true; },
                                            .programs = {{0, kSharedGprs}, {second, handed}}});
    if (*c.fault == 0) {
      EXPECT_EQ(walk.fault, "") << c.what;
    } else {
      EXPECT_THAT(walk.fault, testing::HasSubstr(c.fault)) << c.what;
    }
  }
}

// A program begins anew each time the walk enters it from another, as a layer in a loop does; the
// relay of a far jump, which may lie in another's code, enters none.
TEST(ProgramWalker, AProgramBeginsAnewWhereTheWalkEntersItFromAnother) {
  constexpr GprId C = REG_FLX_03, D = REG_FLX_04;
  InstEmitter code;
  code.GenGprMoveInstImm(REG_FLX_LOOP_COUNT, 2);
  code.GenGprMoveInstImm(A, 5);
  InstructionBase* to_relay = code.GenGotoInst();
  const auto body = code.Here();
  code.GenSSAddInstImm(C, D, A, 1);  // at 3
  InstructionBase* to_second = code.GenGotoInst();
  const size_t second = code.GetInstList().size();
  code.Land(to_relay);
  code.GenGotoInst(body);
  code.Land(to_second);
  code.GenSSSubInstImm(REG_FLX_LOOP_COUNT, D, REG_FLX_LOOP_COUNT, 1);
  code.GenGotoConInst(REG_FLX_LOOP_COUNT, body);
  InstStream program;
  code.AppendInstList(program);
  const Walk walk = WalkProgram(program, {.programs = {{0, kSharedGprs}, {second, kSharedGprs}}});
  // The first pass reads A by way of the relay; the second, back from the other program, faults.
  EXPECT_THAT(walk.fault, testing::HasSubstr("REG_FLX_00 is read before"));
  EXPECT_EQ(walk.fault_position, 3u);
  EXPECT_EQ(walk.instruction_count, 8u);
}

// The instructions of a loop count as often as it runs, whether the walk records its steps or not,
// up to the limit.
TEST(ProgramWalker, CountsTheInstructionsThatItRuns) {
  InstEmitter code;
  code.GenGprMoveInstImm(A, 3);
  const auto loop = code.Here();
  code.GenSSSubInstImm(A, B, A, 1);
  code.GenGotoConInst(A, loop);
  InstStream program;
  code.AppendInstList(program);
  for (const bool record : {true, false}) {
    EXPECT_EQ(WalkProgram(program, {.record = record}).instruction_count, 1u + 3 * 2);
    const Walk stopped = WalkProgram(program, {.record = record, .instruction_limit = 4});
    EXPECT_THAT(stopped.fault, testing::HasSubstr("does not end"));
    EXPECT_EQ(stopped.instruction_count, 4u);
  }
}

TEST(ProgramWalker, AStoreOfTheEnginesReachesThePlaneOfTheLastEngineOn) {
  struct Case {
    void (*plant)(InstEmitter&);
    uint32_t planes;
  };
  const Case cases[] = {
      {[](InstEmitter& code) { PlantEngineStore(code, 0b0011); }, 2},
      {[](InstEmitter& code) { PlantEngineStore(code, 0b0101); }, 3},
      {[](InstEmitter& code) { PlantEngineStore(code, 0b0001); }, 1},
      {[](InstEmitter& code) { PlantEngineStore(code, 0b0000); }, 1},
      // Bonded channels share one plane, and the vector unit writes only one.
      {[](InstEmitter& code) { PlantEngineStore(code, 0b1111, /*bond=*/4); }, 1},
      {[](InstEmitter& code) { PlantEngineStore(code, 0b1111, 1, VECTOR_512_MODE); }, 1},
  };
  for (const Case& c : cases) {
    const Walk walk = WalkPlanted(c.plant);
    ASSERT_EQ(walk.fault, "");
    ASSERT_EQ(walk.transfers.size(), 1u);
    EXPECT_EQ(walk.transfers[0].End(), (c.planes - 1) * kPlaneBytes + 256) << c.planes;
  }
}

// The accelerator as far as the instruction set defines it; what it leaves open stays unknown.
TEST(ProgramWalker, ComputesWhatTheScalarUnitDefinesAndNoMore) {
  constexpr GprId C = REG_FLX_03, D = REG_FLX_04, E = REG_FLX_05, F = REG_FLX_06, G = REG_FLX_07,
                  H = REG_FLX_08, I = REG_FLX_09, J = REG_FLX_10, K = REG_FLX_11;
  InstEmitter code;
  code.GenGprMoveInstImm(A, -1);
  code.GenSSGtInstImm(B, A, 0);  // signed
  code.GenGprMoveInstImm(E, 0x10000);
  code.GenSSMulInst(C, D, E, E);     // the high word in the second destination
  code.GenSSAddInstImm(F, G, A, 1);  // and the carry
  code.GenSSSubInstImm(H, I, F, 1);  // a borrow is not defined
  code.GenGprMoveInstImm(J, 7);
  code.GenSSDivInstImm(J, K, J, 2);  // and the remainder
  code.GenSSDivInstImm(kUnset, REG_FLX_12, J, 0);
  code.GenSNotInstImm(REG_FLX_13, 0x0F0F0F0F);
  code.GenGprMoveInstImm(REG_FLX_14, 300);
  code.GenGprMoveInst(REG_FLX_14, E, GPR_TO_GPR_RAM);  // the index is in the destination
  code.GenGprMoveInstImm(REG_FLX_15, 10);              // a line of four words
  code.GenGprMoveInstImm(REG_FLX_16, 8);
  code.GenGprLoadInst(REG_FLX_15, REG_FLX_16, A, A, PIC_LINK_BASE);
  InstStream program;
  code.AppendInstList(program);

  const Walk walk =
      WalkProgram(program, {.load_word = [](const Step&, Word, uint32_t word) { return word; }});
  ASSERT_EQ(walk.fault, "");
  const auto& r = walk.gprs;
  EXPECT_EQ(r[B], 0u);
  EXPECT_EQ(std::pair(r[C], r[D]), std::pair(Word(0), Word(1)));
  EXPECT_EQ(std::pair(r[F], r[G]), std::pair(Word(0), Word(1)));
  EXPECT_EQ(std::pair(r[H], r[I]), std::pair(Word(0xFFFFFFFF), Word()));
  EXPECT_EQ(std::pair(r[J], r[K]), std::pair(Word(3), Word(1)));
  EXPECT_EQ(std::pair(r[kUnset], r[REG_FLX_12]), std::pair(Word(), Word()));
  EXPECT_EQ(r[REG_FLX_13], 0xF0F0F0F0u);
  EXPECT_EQ(walk.gpr_ram[300], 0x10000u);
  EXPECT_EQ(std::tuple(walk.gpr_ram[40], walk.gpr_ram[41], walk.gpr_ram[42]),
            std::tuple(Word(40), Word(41), Word()));
}

// A fixed-point product that falls between two words is the accelerator's to round: the walk
// knows it only on the side that it is given, the word below or the word above, of either sign.
TEST(ProgramWalker, RoundsAFixedPointProductToTheSideItIsGiven) {
  constexpr GprId C = REG_FLX_03, D = REG_FLX_04, E = REG_FLX_05, F = REG_FLX_06, G = REG_FLX_07;
  constexpr int32_t kHalf = 1 << 11;  // 0.5 with 12 fraction bits
  InstEmitter code;
  code.GenGprMoveInstImm(A, 3);
  code.GenGprMoveInstImm(B, -3);
  code.GenSSMulInstImm(C, D, A, kHalf, M20_N12);  // 1.5
  code.GenSSMulInstImm(E, D, B, kHalf, M20_N12);  // -1.5
  code.GenGprMoveInstImm(F, 4);
  code.GenSSMulInstImm(G, D, F, kHalf, M20_N12);  // 2, whatever the side
  InstStream program;
  code.AppendInstList(program);

  const struct {
    Rounding rounding;
    Word positive, negative, exact;
  } cases[] = {
      {Rounding::kNone, Word(), Word(), Word(2)},
      {Rounding::kDown, Word(1), Word(static_cast<uint32_t>(-2)), Word(2)},
      {Rounding::kUp, Word(2), Word(static_cast<uint32_t>(-1)), Word(2)},
  };
  for (const auto& [rounding, positive, negative, exact] : cases) {
    const Walk walk = WalkProgram(program, {.rounding = rounding});
    ASSERT_EQ(walk.fault, "");
    EXPECT_EQ(walk.gprs[C], positive) << static_cast<int>(rounding);
    EXPECT_EQ(walk.gprs[E], negative) << static_cast<int>(rounding);
    EXPECT_EQ(walk.gprs[G], exact) << static_cast<int>(rounding);
  }
}

// The side is the walk's choice, not the accelerator's. A branch on a product that it rounded
// follows the side, and so do the values made of it in registers and in the GPR RAM; a GPR RAM
// index made of one faults, on either side, as an unknown one does, and so does every register of
// a unit's instruction but the two that a multiply-add computes with.
TEST(ProgramWalker, LetsARoundedProductSteerABranchAndNothingElse) {
  constexpr GprId C = REG_FLX_04, D = REG_FLX_05, E = REG_FLX_06;
  constexpr int32_t kHalf = 1 << 11;  // 0.5 with 12 fraction bits
  const auto walk = [](Rounding rounding, void (*use)(InstEmitter&)) {
    InstEmitter code;
    code.GenGprMoveInstImm(A, 96);
    code.GenGprMoveInstImm(B, 3);
    code.GenSSMulInstImm(C, D, B, kHalf, M20_N12);  // 1.5: 1 below, 2 above
    code.GenSSSubInstImm(C, D, C, 1);
    code.GenGprMoveInstImm(E, 8);
    code.GenGprMoveInst(E, C, GPR_TO_GPR_RAM);
    code.GenGprMoveInstImm(C, 0);
    code.GenGprMoveInst(C, E, GPR_RAM_TO_GPR);  // 0 or 1, through the GPR RAM
    code.GenGprMoveInstImm(kLen, 1);
    code.GenGprMoveInstImm(D, 0);
    use(code);
    InstStream program;
    code.AppendInstList(program);
    return WalkProgram(program, {.rounding = rounding, .instruction_limit = 100});
  };
  const auto branch = [](InstEmitter& code) {
    InstructionBase* jump = code.GenGotoConInst(C);
    code.GenGprMoveInstImm(kLen, 16);
    code.Land(jump);
  };
  const auto multiply_add = [](InstEmitter& code) {
    code.GenVSEmadInst(kLen, D, C, C, Mask2{}, EMAD_M20_N12);
  };
  EXPECT_EQ(walk(Rounding::kDown, branch).gprs[kLen], Word(16));
  EXPECT_EQ(walk(Rounding::kUp, branch).gprs[kLen], Word(1));
  EXPECT_THAT(walk(Rounding::kNone, branch).fault,
              testing::HasSubstr("a branch depends on an unknown"));
  for (const Rounding rounding : {Rounding::kDown, Rounding::kUp})
    EXPECT_EQ(walk(rounding, multiply_add).fault, "") << static_cast<int>(rounding);

  const struct {
    const char* what;
    void (*use)(InstEmitter&);
  } uses[] = {
      {"address",
       [](InstEmitter& code) {
         code.GenDataStoreInst({C, kLen, kLen, kLen}, {});
       }},
      {"store length",
       [](InstEmitter& code) {
         code.GenDataStoreInst({A, C, kLen, kLen}, {});
       }},
      {"store height",
       [](InstEmitter& code) {
         code.GenDataStoreInst({A, kLen, C, kLen}, {});
       }},
      {"store width",
       [](InstEmitter& code) {
         code.GenDataStoreInst({A, kLen, kLen, C}, {});
       }},
      {"load destination",
       [](InstEmitter& code) {
         code.GenDataLoadInst({C, kLen, A, D, D}, {});
       }},
      {"setting", [](InstEmitter& code) { code.GenConfigSetInst(C, CONFIG_IBD_DIN_WIDTH); }},
      {"result address",
       [](InstEmitter& code) { code.GenConfigSetInst(C, CONFIG_RESULT_ADDR_LOW); }},
      {"transfer bank", [](InstEmitter& code) { code.GenDataTransInst(D, kLen, C); }},
      {"pooling height",
       [](InstEmitter& code) {
         code.GenPoolCalcInst(D, kLen, C, 0, 0, {.count = 1}, false, PoolMode{});
       }},
      {"kernel width",
       [](InstEmitter& code) {
         code.GenROIPoolCalcInst({D, kLen, C, kLen, kLen}, {.count = 1}, false, PoolMode{}, false);
       }},
      {"kernel height",
       [](InstEmitter& code) {
         code.GenROIPoolCalcInst({D, kLen, kLen, C, kLen}, {.count = 1}, false, PoolMode{}, false);
       }},
      {"rounds",
       [](InstEmitter& code) {
         code.GenROIPoolCalcInst({D, kLen, kLen, kLen, C}, {.count = 1}, false, PoolMode{}, false);
       }},
      {"vector length", [](InstEmitter& code) { code.GenVNopInst(C, D, Mask2{}); }},
      {"multiply-add source",
       [](InstEmitter& code) { code.GenVSEmadInst(kLen, C, D, D, Mask2{}, EMAD_M20_N12); }},
      {"multiply-add length that names its operands' register",
       [](InstEmitter& code) { code.GenVSEmadInst(C, D, C, C, Mask2{}, EMAD_M20_N12); }},
  };
  for (const Rounding rounding : {Rounding::kDown, Rounding::kUp}) {
    for (const auto& [what, use] : uses) {
      EXPECT_THAT(walk(rounding, use).fault,
                  testing::HasSubstr(std::string(EnumName(C)) +
                                     ", which a unit reads, depends on a fixed-point product"))
          << what << ", rounding " << static_cast<int>(rounding);
    }
    EXPECT_THAT(
        walk(rounding, [](InstEmitter& code) { code.GenGprMoveInst(D, C, GPR_RAM_TO_GPR); }).fault,
        testing::HasSubstr("a GPR RAM index depends on a fixed-point product"));
  }
}

}  // namespace
}  // namespace tarlen
