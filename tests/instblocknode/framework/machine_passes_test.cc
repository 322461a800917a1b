// How the model of the machine passes a vector instruction's results on through the output unit
// without memory: straight back into the input buffer as one run of words, whatever rest bytes and
// input-buffer row are in force; or through the FIFO as the rows of a store into memory, which a
// load from the FIFO must take by lines of the same pitch.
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

constexpr uint32_t kMapAddress = 0x400, kOutAddress = 0x800, kWords = 8;
constexpr uint32_t kWordBytes = 4, kUnitBytes = 16;
constexpr GprId kValue = REG_FLX_01, kAddress = REG_FLX_02, kLength = REG_FLX_03,
                kHeight = REG_FLX_04, kWidth = REG_FLX_05, kZero = REG_FLX_06;
// The input buffer's addresses: the first word of a half, as a load's destination and as a vector
// instruction's source.
constexpr uint32_t kPing = 0, kPong = 1;

// A program whose registers hold, at each step, what the steps before it set. It begins with the
// words of a map in column 0 of the ping half, and ends by storing column 1 of the pong half, where
// the passes put them, to memory.
class PassProgram : HandProgram {
 public:
  PassProgram() {
    Set(kZero, 0);
    Config(CONFIG_IBD_DIN_WIDTH, kWords * kWordBytes);
    Config(CONFIG_IBD_ALIGN_BYTES, kWords * kWordBytes / kUnitBytes);
    Config(CONFIG_IBD_H_RAM_OFFSET, 0);
    Config(CONFIG_DOUT_REST_BYTE, 0);
    Set(kAddress, kMapAddress);
    Load(IN_INTER_TEMP_MODE, kPing, 0, kWords * kWordBytes);
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }

  void Config(RegNumList reg, uint32_t value) {
    Set(kValue, value);
    Add(std::make_unique<ConfigSetInst>(ConfigSetFields{kValue, reg}));
  }
  void Store(OutMode mode, uint32_t units, uint32_t rows, uint32_t words) {
    Set(kLength, units);
    Set(kHeight, rows);
    Set(kWidth, words);
    Add(std::make_unique<DataStoreInst>(DataStoreFields{.des_addr = kAddress,
                                                        .data_len = kLength,
                                                        .data_h = kHeight,
                                                        .data_w = kWidth,
                                                        .batch_num = kHeight,
                                                        .output_mode = mode,
                                                        .quant_mode = OUT_NO_QUANT,
                                                        .data_mode = VECTOR_512_MODE}));
  }
  // A load of `bytes` into a column of a half from the entry that `des` names on, or in the
  // engines' arrangement into `lanes` lanes of each position.
  void Load(InMode mode, uint32_t des, uint32_t column, uint32_t bytes, bool report = true,
            uint32_t lanes = kWordBytes, DataMode data_mode = VECTOR_512_MODE) {
    Set(kValue, des);
    Set(kLength, bytes);
    Add(std::make_unique<DataLoadInst>(DataLoadFields{.des_ram_addr = kValue,
                                                      .data_len = kLength,
                                                      .src_ddr_addr0 = kAddress,
                                                      .src_ddr_addr1 = kZero,
                                                      .ddr_addr_offset = kZero,
                                                      .in_mode = mode,
                                                      .mask_start = column * kWordBytes,
                                                      .mask = lanes,
                                                      .quant_mode = IN_NO_QUANT,
                                                      .data_mode = data_mode,
                                                      .report_flag = report}));
  }
  // The vector unit passes the words of a column of a half on to the store before it.
  void Copy(uint32_t half, uint32_t column) {
    Set(kLength, kWords);
    Set(kValue, half);
    Add(std::make_unique<VNOPInst>(OneVectorFields{
        .m_data_len_reg = kLength, .m_src_ram_addr_reg = kValue, .m_mask = Mask2(column)}));
  }
  using HandProgram::Wait;

  // Stores column 1 of the pong half to memory and runs the program.
  std::unique_ptr<Machine> Run() {
    Config(CONFIG_DOUT_REST_BYTE, 0);
    Set(kAddress, kOutAddress);
    Store(OUT_INTER_TEMP_MODE, kWords * kWordBytes / kUnitBytes, 1, kWords);
    Copy(kPong, 1);
    Wait(FLAG_REG_DOUT_DONE);
    auto machine = std::make_unique<Machine>(TableRowsAt{});
    machine->strict = true;
    for (uint32_t k = 0; k < kWords; ++k) {
      const uint32_t at = kMapAddress + k * kWordBytes;
      machine->Put(at, {.value = Value::Exact(at)});
    }
    machine->Run(m_walk);
    if (machine->fault.empty()) machine->Finish();
    return machine;
  }

 private:
  void Set(GprId gpr, uint32_t value) { m_gprs[gpr] = value; }
};

// The words of the map came to memory at kOutAddress in their order.
void ExpectTheMap(const Machine& machine) {
  for (uint32_t k = 0; k < kWords; ++k) {
    const Cell* cell = machine.At(kOutAddress + k * kWordBytes);
    ASSERT_NE(cell, nullptr) << k;
    EXPECT_TRUE(cell->value.IsExact() && cell->value.lo == kMapAddress + k * kWordBytes)
        << k << ": " << cell->value.lo;
  }
}

// Runs the program: it ends in the fault that `fault` names, or, where that is empty, without one
// and with the words of the map in memory at kOutAddress in their order.
void ExpectRun(PassProgram& program, const char* fault) {
  const std::unique_ptr<Machine> machine = program.Run();
  if (*fault) {
    EXPECT_NE(machine->fault.find(fault), std::string::npos) << machine->fault;
    return;
  }
  EXPECT_EQ(machine->fault, "");
  if (machine->fault.empty()) ExpectTheMap(*machine);
}

// The LRN, the MVN and the vector layers send their results back under the rows and the rests of
// their transfers with memory, and read them back as one run: the store's length is the words'
// units, and each load takes its part of them from the entry it names on. A store of two rows, or
// one whose results a load of the store before would take, is no pass that a layer makes.
TEST(MachinePasses, IntoTheBufferTheResultsComeAsOneRunWhateverTheRowAndTheRest) {
  const struct {
    const char* name;
    uint32_t line_bytes, pitch_units, rest;
    uint32_t rows = 1;
    uint32_t load_words = kWords;  // of the first load; a second takes the rest
    bool second_store = false;
    const char* fault = "";
  } cases[] = {
      {"rows of the pass's own length", 4096, 256, 0},
      {"rows of 12 bytes, 2 units apart, and a unit of rest", 12, 2, 1},
      {"rows of 4 bytes and 3 units of rest, in two loads", 4, 1, 3, 1, 3},
      {"two rows", 4096, 256, 0, 2, kWords, false, "a store into the input buffer of rows"},
      {"a load of more than the store passes", 4096, 256, 0, 1, 2 * kWords, true,
       "before the loads of the one before have all its results"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassProgram program;
    program.Config(CONFIG_IBD_DIN_WIDTH, c.line_bytes);
    program.Config(CONFIG_IBD_ALIGN_BYTES, c.pitch_units);
    program.Config(CONFIG_DOUT_REST_BYTE, c.rest);
    program.Store(OUT_M2M_DIRECT_MODE, kWords * kWordBytes / kUnitBytes, c.rows, kWords / c.rows);
    program.Load(IN_M2M_DIRECT_MODE, kPong, 1, c.load_words * kWordBytes,
                 /*report=*/c.load_words >= kWords);
    // A load's destination counts two units an entry, and bit 0 is the half.
    if (c.load_words < kWords)
      program.Load(IN_M2M_DIRECT_MODE, kPong + 2 * c.load_words, 1,
                   (kWords - c.load_words) * kWordBytes);
    program.Copy(kPing, 0);
    if (c.second_store) {
      program.Wait(FLAG_REG_DOUT_DONE);
      program.Store(OUT_M2M_DIRECT_MODE, kWords * kWordBytes / kUnitBytes, 1, kWords);
      program.Copy(kPing, 0);
    }
    program.Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
    ExpectRun(program, c.fault);
  }
}

// Through the FIFO the output unit passes a store's rows as it lays them out in memory, each its
// words and the rest bytes; a load from the FIFO takes lines by its input-buffer row. Whether the
// load is issued before the store or after it, its lines are the rows: as far apart, and as wide or
// narrower. Here two rows of four words pass to a load of two lines.
TEST(MachinePasses, ThroughTheFifoALoadTakesTheRowsOfTheStoreByItsLines) {
  constexpr uint32_t kRows = 2, kRowWords = kWords / kRows, kRowBytes = kRowWords * kWordBytes;
  const struct {
    const char* name;
    uint32_t rest, line_bytes, pitch_units;
    bool load_first = false;
    const char* fault = "";
  } cases[] = {
      {"rows of a unit", 0, kRowBytes, 1},
      {"rows with two units of rest", 2, kRowBytes, 3},
      {"the load before the store", 2, kRowBytes, 3, true},
      {"lines one unit apart, of rows three apart", 2, kRowBytes, 1, false,
       "a load from the FIFO takes lines of 16 bytes, 16 apart, of rows of 16 bytes, 48 apart"},
      {"the same, the load before the store", 2, kRowBytes, 1, true,
       "a load from the FIFO takes lines"},
      {"lines into the padding of the rows", 1, kRowBytes + kWordBytes, 2, false,
       "a load from the FIFO takes lines of 20 bytes, 32 apart, of rows of 16 bytes, 32 apart"},
      {"lines wider than the pitch", 1, 3 * kRowBytes, 2, false,
       "a load from the FIFO takes lines of 48 bytes, 32 apart, of rows of 16 bytes, 32 apart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassProgram program;
    const auto load = [&] {
      program.Config(CONFIG_IBD_DIN_WIDTH, c.line_bytes);
      program.Config(CONFIG_IBD_ALIGN_BYTES, c.pitch_units);
      program.Load(IN_M2M_FIFO_MODE, kPong, 1, kRows * c.pitch_units * kUnitBytes);
    };
    if (c.load_first) load();
    program.Config(CONFIG_DOUT_REST_BYTE, c.rest);
    program.Store(OUT_M2M_FIFO_MODE, kRows * (kRowBytes / kUnitBytes + c.rest), kRows, kRowWords);
    if (!c.load_first) load();
    program.Copy(kPing, 0);
    program.Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
    ExpectRun(program, c.fault);
  }
}

// The engines take the lines of a load from the FIFO position by position into its lanes. A
// convolution that folds its width stride takes that many columns a position and rounds its rows
// up to whole positions, the padding after the row's last element with them; a line past the last
// whole position takes what is no position of the row. Here rows of 16 bytes and a unit of rest
// pass to loads of three lanes a position, whose lines may take 18 bytes of a row and no more; the
// program then stores what the vector unit finds in the pong half, where the engines took all.
TEST(MachinePasses, TheEnginesTakeLinesFromTheFifoUpToTheRowsLastWholePosition) {
  constexpr uint32_t kRows = 2, kRowWords = kWords / kRows, kRowBytes = kRowWords * kWordBytes;
  constexpr uint32_t kPositionLanes = 3, kPitchUnits = 2;
  for (const uint32_t line_bytes : {kRowBytes - 1, kRowBytes + 2, kRowBytes + 5}) {
    SCOPED_TRACE(line_bytes);
    PassProgram program;
    program.Config(CONFIG_DOUT_REST_BYTE, kPitchUnits - kRowBytes / kUnitBytes);
    program.Store(OUT_M2M_FIFO_MODE, kRows * kPitchUnits, kRows, kRowWords);
    program.Config(CONFIG_IBD_DIN_WIDTH, line_bytes);
    program.Config(CONFIG_IBD_ALIGN_BYTES, kPitchUnits);
    program.Config(CONFIG_IBD_W_RAM_OFFSET, 1);
    program.Load(IN_M2M_FIFO_MODE, kPong, 0, kRows * kPitchUnits * kUnitBytes, true, kPositionLanes,
                 CONV_MODE);
    program.Copy(kPing, 0);
    program.Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DATA_LOAD_PONG_DONE);
    const std::unique_ptr<Machine> machine = program.Run();
    EXPECT_EQ(machine->fault.find(line_bytes > kRowBytes + 2
                                      ? "a load from the FIFO takes lines of 21 bytes, 32 apart"
                                      : "a result made of the buffer where nothing was loaded"),
              0u)
        << machine->fault;
  }
}

}  // namespace
}  // namespace tarlen
