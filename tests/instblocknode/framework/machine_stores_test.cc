// Where the model of the machine puts what a store writes: an upload lands in the host's report
// area, at the store's address past the base that the result registers hold, whatever writes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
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
  void Config(GprId value, RegNumList reg) {
    Add(std::make_unique<ConfigSetInst>(ConfigSetFields{value, reg}));
  }
  // The output unit's rest bytes (none) and offset between planes, which every store of the
  // engines reads.
  void SetOutputUnit(GprId plane_offset) {
    Config(REG_FLX_06, CONFIG_DOUT_REST_BYTE);
    Config(plane_offset, CONFIG_DOUT_M_ADDR_OFFSET);
  }
};

std::unique_ptr<DataStoreInst> EngineStore(DataMode mode, GprId batch, bool upload = false) {
  return std::make_unique<DataStoreInst>(DataStoreFields{.des_addr = REG_FLX_03,
                                                         .data_len = REG_FLX_04,
                                                         .data_h = REG_FLX_05,
                                                         .data_w = REG_FLX_05,
                                                         .batch_num = batch,
                                                         .output_mode = OUT_INTER_TEMP_MODE,
                                                         .quant_mode = OUT_NO_QUANT,
                                                         .quant_delta = kDelta,
                                                         .data_mode = mode,
                                                         .upload_flag = upload});
}

std::unique_ptr<WaitUntilInst> StoreWait() {
  FlagBits done;
  done.set(static_cast<size_t>(FLAG_REG_DOUT_DONE));
  return std::make_unique<WaitUntilInst>(WaitUntilFields{true, done});
}

Program StoreProgram(bool engines, bool upload) {
  Program program;
  program.Config(REG_FLX_01, CONFIG_RESULT_ADDR_LOW);
  program.Config(REG_FLX_02, CONFIG_RESULT_ADDR_HIGH);
  if (engines) {
    program.SetOutputUnit(REG_FLX_06);
    program.Add(EngineStore(CONV_MODE, REG_FLX_05, upload));
    program.Add(StoreWait());
  } else {
    program.Add(std::make_unique<GPRStoreInst>(GPRStoreFields{.des_addr = REG_FLX_03,
                                                              .data_len = REG_FLX_07,
                                                              .src_ram_addr = REG_FLX_06,
                                                              .upload_flag = upload}));
    program.Add(
        std::make_unique<WaitUntilInst>(WaitUntilFields{true, Bits(FLAG_REG_GPR_STORE_DONE)}));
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

// The engines write a plane for each engine up to the last one on, as far apart as the output
// unit's offset between channels, and in the batch arrangement a row for each batch item; within
// one run of a layer an element is written once.
TEST(MachineStores, TheEnginesWriteAPlaneForEachEngineOnAndARowForEachItemOnceARun) {
  constexpr uint32_t kPlaneBytes = 0x100, kItems = 3, kEntries = kUnits * 16 / 4;
  constexpr GprId kPlaneReg = REG_FLX_08, kItemsReg = REG_FLX_09;
  const auto store = [](DataMode mode) { return EngineStore(mode, kItemsReg); };
  const auto wait = StoreWait;
  const auto begin = [] {
    FlagBits begin_flag;
    begin_flag.set(static_cast<size_t>(FLAG_REG_LAYRE_BEGIN));
    return std::make_unique<FlagSetInst>(FlagSetFields{.value_flag = true, .bit_list = begin_flag});
  };
  const auto run = [&](Program& program, bool once_a_run) {
    for (Step& step : program.walk.steps) {
      step.gprs[kPlaneReg] = kPlaneBytes;
      step.gprs[kItemsReg] = kItems;
    }
    auto machine = std::make_unique<Machine>(TableRowsAt{});
    machine->once_per_layer_run = once_a_run;
    machine->Run(program.walk);
    return machine;
  };
  // Units of 16 bytes from `first`, `count` of them `apart` bytes from the one before.
  const auto expect_written = [](const Machine& machine, uint32_t count, uint32_t apart) {
    for (uint32_t k = 0; k <= count; ++k) {
      for (uint32_t entry = 0; entry < kEntries; ++entry) {
        const Cell* cell = machine.At(kAddress + k * apart + 4 * entry);
        EXPECT_EQ(cell != nullptr && cell->writes == 1, k < count) << k << ", " << entry;
      }
    }
  };

  {
    SCOPED_TRACE("engines 0 and 2 on");
    Program program;
    program.SetOutputUnit(kPlaneReg);
    program.Add(
        std::make_unique<MatrixSetInst>(MatrixSetFields{.engine_valid = true, .engine = 0}));
    program.Add(
        std::make_unique<MatrixSetInst>(MatrixSetFields{.engine_valid = true, .engine = 2}));
    program.Add(store(CONV_MODE));
    program.Add(wait());
    const auto machine = run(program, true);
    ASSERT_EQ(machine->fault, "");
    expect_written(*machine, 3, kPlaneBytes);
  }
  {
    SCOPED_TRACE("a row for each batch item");
    Program program;
    program.SetOutputUnit(kPlaneReg);
    program.Add(store(FC_MODE));
    program.Add(wait());
    const auto machine = run(program, true);
    ASSERT_EQ(machine->fault, "");
    expect_written(*machine, kItems, kUnits * 16);
  }
  for (const bool new_run : {false, true}) {
    SCOPED_TRACE(new_run ? "twice, in two runs" : "twice, in one run");
    Program program;
    program.SetOutputUnit(kPlaneReg);
    program.Add(begin());
    program.Add(store(CONV_MODE));
    program.Add(wait());
    if (new_run) program.Add(begin());
    program.Add(store(CONV_MODE));
    program.Add(wait());
    EXPECT_EQ(run(program, false)->fault, "");
    const std::string fault = run(program, true)->fault;
    if (new_run) {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_NE(fault.find("written twice in one run"), std::string::npos) << fault;
    }
  }
}

// A load reads by the input buffer's row, so it may not begin before a wait has seen that row
// arrive; the output unit's row may still be arriving, as long as no store begins.
TEST(MachineStores, ALoadAwaitsTheInputBuffersRowAndAStoreEitherRow) {
  static const IBDParaTableItem kIbdRow{};
  static const DoutMivoParaTableItem kDoutRow{};
  const TableRowsAt rows{.ibd = [](uint32_t) { return &kIbdRow; },
                         .dout = [](uint32_t) { return &kDoutRow; }};
  const auto run = [&](TableType type, bool store) {
    Program program;
    program.Add(std::make_unique<TableLoadInst>(TableLoadFields{type, REG_FLX_06, REG_FLX_04}));
    if (store) {
      program.Add(std::make_unique<DataStoreInst>(DataStoreFields{.des_addr = REG_FLX_03,
                                                                  .data_len = REG_FLX_04,
                                                                  .data_h = REG_FLX_05,
                                                                  .data_w = REG_FLX_05,
                                                                  .data_mode = VECTOR_128_MODE}));
    } else {
      program.Add(std::make_unique<DataLoadInst>(
          DataLoadFields{REG_FLX_06, REG_FLX_07, REG_FLX_03, REG_FLX_06, REG_FLX_06,
                         IN_INTER_TEMP_MODE, 0, 0, IN_NO_QUANT, 0, VECTOR_128_MODE}));
    }
    Machine machine(rows);
    machine.Run(program.walk);
    return machine.fault.find("before the end of a table load") != std::string::npos;
  };
  EXPECT_TRUE(run(IBD_TABLE, false));
  EXPECT_FALSE(run(DOUT_MIVO_TABLE, false));
  EXPECT_TRUE(run(IBD_TABLE, true));
  EXPECT_TRUE(run(DOUT_MIVO_TABLE, true));
}

// A unit's configuration holds what the program before left there until a table row or a
// CONFIG_SET of the walk sets it, so a store or a load that reads a register that nothing has set
// is refused, whichever register it is.
TEST(MachineStores, AUnitReadsNoConfigurationThatNothingHasSet) {
  const auto vector_load = [] {
    return std::make_unique<DataLoadInst>(DataLoadFields{.des_ram_addr = REG_FLX_06,
                                                         .data_len = REG_FLX_07,
                                                         .src_ddr_addr0 = REG_FLX_03,
                                                         .src_ddr_addr1 = REG_FLX_06,
                                                         .ddr_addr_offset = REG_FLX_06,
                                                         .in_mode = IN_INTER_TEMP_MODE,
                                                         .mask = 4,
                                                         .quant_mode = IN_NO_QUANT,
                                                         .data_mode = VECTOR_512_MODE});
  };
  const struct {
    std::vector<RegNumList> set;
    bool load;
    const char* unset;  // or null
  } rows[] = {
      {{CONFIG_DOUT_REST_BYTE, CONFIG_DOUT_M_ADDR_OFFSET}, false, nullptr},
      {{CONFIG_DOUT_M_ADDR_OFFSET}, false, "CONFIG_DOUT_REST_BYTE"},
      {{CONFIG_DOUT_REST_BYTE}, false, "CONFIG_DOUT_M_ADDR_OFFSET"},
      {{CONFIG_IBD_DIN_WIDTH, CONFIG_IBD_ALIGN_BYTES}, true, nullptr},
      {{CONFIG_IBD_DIN_WIDTH}, true, "CONFIG_IBD_ALIGN_BYTES"},
      {{CONFIG_IBD_ALIGN_BYTES}, true, "CONFIG_IBD_DIN_WIDTH"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.unset ? row.unset : "all set");
    Program program;
    // The load's lines: 8 bytes, one every 16.
    for (const RegNumList reg : row.set)
      program.Config(reg == CONFIG_IBD_DIN_WIDTH ? REG_FLX_07 : REG_FLX_05, reg);
    if (row.load) {
      program.Add(vector_load());
    } else {
      program.Add(EngineStore(CONV_MODE, REG_FLX_05));
      program.Add(StoreWait());
    }
    Machine machine(TableRowsAt{});
    machine.Run(program.walk);
    if (!row.unset) {
      EXPECT_EQ(machine.fault, "");
    } else {
      EXPECT_NE(machine.fault.find(std::string(row.unset) + ", which nothing has set"),
                std::string::npos)
          << machine.fault;
    }
  }
}

}  // namespace
}  // namespace tarlen
