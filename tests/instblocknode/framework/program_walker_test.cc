#include "support/program_walker.h"

#include <gmock/gmock.h>

#include "instblocknode/framework/inst_emitter.h"

namespace tarlen {
namespace {

constexpr GprId A = REG_FLX_00, B = REG_FLX_01, kUnset = REG_FLX_02;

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
      {"leaves the GPR RAM", [](InstEmitter& code) { code.GenGprMoveInst(A, B, GPR_RAM_TO_GPR); }},
      {"an address depends",
       [](InstEmitter& code) {
         code.GenDataLoadInst({A, B, kUnset, A, A}, {});
       }},
      {"a branch depends",
       [](InstEmitter& code) {
         code.GenVSumInst(A, B, A, 0);
         code.GenSSGtInstImmToFlag(FLAG_REG_CPL_00, A, 0);
         code.GenGotoConInstFlag(FLAG_REG_CPL_00, code.Here(), true);
       }},
  };
  for (const Case& c : cases) {
    InstEmitter code;
    c.plant(code);
    InstStream program;
    code.AppendInstList(program);
    const Walk walk = WalkProgram(
        program, {.gprs = {{A, 0}, {B, 512}},
                  .is_planned = [](const Transfer& t) { return t.address + t.bytes <= 1024; },
                  .instruction_limit = 100});
    EXPECT_THAT(walk.fault, testing::HasSubstr(c.fault));
  }
}

}  // namespace
}  // namespace tarlen
