// What the engines of the model of the machine take from a half of the input buffer: what the loads
// of their block put there, in the lines of the half and, past its last line, in the other half;
// not what an earlier block left.
#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "isa/instructions.h"
#include "support/hand_program.h"
#include "support/machine_model.h"

namespace tarlen {
namespace {

// A map of one channel, rows of two 8-bit codes, one row a unit in memory. In the buffer each row
// lies kRowLines lines after the one before, so that row 2 of a block runs on into the other half.
constexpr uint32_t kMapAddress = 0x400, kRowPitch = 16, kColumns = 2, kRows = 5;
constexpr uint32_t kRowLines = 512, kBlockRows = 3;
constexpr uint32_t kHalfLines = 1024;  // of a bank in a half
constexpr uint32_t kUnitBytes = 16;    // of a row's pitch and a store's length
constexpr uint32_t kIbdRowAt = 0x100, kDoutRowAt = 0x200, kIbdRowBytes = 16, kDoutRowBytes = 128;
// Engine 0 makes output columns 0 and 1 (bits 16 on) of its input lane 0.
constexpr uint32_t kEngineColumnsAndLane = 0b11u << 16 | 1;
constexpr GprId kZero = REG_FLX_01, kIbdAt = REG_FLX_02, kDoutAt = REG_FLX_03,
                kIbdBytes = REG_FLX_04, kDoutBytes = REG_FLX_05, kAddress = REG_FLX_06,
                kLength = REG_FLX_07, kOut = REG_FLX_09, kWidth = REG_FLX_10;
// The rows that a pooling makes, the units of its store (a unit a row) and its tiles.
constexpr GprId kBlock = REG_FLX_08;
// The destination of a load, and the first line, the bytes and the bank of a transfer.
constexpr GprId kHalf = REG_FLX_11, kLine = REG_FLX_12, kBytes = REG_FLX_13, kBank = REG_FLX_14;

// Blocks of kBlockRows rows, each loaded into the ping half and pooled as 1x1 windows by engine 0
// into a store of its own.
class BlockProgram : HandProgram {
 public:
  BlockProgram() {
    m_ibd = {.m_din_width = kColumns,
             .m_align_bytes = kRowPitch / kUnitBytes,
             .m_din_w_ram_offset = 1,
             .m_din_h_ram_offset = kRowLines,
             .m_width_step = 1};
    m_dout.m_dout_width = m_dout.m_pad_r_locate = kColumns;
    m_dout.m_din_w_ram_offset = 1;
    m_dout.m_din_h_ram_offset = kRowLines;
    m_dout.m_kernel_width = m_dout.m_kernel_height = 1;
    m_dout.m_cal_round_num = 1;
    m_gprs[kZero] = 0;
    m_gprs[kIbdAt] = kIbdRowAt;
    m_gprs[kDoutAt] = kDoutRowAt;
    m_gprs[kIbdBytes] = kIbdRowBytes;
    m_gprs[kDoutBytes] = kDoutRowBytes;
    m_gprs[kWidth] = kColumns;
    Add(std::make_unique<TableLoadInst>(TableLoadFields{IBD_TABLE, kIbdAt, kIbdBytes}));
    Wait(FLAG_REG_TABLE_LOAD_DONE);
    Add(std::make_unique<TableLoadInst>(TableLoadFields{DOUT_MIVO_TABLE, kDoutAt, kDoutBytes}));
    Wait(FLAG_REG_TABLE_LOAD_DONE);
    Add(std::make_unique<MatrixSetInst>(
        MatrixSetFields{.engine_valid = true, .engine = 0, .bit_list = kEngineColumnsAndLane}));
  }

  // Loads `rows` rows of the map from row `first` on into the lanes of the ping half, or of the
  // pong half.
  void Load(uint32_t first, uint32_t rows, bool pong = false) {
    m_gprs[kAddress] = kMapAddress + first * kRowPitch;
    m_gprs[kLength] = rows * kRowPitch;
    m_gprs[kHalf] = pong ? 1 : 0;
    Add(std::make_unique<DataLoadInst>(DataLoadFields{.des_ram_addr = kHalf,
                                                      .data_len = kLength,
                                                      .src_ddr_addr0 = kAddress,
                                                      .src_ddr_addr1 = kZero,
                                                      .ddr_addr_offset = kZero,
                                                      .in_mode = IN_INTER_TEMP_MODE,
                                                      .mask_start = 0,
                                                      .mask = 1,
                                                      .quant_mode = IN_NO_QUANT,
                                                      .data_mode = CONV_MODE,
                                                      .report_flag = true}));
    Wait(pong ? FLAG_REG_DATA_LOAD_PONG_DONE : FLAG_REG_DATA_LOAD_PING_DONE);
  }

  // Transfers `lines` lines of bank 0 from line index `line` on to the output unit, which stores
  // them at `out`, and awaits the store's end where `await_store`.
  void Transfer(uint32_t out, uint32_t line, uint32_t lines, bool await_store = true) {
    m_gprs[kOut] = out;
    m_gprs[kBlock] = lines;
    m_gprs[kLine] = line;
    m_gprs[kBytes] = lines * kUnitBytes;
    m_gprs[kBank] = 0;
    Add(std::make_unique<DataStoreInst>(DataStoreFields{.des_addr = kOut,
                                                        .data_len = kBlock,
                                                        .data_h = kBlock,
                                                        .data_w = kWidth,
                                                        .batch_num = kZero,
                                                        .quant_mode = OUT_NO_QUANT,
                                                        .data_mode = VECTOR_128_MODE}));
    Add(std::make_unique<DataTransInst>(DataTransFields{
        .m_src_ram_addr_reg = kLine, .m_data_len_reg = kBytes, .m_ram_id_reg = kBank}));
    if (await_store) Wait(FLAG_REG_DOUT_DONE);
  }

  // Pools `rows` rows of the ping half into a store at `out`.
  void Pool(uint32_t out, uint32_t rows = kBlockRows) {
    m_gprs[kOut] = out;
    m_gprs[kBlock] = rows;
    Add(std::make_unique<DataStoreInst>(DataStoreFields{.des_addr = kOut,
                                                        .data_len = kBlock,
                                                        .data_h = kBlock,
                                                        .data_w = kWidth,
                                                        .batch_num = kZero,
                                                        .quant_mode = OUT_LINEAR32_TO_NONLINEAR8,
                                                        .data_mode = CONV_MODE}));
    Add(std::make_unique<FlagSetInst>(
        FlagSetFields{.value_flag = false, .bit_list = Bits(FLAG_REG_MIVO_CAL_DONE)}));
    Add(std::make_unique<PoolCalcInst>(PoolCalcFields{.m_src_ram_addr_reg = kZero,
                                                      .m_data_len_reg = kBlock,
                                                      .m_data_h_extent_reg = kBlock,
                                                      .m_mask = 1,
                                                      .m_mask_start = 0,
                                                      .m_mode_flag = AVE_POOL}));
    Wait(FLAG_REG_DOUT_DONE, FLAG_REG_MIVO_CAL_DONE);
  }

  std::unique_ptr<Machine> Run() {
    auto machine = std::make_unique<Machine>(
        TableRowsAt{.ibd = [this](uint32_t at) { return at == kIbdRowAt ? &m_ibd : nullptr; },
                    .dout = [this](uint32_t at) { return at == kDoutRowAt ? &m_dout : nullptr; },
                    .addresses = {kIbdRowAt, kDoutRowAt}});
    for (uint32_t row = 0; row < kRows; ++row)
      for (uint32_t column = 0; column < kColumns; ++column)
        machine->Put(CellOf(row, column),
                     {.value = Value::Exact(CodeOf(row, column)), .format = Format::kLog8});
    machine->Run(m_walk);
    return machine;
  }

  static uint64_t CellOf(uint32_t row, uint32_t column) {
    return kMapAddress + row * kRowPitch + column;
  }
  static double CodeOf(uint32_t row, uint32_t column) { return 10.0 * row + column; }

 private:
  IBDParaTableItem m_ibd;
  DoutMivoParaTableItem m_dout;
};

// The cells that the pooling of output `row`, `column` of the store at `out` read.
std::vector<uint64_t> PooledCells(const Machine& machine, uint32_t out, uint32_t row,
                                  uint32_t column) {
  const Cell* cell = machine.At(out + row * kRowPitch + column);
  if (!cell) return {UINT64_MAX};
  const Origin* origin = machine.MadeBy(cell->value);
  if (!origin || origin->what != kPooledWindow) return {UINT64_MAX};
  return origin->cells;
}

// The rows of a block lie in the lines of the ping half and, past its last line, in the pong
// half; the pooling takes each from there. The next block loads two rows alone, which stay in the
// ping half: what the first block left in the pong half is not the second's, though the engines
// read it, so the second block's third row is made of no cell.
TEST(MachineTransfers, ABlockTakesTheOtherHalfOnlyWhereItsOwnLoadsRanOnIntoIt) {
  constexpr uint32_t kFirstOut = 0x1000, kSecondOut = 0x2000;
  BlockProgram program;
  program.Load(0, kBlockRows);
  program.Pool(kFirstOut);
  program.Load(kBlockRows, kRows - kBlockRows);
  program.Pool(kSecondOut);
  const std::unique_ptr<Machine> machine = program.Run();
  ASSERT_EQ(machine->fault, "");
  for (uint32_t row = 0; row < kBlockRows; ++row) {
    for (uint32_t column = 0; column < kColumns; ++column) {
      SCOPED_TRACE(testing::Message() << "row " << row << ", column " << column);
      EXPECT_EQ(PooledCells(*machine, kFirstOut, row, column),
                std::vector{BlockProgram::CellOf(row, column)});
      const std::vector<uint64_t> second =
          row + kBlockRows < kRows ? std::vector{BlockProgram::CellOf(row + kBlockRows, column)}
                                   : std::vector<uint64_t>{};
      EXPECT_EQ(PooledCells(*machine, kSecondOut, row, column), second);
    }
  }
}

// A pooling of a row that the loads of its block did not fill is refused, in the other half too.
TEST(MachineTransfers, APoolingOfARowThatItsBlockDidNotLoadIsRefused) {
  BlockProgram program;
  program.Load(0, kBlockRows);
  program.Pool(0x1000, kBlockRows + 1);
  const std::unique_ptr<Machine> machine = program.Run();
  EXPECT_NE(machine->fault.find("a pooling reads a row past the lines its block's loads filled"),
            std::string::npos)
      << machine->fault;
}

// Line j of a half is line index 2j + the half, and past the last line of the ping half the lines
// go on in the pong half: index 2048 is line 0 of the pong half, index 1. Row 2 of a block lies
// 1024 lines after row 0, so loaded into the ping half it is at index 1; a transfer finds it there,
// named by the index or running on from the half's last line.
TEST(MachineTransfers, ATransferFindsTheLinesOfALoadWhereTheyRanOnIntoTheOtherHalf) {
  constexpr uint32_t kStoreAt = 0x1000;
  const struct {
    uint32_t line, lines;  // of the transfer; the row's line is its last
  } kCases[] = {{1, 1}, {2046, 2}};
  for (const auto& [line, lines] : kCases) {
    SCOPED_TRACE(testing::Message() << "line index " << line);
    BlockProgram program;
    program.Load(0, kBlockRows);
    program.Transfer(kStoreAt, line, lines);
    const std::unique_ptr<Machine> machine = program.Run();
    ASSERT_EQ(machine->fault, "");
    // Bank 0 holds column 0 of each row, in the first lane of its line.
    const Cell* cell = machine->At(kStoreAt + (lines - 1) * kUnitBytes);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->value.lo, BlockProgram::CodeOf(2, 0));
    EXPECT_EQ(cell->value.hi, BlockProgram::CodeOf(2, 0));
  }
}

// The halves make one run of lines from the first line of the ping half alone: past the last line
// of the pong half the lines would go on at line 1 of the ping half, where no fill of both halves
// begins, so a block loaded into the pong half may not run past its end. And a transfer runs on
// past the last line of its half only into lines that a load of its own half filled there: a block
// that stays in the ping half, and row 2 loaded into the pong half on its own, are no one window,
// so a transfer from the ping half's last line into the pong half's first is refused though the
// row lies there.
TEST(MachineTransfers, LinesRunOnOnlyFromThePingHalfAndATransferOnlyWhereItsLoadsDid) {
  {
    BlockProgram program;
    program.Load(0, kBlockRows, /*pong=*/true);
    const std::unique_ptr<Machine> machine = program.Run();
    EXPECT_NE(machine->fault.find("a load runs past the buffer's lines"), std::string::npos)
        << machine->fault;
  }
  BlockProgram program;
  program.Load(0, kBlockRows - 1);
  program.Load(kBlockRows - 1, 1, /*pong=*/true);
  program.Transfer(0x1000, 2 * kHalfLines - 2, 2);
  const std::unique_ptr<Machine> machine = program.Run();
  EXPECT_NE(machine->fault.find("a transfer runs on into the other half, where no load of its own "
                                "half ran on"),
            std::string::npos)
      << machine->fault;
}

// The program carries a line index past 2047 on into the other half itself: a transfer that names
// index 2048 for row 2 of a load into the ping half, in place of index 1, is refused.
TEST(MachineTransfers, ATransferThatNamesALinePastTheBuffersIsRefused) {
  BlockProgram program;
  program.Load(0, kBlockRows);
  program.Transfer(0x1000, 2048, 1);
  const std::unique_ptr<Machine> machine = program.Run();
  EXPECT_NE(machine->fault.find("a transfer begins past the buffer's lines"), std::string::npos)
      << machine->fault;
}

// The output unit takes a transfer's bytes as its store streams them out, so a half that a transfer
// read takes a load only once the store's end is awaited; a transfer that runs on past the last
// line of its half holds the other half too.
TEST(MachineTransfers, AHalfThatATransferReadIsLoadedOnlyOnceItsStoreIsAwaited) {
  const struct {
    uint32_t line, lines;    // of the transfer
    bool await_store, pong;  // of the load after it
    bool refused;
  } kCases[] = {
      {0, 1, false, false, true},   {0, 1, true, false, false},   {0, 1, false, true, false},
      {2046, 2, false, true, true}, {2046, 2, true, true, false},
  };
  for (const auto& [line, lines, await_store, pong, refused] : kCases) {
    SCOPED_TRACE(testing::Message() << "line index " << line << ", lines " << lines << ", awaited "
                                    << await_store << ", load into pong " << pong);
    BlockProgram program;
    program.Load(0, kBlockRows);
    program.Transfer(0x1000, line, lines, await_store);
    program.Load(0, 1, pong);
    const std::unique_ptr<Machine> machine = program.Run();
    EXPECT_EQ(
        machine->fault.find("a load into a half that a store may still drain") != std::string::npos,
        refused)
        << machine->fault;
  }
}

}  // namespace
}  // namespace tarlen
