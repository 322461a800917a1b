// Where the model of the machine begins a load: one from memory at its address, past the valid
// bytes that its offset register skips as the layer that issues it reads that register; one of the
// output unit's results at the first word passed on, whatever its registers of an address hold;
// one of a picture in pixels of bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "isa/instructions.h"
#include "support/hand_program.h"
#include "support/machine_model.h"

namespace tarlen {
namespace {

constexpr uint32_t kMapAddress = 0x400, kMapWords = 16, kOutAddress = 0x800, kWords = 2;
constexpr uint32_t kWordBytes = 4, kUnitBytes = 16, kLineUnits = 4;
constexpr GprId kZero = REG_FLX_01, kAddress = REG_FLX_02, kOffset = REG_FLX_03,
                kLength = REG_FLX_04, kLineBytes = REG_FLX_05, kPitchUnits = REG_FLX_06,
                kOne = REG_FLX_07, kCount = REG_FLX_08, kOut = REG_FLX_09;

// A program of one line of 64 valid bytes, run with the same registers at every step. The words of
// the map are their own addresses.
class LoadProgram : HandProgram {
 public:
  LoadProgram(uint32_t address, uint32_t offset, uint32_t length) {
    m_gprs[kZero] = 0;
    m_gprs[kAddress] = address;
    m_gprs[kOffset] = offset;
    m_gprs[kLength] = length;
    m_gprs[kLineBytes] = kLineUnits * kUnitBytes;
    m_gprs[kPitchUnits] = kLineUnits;
    m_gprs[kOne] = 1;
    m_gprs[kCount] = kWords;
    m_gprs[kOut] = kOutAddress;
    Add(std::make_unique<ConfigSetInst>(ConfigSetFields{kLineBytes, CONFIG_IBD_DIN_WIDTH}));
    Add(std::make_unique<ConfigSetInst>(ConfigSetFields{kPitchUnits, CONFIG_IBD_ALIGN_BYTES}));
    // The stores that pass the words on take no rest bytes.
    Add(std::make_unique<ConfigSetInst>(ConfigSetFields{kZero, CONFIG_DOUT_REST_BYTE}));
  }

  // A load of `length` bytes from the address into the first column of a half, at the offset that
  // `offset` holds.
  void Load(InMode mode, GprId half, GprId offset = kOffset) {
    Add(std::make_unique<DataLoadInst>(DataLoadFields{.des_ram_addr = half,
                                                      .data_len = kLength,
                                                      .src_ddr_addr0 = kAddress,
                                                      .src_ddr_addr1 = kZero,
                                                      .ddr_addr_offset = offset,
                                                      .in_mode = mode,
                                                      .mask_start = 0,
                                                      .mask = kWordBytes,
                                                      .quant_mode = IN_NO_QUANT,
                                                      .data_mode = VECTOR_512_MODE,
                                                      .report_flag = true}));
    Wait(half == kOne ? FLAG_REG_DATA_LOAD_PONG_DONE : FLAG_REG_DATA_LOAD_PING_DONE);
  }

  // An image load of `length` bytes of a picture from the address into the ping half.
  void ImageLoad(ImageMode mode) {
    Add(std::make_unique<ImageLoadInst>(ImageLoadFields{.m_des_ram_addr_reg = kZero,
                                                        .m_data_len_reg = kLength,
                                                        .m_src_ddr_addr_y_low_reg = kAddress,
                                                        .m_src_ddr_addr_y_high_reg = kZero,
                                                        .m_mode = mode,
                                                        .m_report_flag = true}));
    Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }

  // The vector unit passes two words of the first column of a half on, to memory at kOutAddress
  // or into the FIFO.
  void Pass(GprId half, OutMode mode) {
    Add(std::make_unique<DataStoreInst>(DataStoreFields{.des_addr = kOut,
                                                        .data_len = kOne,
                                                        .data_h = kOne,
                                                        .data_w = kCount,
                                                        .batch_num = kOne,
                                                        .output_mode = mode,
                                                        .quant_mode = OUT_NO_QUANT,
                                                        .data_mode = VECTOR_512_MODE}));
    Add(std::make_unique<VNOPInst>(
        OneVectorFields{.m_data_len_reg = kCount, .m_src_ram_addr_reg = half}));
    Wait(FLAG_REG_DOUT_DONE);
  }

  // Runs the program on a machine that holds the map and is told the layer and the width of its
  // data, where they are given.
  std::unique_ptr<Machine> Run(std::optional<OpType> layer,
                               std::optional<DataBitMode> bits = std::nullopt) const {
    auto machine = std::make_unique<Machine>(TableRowsAt{});
    for (uint32_t k = 0; k < kMapWords; ++k) {
      const uint32_t at = kMapAddress + k * kWordBytes;
      machine->Put(at, {.value = Value::Exact(at)});
    }
    if (layer) machine->op_type_at = [type = *layer](size_t) { return type; };
    if (bits) machine->bit_mode_at = [bits = *bits](size_t) { return bits; };
    machine->Run(m_walk);
    return machine;
  }

 private:
};

// The words that the program passed on to memory are those from `first` on.
void ExpectWordsFrom(const Machine& machine, uint32_t first) {
  for (uint32_t k = 0; k < kWords; ++k) {
    const Cell* cell = machine.At(kOutAddress + k * kWordBytes);
    ASSERT_NE(cell, nullptr) << k;
    EXPECT_TRUE(cell->value.IsExact() && cell->value.lo == first + k * kWordBytes)
        << k << ": " << cell->value.lo;
  }
}

// The block loader, the concat and the element-wise layer count the offset from 1, with the
// address at a unit's start; the LRN keeps in it its address's byte in the unit, modulo 16.
TEST(MachineLoads, ALoadBeginsWhereItsLayerReadsItsOffset) {
  const struct {
    const char* name;
    std::optional<OpType> layer;  // none: the machine is not told
    uint32_t address, offset, length;
    uint32_t first_word;  // the address of the first word loaded, or 0
    const char* fault = "";
  } rows[] = {
      {"no offset", std::nullopt, 0x400, 0, 8, 0x400},
      {"1 skips none", OpType::kEltwise, 0x400, 1, 8, 0x400},
      {"9 skips 8, which the length counts", OpType::kConcat, 0x400, 9, 16, 0x408},
      {"an address inside a unit, without an offset", OpType::kEltwise, 0x404, 0, 8, 0x404},
      {"an address inside a unit, with one", OpType::kEltwise, 0x404, 5, 8, 0,
       "a load at an offset from inside a unit"},
      {"the LRN, on a unit", OpType::kLRN, 0x400, 0, 8, 0x400},
      {"the LRN, inside a unit", OpType::kLRN, 0x40C, 12, 8, 0x40C},
      {"the LRN, an offset past 16", OpType::kLRN, 0x408, 24, 8, 0x408},
      {"the LRN, 1 on a unit", OpType::kLRN, 0x400, 1, 8, 0, "names another byte"},
      {"the LRN, 0 inside a unit", OpType::kLRN, 0x40C, 0, 8, 0, "names another byte"},
      {"the LRN, one past its byte", OpType::kLRN, 0x40C, 13, 8, 0, "names another byte"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoadProgram program(row.address, row.offset, row.length);
    program.Load(IN_INTER_TEMP_MODE, kZero);
    program.Pass(kZero, OUT_INTER_TEMP_MODE);
    const std::unique_ptr<Machine> machine = program.Run(row.layer);
    if (*row.fault) {
      EXPECT_NE(machine->fault.find(row.fault), std::string::npos) << machine->fault;
      continue;
    }
    ASSERT_EQ(machine->fault, "");
    ExpectWordsFrom(*machine, row.first_word);
  }
}

// In the modes that take the output unit's results the machine uses no register of an address in
// memory: a load from the FIFO takes what the store into it passed from the first word, whatever
// its offset register holds.
TEST(MachineLoads, ALoadFromTheFifoTakesNoOffset) {
  for (const uint32_t offset : {0u, 5u}) {
    SCOPED_TRACE(offset);
    LoadProgram program(kMapAddress, offset, kWords * kWordBytes);
    program.Load(IN_INTER_TEMP_MODE, kZero, kZero);
    program.Pass(kZero, OUT_M2M_FIFO_MODE);
    program.Load(IN_M2M_FIFO_MODE, kOne);
    program.Pass(kOne, OUT_INTER_TEMP_MODE);
    const std::unique_ptr<Machine> machine = program.Run(OpType::kEltwise);
    ASSERT_EQ(machine->fault, "");
    ExpectWordsFrom(*machine, kMapAddress);
  }
}

// An image load names no width of its picture's elements, which the layer's data gives. Pictures
// come in bytes alone, a pixel of ARGB in four of them: one of wider elements is refused.
TEST(MachineLoads, AnImageLoadTakesPicturesOfBytesAlone) {
  constexpr uint32_t kArgbBytes = 4;
  const struct {
    std::optional<DataBitMode> bits;  // none: the machine is not told
    const char* fault = "";
  } rows[] = {
      {std::nullopt},
      {DataBitMode::k8Bit},
      {DataBitMode::k16Bit, "a picture whose elements are not bytes"},
      {DataBitMode::k32Bit, "a picture whose elements are not bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bits ? static_cast<int>(*row.bits) : -1);
    LoadProgram program(kMapAddress, 0, kLineUnits * kUnitBytes);
    program.ImageLoad(ARGB_B_LOW);
    program.Pass(kZero, OUT_INTER_TEMP_MODE);
    const std::unique_ptr<Machine> machine = program.Run(OpType::kPreprocess, row.bits);
    if (*row.fault) {
      EXPECT_NE(machine->fault.find(row.fault), std::string::npos) << machine->fault;
      continue;
    }
    ASSERT_EQ(machine->fault, "");
    for (uint32_t k = 0; k < kWords; ++k) {
      const Cell* cell = machine->At(kOutAddress + k * kWordBytes);
      ASSERT_NE(cell, nullptr) << k;
      const Origin* made = machine->MadeBy(machine->Trace(cell->value).reached);
      ASSERT_NE(made, nullptr) << k;
      std::vector<uint64_t> pixel;
      for (uint32_t b = 0; b < kArgbBytes; ++b) pixel.push_back(kMapAddress + k * kArgbBytes + b);
      EXPECT_EQ(made->what, kPictureLane) << k;
      EXPECT_EQ(made->cells, pixel) << k;
    }
  }
}

}  // namespace
}  // namespace tarlen
