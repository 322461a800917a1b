// Runs the control flow and the address arithmetic of a generated program: its scalar, jump and GPR
// RAM instructions. It computes no vector results. What only the accelerator or its runtime knows
// is carried along as unknown, unless the test supplies it.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "isa/instructions.h"

namespace tarlen {

// The content of a register or of a GPR RAM word; empty when unknown.
using Word = std::optional<uint32_t>;

// The walker's own numbers of the accelerator, kept apart from the compiler's so that a fault in
// one shows against the other.
struct WalkedAccelerator {
  static constexpr uint32_t kGprRamWords = 512;
  static constexpr uint32_t kWordsPerLine = 4;     // of the GPR RAM
  static constexpr uint32_t kStoreUnitBytes = 16;  // the unit of a store's length
  static constexpr uint32_t kEngines = 4;          // computing engines; 16-bit work takes one
  static constexpr uint32_t kOutputBytes = 4;      // of an engine's output element
  static constexpr int64_t kFixedOne = 1 << 12;    // 1.0 in an M20_N12 product
};

struct Registers {
  std::array<Word, kGprCount> words;

  Word& operator[](GprId gpr) { return words.at(static_cast<uint32_t>(gpr)); }
  const Word& operator[](GprId gpr) const { return words.at(static_cast<uint32_t>(gpr)); }
  // The content of a register that the walk knows; an unknown one throws, which fails the test.
  uint32_t Value(GprId gpr) const;
};

// An instruction that the walker passes on to the accelerator's units, as it was issued.
struct Step {
  const InstructionBase* inst;
  size_t position;
  Registers gprs;
};

// A read or write of the temporary buffer: `planes` runs of `bytes`, each `plane_bytes` after the
// one before. A store of several batch items covers more; the walker knows only the first.
struct Transfer {
  size_t position;
  bool is_store;
  uint32_t address;
  uint32_t bytes;
  uint32_t planes = 1;
  uint32_t plane_bytes = 0;

  // Just past the last byte.
  uint64_t End() const { return address + uint64_t{planes - 1} * plane_bytes + bytes; }
};

// A transfer between the accelerator and an area that the runtime hands to the task (a picture, a
// report area, a block of run-time information), at its whole address: the low word, the high word
// and the carries that the program made into it.
struct HostTransfer {
  size_t position;
  bool is_store;
  uint64_t address;
  uint32_t bytes;

  uint64_t End() const { return address + bytes; }
};

// A program of the stream, a layer's or the control code's between the layers, by its first
// position, with the registers that are handed to it: what the control code and the layers before
// it leave there for it. Every other register holds what another program left.
struct ProgramStart {
  size_t position;
  std::bitset<kGprCount> handed;
};

// The registers that the whole program shares: the loop count and the batch number, which the
// control code sets and the layers read (and a recurrent or ROI layer sets the batch number for the
// layers behind it), and the picture count, which the runtime sets and the detection layers, like a
// permute of data of variable length, turn into the running offset that each hands to the next.
inline const std::bitset<kGprCount> kSharedGprs = [] {
  std::bitset<kGprCount> shared;
  for (const GprId gpr : {REG_FLX_LOOP_COUNT, REG_FLX_BATCH_NUM, REG_FLX_PIC_CNT})
    shared.set(static_cast<uint32_t>(gpr));
  return shared;
}();

// Timing is not defined, so programs that poll are walked once with each extreme.
enum class Polling { kEngineDoneFirst, kLoaderReadyFirst };

// Nor is the rounding of a fixed-point product that falls between two words. A walk that takes
// neither leaves such a product unknown, so that an address or a branch made of one faults; one
// that takes a side knows it, and follows a program that branches on a value made of the data
// (a normalisation on its variance) down the road that the side gives.
enum class Rounding { kNone, kDown, kUp };

struct WalkOptions {
  std::map<GprId, uint32_t> gprs;        // at the start
  std::map<uint32_t, uint32_t> gpr_ram;  // likewise
  // The word that a GPR_LOAD brings from `address` into GPR RAM word `ram_word`.
  std::function<Word(const Step& load, Word address, uint32_t ram_word)> load_word;
  // The distance between output planes in the output unit's row that a TABLE_LOAD brings from
  // `row_address`. A store of the engines writes a plane for each engine in use, that far apart.
  std::function<Word(Word row_address)> output_plane_bytes;
  // What a reduction, NMS or filter instruction leaves in its result register.
  std::function<Word(const Step&)> unit_result;
  // Told of each instruction that goes to the units, as it is issued, with the GPR RAM of then.
  std::function<void(const Step&, std::span<const Word> gpr_ram)> on_step;
  std::function<bool(const Transfer&)> is_planned;
  // Where set, every load that takes a whole address (a picture's, in the address mode; a GPR load
  // of no base) and every upload, at the result address plus its offset, is a HostTransfer, and
  // one that this denies faults.
  std::function<bool(const HostTransfer&)> is_host_area;
  // The programs that the stream holds, in the order of their positions. When the walk enters one
  // from another, a register that it is not handed holds another's value, and a read of it before
  // the program writes it faults; a save into the GPR RAM and its restore keep such a value as it
  // was without reading it. Where none are given, the stream is one program, handed the shared
  // registers and those that `gprs` gives.
  std::vector<ProgramStart> programs;
  Polling polling = Polling::kEngineDoneFirst;
  Rounding rounding = Rounding::kNone;
  bool record = true;  // off for programs whose steps would fill the memory
  uint64_t instruction_limit = 5'000'000;
};

struct Walk {
  // Why the walk stopped before the end of the program; empty when it got there.
  std::string fault;
  size_t fault_position = 0;
  uint64_t instruction_count = 0;  // executed, those of a loop as often as it runs

  std::vector<Step> steps;
  std::vector<Transfer> transfers;
  std::vector<HostTransfer> host_transfers;  // where the options ask for them
  Registers gprs;                            // at the end
  std::bitset<kGprCount> named_gprs;         // that an executed instruction read or wrote
  std::array<Word, WalkedAccelerator::kGprRamWords> gpr_ram;
  FlagBits flags;

  // The steps of one instruction class.
  template <typename T>
  std::vector<Step> StepsOf() const {
    std::vector<Step> found;
    for (const Step& step : steps) {
      if (step.inst->As<T>()) found.push_back(step);
    }
    return found;
  }
};

// Faults when the program does not end, reads a register that another program left, jumps out of
// itself, awaits a load that it never issued, leaves the GPR RAM or its planned memory, loads from
// the temporary buffer or the parameters with a high word in its address, branches or addresses by
// an unknown value, or names one register for both results of a scalar instruction.
Walk WalkProgram(std::span<InstructionBase* const> program, const WalkOptions& options = {});

// A node that takes its registers at once from a fresh manager gets the lowest flexible ones, in
// ascending order, and gives each a role: over the roads of its tests, the flexible registers that
// its programs name are the first ones, none left out, and no more than `taken`. Null where they
// are. A register taken more or fewer renumbers every one after it, which this tells.
const char* TakenRegistersFault(const std::bitset<kGprCount>& named, uint32_t taken);

// The loop count at each layer's beginning, in the order of the walk.
std::vector<uint32_t> LoopCountsAtLayerBegins(const Walk& walk);

}  // namespace tarlen
