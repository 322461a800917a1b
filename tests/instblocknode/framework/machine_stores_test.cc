// Where the model of the machine puts what a store writes: an upload lands in the host's report
// area, at the store's address past the base that the result registers hold, whatever writes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "isa/instructions.h"
#include "support/machine_model.h"

namespace tarlen {
namespace {

// The engines' store counts its length in 16-byte units, the GPR store in bytes.
constexpr uint32_t kReportBase = 0x20000, kAddress = 0x400, kUnits = 2, kBytes = 8;
constexpr int32_t kDelta = -3;

struct Program {
  std::vector<std::unique_ptr<InstructionBase>> insts;
  Walk walk;

  void Add(std::unique_ptr<InstructionBase> inst) {
    Registers gprs{};
    gprs[REG_FLX_01] = kReportBase;
    gprs[REG_FLX_02] = 0;
    gprs[REG_FLX_03] = kAddress;
    gprs[REG_FLX_04] = kUnits;
    gprs[REG_FLX_07] = kBytes;
    gprs[REG_FLX_05] = 1;
    gprs[REG_FLX_06] = 0;
    walk.steps.push_back({inst.get(), walk.steps.size(), gprs});
    insts.push_back(std::move(inst));
  }
};

Program StoreProgram(bool engines, bool upload) {
  Program program;
  program.Add(std::make_unique<ConfigSetInst>(ConfigSetFields{REG_FLX_01, CONFIG_RESULT_ADDR_LOW}));
  program.Add(
      std::make_unique<ConfigSetInst>(ConfigSetFields{REG_FLX_02, CONFIG_RESULT_ADDR_HIGH}));
  if (engines) {
    program.Add(std::make_unique<DataStoreInst>(DataStoreFields{.des_addr = REG_FLX_03,
                                                                .data_len = REG_FLX_04,
                                                                .data_h = REG_FLX_05,
                                                                .data_w = REG_FLX_05,
                                                                .batch_num = REG_FLX_05,
                                                                .output_mode = OUT_INTER_TEMP_MODE,
                                                                .quant_mode = OUT_NO_QUANT,
                                                                .quant_delta = kDelta,
                                                                .data_mode = CONV_MODE,
                                                                .upload_flag = upload}));
    FlagBits done;
    done.set(static_cast<size_t>(FLAG_REG_DOUT_DONE));
    program.Add(std::make_unique<WaitUntilInst>(WaitUntilFields{true, done}));
  } else {
    program.Add(std::make_unique<GPRStoreInst>(GPRStoreFields{.des_addr = REG_FLX_03,
                                                              .data_len = REG_FLX_07,
                                                              .src_ram_addr = REG_FLX_06,
                                                              .upload_flag = upload}));
  }
  return program;
}

TEST(MachineStores, AnUploadWritesPastTheReportBaseAndAPlainStoreAtItsAddress) {
  const struct {
    const char* name;
    bool engines, upload;
  } rows[] = {
      {"an engines' store", true, false},
      {"an engines' upload", true, true},
      {"a GPR store", false, false},
      {"a GPR upload", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Program program = StoreProgram(row.engines, row.upload);
    Machine machine(TableRowsAt{});
    machine.Run(program.walk);
    ASSERT_EQ(machine.fault, "");
    const uint64_t at = kAddress + (row.upload ? kReportBase : 0);
    const uint64_t elsewhere = kAddress + (row.upload ? 0 : kReportBase);
    const Cell* cell = machine.At(at);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->writes, 1u);
    if (row.engines) {
      EXPECT_EQ(cell->delta, kDelta);
    }
    EXPECT_EQ(machine.At(elsewhere), nullptr);
  }
}

}  // namespace
}  // namespace tarlen
