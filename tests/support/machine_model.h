// A model of the accelerator's vector data path, driven by the steps of a walk: the temporary
// buffer holds values, the input buffer its halves, columns and entries, the output unit its row
// pitch and rest bytes, and the vector unit computes what the machine's description says of each
// instruction. Values are intervals, wide enough for every rounding that the description leaves to
// the machine. What it leaves open altogether (the engines, the lookup tables, the non-linear
// modes) is carried as an unknown, so that its placement can still be followed, and an unknown that
// the non-linear units make keeps the values it was made of. A linear step on an unknown makes an
// unknown of its own, with the factor and the addend it applied, so that what follows an open step
// can be compared too; an unknown never compares as right.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "instblocknode/framework/inst_block_node.h"
#include "opgraph/blob.h"
#include "opgraph/modes.h"
#include "opgraph/op_type.h"
#include "support/program_walker.h"
#include "support/wait_discipline.h"

namespace tarlen {

// Every real in [lo, hi], or, where `unknown` is not 0, what Machine::Unknown names.
struct Value {
  double lo = 0, hi = 0;
  uint32_t unknown = 0;

  static Value Exact(double value) { return {value, value}; }
  bool IsKnown() const { return unknown == 0; }
  bool IsExact() const { return IsKnown() && lo == hi; }
};

// How an element lies in the temporary buffer.
enum class Format { kLinear32, kLog8, kLog16 };

// What an unknown stands for: the step that made it, from which values (its first operand first),
// with which numbers of its instruction (a factor or an addend word, a delta), whether it
// rectifies, and its rank among the steps that the description leaves open. An engine's or a
// non-linear unit's result is unknown, but where it came from can still be held against what the
// layer must compute. A linear step on an unknown makes an unknown of its own, which keeps the
// factor and the addend it applied, so that a wrong scale after an open step is seen too.
struct Origin {
  std::string what;
  std::vector<Value> operands;
  std::vector<int64_t> numbers;
  bool relu = false;
  uint64_t step = 0;
  Value factor = Value::Exact(1), addend = Value::Exact(0);  // of a linear step
  // Of an engine's result made of cells of the input buffer: the address in memory that the load
  // of each cell that it read brought it from, in the order read. Of an element of a picture: the
  // addresses of the picture's bytes that it is made of.
  std::vector<uint64_t> cells;
  // Which of the places that nothing filled (Machine::Unfilled) it is made of, however deep.
  uint8_t unfilled = 0;
  // Whether it is, or is made of, the sums of an inner product that the engines stored row by row.
  bool partial_sums = false;
  // Of data that belongs to one picture of a batch and was made by a layer that serves the whole
  // batch (see Machine::runs_per_picture): that picture, counted from 1, and 0 for none. A step
  // keeps the picture of its operands where they agree.
  uint16_t picture = 0;
};
// What a run of a picture loads where memory holds another picture's data: its numbers are the
// run's picture, the data's and the address, the pictures counted from 0.
inline constexpr const char* kOtherPicturesData = "another picture's data";
// A row of the engines' results in the batch arrangement, with its batch item.
inline constexpr const char* kBatchItemsResults = "a batch item's row of the engines' results";

// What the unknowns that the machine's non-linear forms and units make are called in their
// origins.
inline constexpr const char* kIntoNonLinearWord = "a word put into the non-linear form";
inline constexpr const char* kOutOfNonLinearWord = "a word of the non-linear form converted";
inline constexpr const char* kCodeReadWithOtherDelta = "a code read with another delta";
inline constexpr const char* kNonLinearMultiplyAdd = "a multiply-add in a non-linear mode";
inline constexpr const char* kNonLinearSubtraction = "a non-linear subtraction";
// VS_EMAD by a scalar register whose word the walk does not know, a reduction's inexact result.
inline constexpr const char* kMultiplyAddByOpenScalar = "a multiply-add by a scalar left open";
// A byte that a load converts from 8-bit linear to a 32-bit word, a picture's. Its cell is the
// byte's address.
inline constexpr const char* kLinearByteConverted = "an 8-bit linear byte converted";
// What an image load puts into an entry of one of the first three columns of a half: a channel of
// one pixel of the picture, which channel being the image unit's own. Its numbers are the column
// (the lane that a multiply-add's mask selects) and the load's image mode; its cells the addresses
// of the pixel's bytes: those of the first plane, then for YUV the pair of chroma bytes.
inline constexpr const char* kPictureLane = "a lane of a picture that the image unit placed";
inline constexpr uint32_t kPictureLanes = 3;
// What VV_AND, VV_OR, VV_XOR and V_NOT make of words that are not both flags (0 or 1): the bits
// of the words' codes are the machine's own, so the result is an unknown made of its operands.
inline constexpr const char* kBitwiseAnd = "a bitwise AND of what is not a flag";
inline constexpr const char* kBitwiseOr = "a bitwise OR of what is not a flag";
inline constexpr const char* kBitwiseXor = "a bitwise XOR of what is not a flag";
inline constexpr const char* kBitwiseNot = "a bitwise NOT of what is not a flag";
// V_LUT, with its upper and lower bound words and its range.
inline constexpr const char* kLookupTable = "a lookup table";
// V_RELU on an unknown, with its slope.
inline constexpr const char* kRectifier = "a rectifier";
// A step that the machine computes on an unknown: its factor times the operand plus its addend.
inline constexpr const char* kLinearStep = "a linear step";
// What the output unit makes of a result on its way out when the store's AF type activates: its
// numbers are that type and the activation fields of the output-unit row in force, the slope of the
// negative part, the upper and the lower bound (words with 12 fraction bits) and the range, in the
// order of OutputUnitActivation.
inline constexpr const char* kOutputUnitActivation = "the output unit's activation";
struct OutputUnitActivation {
  AfType af_type;
  int64_t prelu_c, up_bound, lower_bound, range;
  std::vector<int64_t> Numbers() const {
    return {static_cast<int64_t>(af_type), prelu_c, up_bound, lower_bound, range};
  }
};

// A pooling of a region of interest by the engines, which the machine's description leaves open:
// its result is an unknown made of the cells it read, with the numbers of its instruction (the
// kernel's width and height, the rounds, the first lane and the lanes, the transpose flag and the
// pooling kind). The store whose results the engines are making when it runs takes it; at the
// store's end its elements become an unknown made of every such step that fed it.
inline constexpr const char* kRoiPooling = "a pooling of a region of interest";
inline constexpr const char* kEngineResults = "the engines' results that a store takes";

// A convolution by the engines, which the machine's description leaves open beyond its registers.
// The nodes' own descriptions give it its meaning (see Visit(ConvCalcInst)): each output element
// takes the products of the window's cells in the half that the calculation reads with the kernel's
// bytes that the engine read last. Its result is an unknown that names the step, the output unit's
// row and the engines; which cells and which kernel bytes each element took, the model keeps apart
// (ConvProducts), where the test follows the element.
inline constexpr const char* kConvolution = "a convolution by the engines";

// What the products of one output element of a convolution were made of: a term for each product,
// of the address in memory that the load of its cell brought it from and the kernel byte's place
// (the address of the load of its group in the parameter RAM, 64 bytes a row, and the byte in
// the row), summed as ConvTerm mixes them; how many; and the engine step, counted from 1.
struct ConvProducts {
  uint64_t sum = 0;
  uint32_t terms = 0;
  uint64_t step = 0;
};
// Mixes a cell's address and a kernel byte's place into a term that a sum keeps apart from others.
inline uint64_t ConvTerm(uint64_t cell, uint64_t kernel_byte) {
  uint64_t x = cell * 0x9E3779B97F4A7C15ULL ^ (kernel_byte + 0x632BE59BD9B4E019ULL);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// An engine's step as the model followed it: its number among the engine steps, counted from 1,
// the store that takes its results, the output unit's table row in force (its address), and the
// cells that it read, each by the address in memory that its load brought it from, in the order
// read.
struct EngineStep {
  uint64_t number = 0;
  uint64_t store = 0;
  uint64_t store_address = 0;
  uint32_t dout_row = 0;
  uint32_t kernel_w = 0, kernel_h = 0, rounds = 0;
  uint32_t first_lane = 0, lanes = 0;
  bool transpose = false;
  std::vector<uint64_t> cells;
  Value result;
};

// A pooling by the engines over the rows of a block (a maximum, an average or a depthwise
// convolution, what each computes being the machine's own) makes each element of its store an
// unknown of its own. Its cells are those of the element's window, each by the address in memory
// that its load brought it from, in the order read, and its operands the codes that the lanes held
// there, in the same order; its numbers are the pooling kind, the calculation type, the engine
// step (counted from 1, see EngineStep) and the address of the output unit's row in force.
inline constexpr const char* kPooledWindow = "a pooled window";

// What the offset register of a load from memory says. The machine's description says only that it
// offsets the address in memory; the layers that set it give it two meanings, and the model reads
// each load's offset as the layer that issues it does (OffsetMeaningOf). In the modes that load the
// output unit's results the machine uses none of the registers of an address in memory.
enum class OffsetMeaning : uint8_t {
  // The valid byte of the first line at which the load begins, counted from 1, and 0 for the first:
  // the layers that resume a load inside a line (the vector layers' block loads, the activations'
  // parameter loads, the element-wise layer, the concat, the inner product's item loads) set it so,
  // with the address at the start of a 16-byte unit, and the block loader's worked lengths hold
  // only so. An address inside a unit takes no offset but 0.
  kFromOne,
  // The byte of the load's address in its 16-byte unit, modulo 16: the LRN's slices of width move
  // the address to the slice's own byte and keep that byte's place in the offset. The load begins
  // at its address, and an offset that names another byte is no place the model can give it.
  kByteOfTheAddress,
};
OffsetMeaning OffsetMeaningOf(OpType type);

// The valid bytes of its first line that a load's offset skips where it counts from 1.
inline uint32_t BytesSkippedByOffset(uint32_t offset) { return offset > 0 ? offset - 1 : 0; }

// Whether a store puts its results into the machine's non-linear form, or takes them out of it.
enum class NonLinearWord : uint8_t { kNone, kInto, kOutOf };

struct Cell {
  Value value;  // what the stored word stands for
  Format format = Format::kLinear32;
  int32_t delta = 0;  // of a logarithmic code
  uint32_t writes = 0;
  uint64_t store = 0;  // the number of the store that wrote it last, counted from 1
};

uint32_t BytesOf(Format format);

// The codes of one delta (7 fraction bits) and word length: what each stands for, and the codes
// on either side of a real.
struct LogCodes {
  Format format;
  int32_t delta;

  double Magnitude(int32_t index) const;
  int32_t MaxIndex() const;
  // The largest value of a code that is at most `x`, and the smallest that is at least `x`; beyond
  // the largest code, that code.
  double Down(double x) const;
  double Up(double x) const;
  // The value of the code nearest to `x`, as calibration rounds.
  double Nearest(double x) const;
};

// Where the table rows that a program loads lie.
struct TableRowsAt {
  std::function<const IBDParaTableItem*(uint32_t address)> ibd;
  std::function<const DoutMivoParaTableItem*(uint32_t address)> dout;
  // A word of the parameter area, by its address.
  std::function<std::optional<uint32_t>(uint32_t address)> param_word;
  // The addresses of all the rows, of either unit.
  std::vector<uint32_t> addresses;
};

// Gives the block's table rows and parameter words addresses of their own, writes them into the
// moves that load them, and tells where each lies. Call it after the block has generated.
TableRowsAt LayOutRows(InstBlockNode& block);
// The same for blocks whose programs run together, each with rows and parameters of its own.
TableRowsAt LayOutRows(std::span<InstBlockNode* const> blocks);

// A feature map in the temporary buffer: planes of rows of elements, as the memory plan lays them.
struct MapInMemory {
  uint64_t address;
  uint32_t channels, height, width;
  Format format;
  int32_t delta;
  uint32_t row_pitch, plane_pitch;  // bytes

  // Rows padded to `align` bytes, planes of whole rows.
  static MapInMemory Rows(uint64_t address, const Blob& shape, Format format, int32_t delta,
                          uint32_t align);
  static MapInMemory Rows(uint64_t address, uint32_t channels, uint32_t height, uint32_t width,
                          Format format, int32_t delta, uint32_t align);
  // One row of `count` elements.
  static MapInMemory Vector(uint64_t address, uint32_t count, Format format, int32_t delta,
                            uint32_t align);
  uint32_t Count() const { return channels * height * width; }
  uint64_t AddressOf(uint32_t index) const;
};

class Machine;

// Puts `values`, in channel, row, column order, into the map, whose padding a load may not take.
// Each must be a value of a code.
void PutMap(Machine& machine, const MapInMemory& map, std::span<const double> values);

// Expects every element of the map to have been stored once, in the map's format, and to be
// the code nearest to `expected` within the rounding of the machine, or nearest to a value at most
// `slack` from it. Gives the largest number of codes that the rounding of an element spans.
uint32_t ExpectMap(const Machine& machine, const MapInMemory& map, std::span<const double> expected,
                   double slack = 0);

class Machine {
 public:
  explicit Machine(TableRowsAt rows);

  // The temporary buffer.
  void Put(uint64_t address, const Cell& cell) { m_memory[address] = cell; }
  // The bytes from `first` up to `end` hold a map, with its padding between the elements.
  void PutExtent(uint64_t first, uint64_t end) {
    m_extents[first] = std::max(m_extents[first], end);
  }
  const Cell* At(uint64_t address) const;

  // Replays the steps of a walk. Stops at the first fault, which `fault` then holds.
  void Run(const Walk& walk);
  // Or runs beside the walk that these options drive, and gives it the results of the reductions
  // that it knows, the options' own otherwise; call Finish when the walk has ended.
  void Attach(WalkOptions& options);
  void Finish();
  std::string fault;

  // The elements that stores have written, wherever they lie.
  size_t StoredCells() const;
  // The rows of the input buffer's and the output unit's tables that the blocks lay down and no
  // load reads.
  std::vector<IBDParaTableItem> IbdRowsNotLoaded() const;
  std::vector<DoutMivoParaTableItem> DoutRowsNotLoaded() const;

  // What the engines store in their batch arrangement, where a test gives it: the value of an
  // element by the rank of its store among those stores, its row (its batch item) and its place in
  // the row. Elsewhere the engines' results are unknowns.
  std::function<std::optional<double>(uint32_t store, uint32_t row, uint32_t element)>
      engine_values;

  // Where set, the model follows the products of the convolutions' output elements: this tells
  // which bytes of the kernels, by their address in memory, hold weights (a byte of the layout's
  // fill multiplies to nothing, so it makes no term). `followed_columns` names the output elements
  // to follow by their column in the store's rows, all where unset: an element's products cost a
  // step for each of its terms.
  std::function<bool(uint64_t kernel_byte)> conv_weights;
  std::function<bool(uint32_t column)> followed_columns;
  // Of each output element that a convolution wrote and the model followed, by its address.
  const std::unordered_map<uint64_t, ConvProducts>& ConvProductsOf() const {
    return m_conv_products;
  }

  // Where each vector store into memory begins, with the output unit's offset between channels
  // then: the bytes from there that the store's channel of results may take.
  struct StorePlace {
    uint64_t address;
    uint32_t channel_bytes;
  };
  const std::vector<StorePlace>& StorePlaces() const { return m_store_places; }

  // What an unknown value depends on, down to the first that nothing made.
  std::string Unknown(const Value& value) const;
  using Origin = tarlen::Origin;
  // What a step on two operands makes where both are open results of other steps.
  static constexpr const char* kTwoOpenResults = "a step on two open results";
  // The step that made `value` of other values, or null where `value` is known or made of nothing.
  const Origin* OriginOf(const Value& value) const;
  // The step that made the unknown `value`, of other values or of nothing; null where it is known.
  const Origin* MadeBy(const Value& value) const {
    return value.IsKnown() ? nullptr : &m_unknowns.at(value.unknown);
  }
  // An unknown followed back through the linear steps that came after the step that made it:
  // `value` is `factor` times what that step made plus `addend`. `origin` is that step, or null
  // where the walk ends in a known value or an unknown made of nothing (`reached`).
  struct Traced {
    const Origin* origin = nullptr;
    Value reached;
    Value factor = Value::Exact(1), addend = Value::Exact(0);
    bool rectified = false;  // whether one of the linear steps rectifies its result
  };
  Traced Trace(const Value& value) const;
  // A configuration register, as the table loads and the settings before left it; 0 where nothing
  // has set it.
  uint32_t Config(RegNumList reg) const {
    const auto found = m_config.find(reg);
    return found == m_config.end() ? 0 : found->second;
  }
  // What the last reduction into a register made of its column, known or not.
  const Value& LastReduced() const { return m_last_reduced; }
  // Of the last element that a step of the vector unit left open, or null.
  const Origin* LastOrigin() const {
    return m_last_opened ? &m_unknowns.at(m_last_opened) : nullptr;
  }

  // Where set, a result made of memory that nothing stored or of the buffer where nothing was
  // loaded is a fault: every operand of a layer's walk comes from its producer or from the walk.
  bool strict = false;
  // Where set, tells whether the store at a position of the program, writing the element at an
  // address of the temporary buffer, writes a lane that holds no picture. In batch mode a recurrent
  // layer runs 16 lanes, however few pictures its batch holds, and so do the layers that read what
  // it made: they compute every lane from what memory holds there, and the reports skip the lanes
  // beyond those that the runtime counts in use. So such an element may be made of memory that
  // nothing stored, and it stays made of it: it is a fault where a store uploads it to the host.
  std::function<bool(size_t position, uint64_t address)> lane_without_picture;
  // Where set, a store into an element that the same run of its layer (from a pulse of the layer's
  // begin flag on) has written before is a fault, unless the run has loaded the element back since
  // and the store writes a result of the vector unit made of it (see Written).
  bool once_per_layer_run = false;
  // Where set, whether the layer whose code stands at a position of the program runs once for each
  // picture of the batch, the loop count naming the picture in the batch. What such a run writes is
  // that picture's, and a result that it makes of another picture's data is a fault: the run hands
  // that picture's data over as its own. (It may load such data where it stores nothing made of
  // it, as a report loads the padding behind a row. Every load takes the run's picture so, into
  // lanes and bytes as into words; a transfer out of the buffer copies what it moves as it lies,
  // a copy of the padding with the rest, and a result made of the copy is the fault.) A layer that
  // runs once for the whole batch makes no picture's data, but for the engines' rows in the batch
  // arrangement, each of which is its batch item's, and what the vector unit makes of such rows
  // alone.
  std::function<bool(size_t position)> runs_per_picture;
  // Where set, of a layer that runs once for the whole batch, the picture (counted from 1) whose
  // data the layer's output holds at an address, where the loop of its readers counts what the
  // rows of the layer's engines do not: an inner product serves the items of its batch in passes,
  // and the rows of a pass after the first count from the pass's first item. Where it gives
  // none, what the write makes is that of its result or the engines' row.
  std::function<std::optional<uint16_t>(size_t position, uint64_t address)> picture_at;
  // Where set, the op type of the layer whose code stands at a position of the program, which says
  // what the offset registers of its loads mean; where unset, every offset counts from 1.
  std::function<OpType(size_t position)> op_type_at;
  // Where set, the width of the data of the layer whose code stands at a position of the program.
  // An image load names no width of its picture's elements, and the layer's data gives it; where
  // unset, they are bytes. The model takes pictures of bytes alone (see Visit(ImageLoadInst)).
  std::function<DataBitMode(size_t position)> bit_mode_at;

  // ---- The steps ----

  void Visit(const TableLoadInst& inst);
  void Visit(const ConfigSetInst& inst);
  void Visit(const DataLoadInst& inst);
  void Visit(const DataStoreInst& inst);
  void Visit(const DataTransInst& inst);
  void Visit(const VNOPInst& inst);
  void Visit(const VSEmadInst& inst);
  void Visit(const VReluInst& inst);
  void Visit(const VVEAddInst& inst);
  void Visit(const VVESubInst& inst);
  void Visit(const VVEMulInst& inst);
  void Visit(const VVGTMInst& inst);
  void Visit(const VVLTMInst& inst);
  void Visit(const VVGTInst& inst);
  void Visit(const VVEQInst& inst);
  void Visit(const VVAndInst& inst);
  void Visit(const VVORInst& inst);
  void Visit(const VVXORInst& inst);
  void Visit(const VNOTInst& inst);
  void Visit(const VSumInst& inst);
  void Visit(const VMaxInst& inst);
  void Visit(const VMinInst& inst);
  void Visit(const VVMulInst& inst);
  void Visit(const GPRStoreInst& inst);
  // A load of the GPR RAM from the temporary buffer takes back what a store of it spilled there.
  void Visit(const GPRLoadInst& inst);
  // Which engines are on, for the planes of the engines' stores, and the rows of each.
  void Visit(const MatrixSetInst& inst);
  void Visit(const FlagSetInst& inst);
  // What the bit mode changes is left to the machine, so a step in the other mode is another step.
  void Visit(const VEXPInst& inst) {
    Opaque(inst.m_data_len_reg, inst.m_src_ram_addr_reg, inst.m_mask,
           inst.m_bit_mode ? "an exponent in bit mode 1" : "an exponent", inst.m_relu_flag);
  }
  void Visit(const VLOGInst& inst) {
    Opaque(inst.m_data_len_reg, inst.m_src_ram_addr_reg, inst.m_mask, "a logarithm",
           inst.m_relu_flag);
  }
  void Visit(const VSQRTInst& inst) {
    Opaque(inst.m_data_len_reg, inst.m_src_ram_addr_reg, inst.m_mask,
           inst.m_bit_mode ? "a square root in bit mode 1" : "a square root", inst.m_relu_flag);
  }
  void Visit(const VDIVInst& inst) {
    Opaque(inst.m_data_len_reg, inst.m_src_ram_addr_reg, inst.m_mask, "a division",
           inst.m_relu_flag);
  }
  // A pooling over the rows of a block, for the channels in its lanes: see kPooledWindow. It is an
  // engine step as a pooling of a region of interest is.
  void Visit(const PoolCalcInst& inst);
  // The engines take their steps in order and raise their done flag when a step ends. A wait on the
  // flag waits for the last step only where the flag was known to be down when that step began:
  // cleared, or seen by a wait that clears it. What a program before this one left in the flag is
  // not known. A store of the engines' results ends once the steps that make them have ended.
  void Visit(const ROIPoolCalcInst& inst);
  const std::vector<EngineStep>& EngineSteps() const { return m_engine_steps; }
  // The parameter RAM: a load puts the rows of a group of kernels into a half, from the row of its
  // destination on (two units a row, bit 0 the half), and raises the half's flag where it reports;
  // a convolution's read gives the engines kernel rows, which they may take only once a wait has
  // seen their load, and a load into a half whose rows the engines may still be taking (no wait on
  // FLAG_REG_KERNEL_RELOAD_DONE since a convolution took them) overwrites them.
  void Visit(const ParaLoadInst& inst);
  void Visit(const ParaReadInst& inst);
  void Visit(const ConvCalcInst& inst);

  // A lookup keeps the bounds that its registers give it and its range: what the table makes of
  // them is the machine's own, but a layer's lookups can be told apart by them.
  void Visit(const VLUTInst& inst) {
    Opaque(inst.m_data_len, inst.m_src_ram_addr, inst.m_mask, kLookupTable, inst.m_relu_flag,
           {static_cast<int32_t>(Reg(inst.m_upper_bound_reg)),
            static_cast<int32_t>(Reg(inst.m_lower_bound_reg)), inst.m_range});
  }
  // By the machine's wait discipline: a unit's table row, and the places that a load fills, may
  // be used only once their ends are awaited; a half that the output unit drains (the source of an
  // instruction whose results a store takes, not of a reduction into a register) may be loaded
  // again only once the end of its store is awaited.
  void Visit(const WaitUntilInst& inst);
  void Visit(const ImageLoadInst& inst);
  // The rest moves no data of the vector path.
  template <typename T>
  void Visit(const T& /*inst*/) {}

 private:
  struct Entry {
    bool pong;
    uint32_t column;
    uint32_t word;
  };
  struct Store {
    OutMode mode;
    uint64_t address;
    uint32_t width, height, pitch;
    Format format;
    int32_t delta;
    NonLinearWord non_linear = NonLinearWord::kNone;
    bool upload = false;  // to the host
    size_t position = 0;  // of the store in the program
    uint32_t taken = 0;
  };
  struct FifoLoad {
    Entry first;
    Format format;
    int32_t delta;
    std::map<uint32_t, uint32_t> places;  // by the offset in the stream, the entry it fills
    uint64_t load;                        // its number
  };
  // A store of bytes as the RAM holds them, which the transfers out of the buffer feed.
  struct ByteStore {
    uint64_t address;
    uint32_t bytes;
    uint32_t taken = 0;
    // Into the FIFO, of which the first `passed` bytes go on to the loads from it, at their
    // offsets in the stream.
    bool fifo = false;
    uint32_t passed = 0;
  };
  struct DirectLoad {
    Entry first;
    uint32_t count;
    uint64_t load;  // its number
  };
  // A store of the engines' results, whose planes are written once the calculation that feeds it
  // starts.
  struct EngineStore {
    uint64_t address;
    uint32_t bytes;  // of a plane
    Format format;
    int32_t delta;
    Value result;
    uint64_t store;
    uint32_t plane_bytes = 0;
    uint32_t rows = 0, width = 0;  // of the store's rows
    std::optional<std::vector<int64_t>> activation;
    bool inner_products = false;  // a block's products of the fully connected layer
    uint16_t picture = 0;         // of the run that issued it (PictureOfRun)
  };

  void Take(const Step& step, std::span<const Word> gpr_ram);
  void Reduce(const std::vector<Value>& values, auto combine);
  Value& Buffer(const Entry& entry, uint32_t offset);
  uint32_t Reg(GprId gpr) const;
  // A configuration register where a unit reads it. One that no table row and no CONFIG_SET of the
  // walk has set holds what a program before left there, which is not known: reading it is the
  // fault.
  uint32_t Configured(RegNumList reg) const;
  bool InExtent(uint64_t address) const;
  // The cell at `address`, where a load may read it.
  const Cell* Loaded(uint64_t address);
  // The cell at `address`, which a store writes: `result` where the vector unit made what it
  // writes, `inner_products` where the engines write a block's products for the sums, `spill`
  // where a store of the GPR RAM writes it, which may write again what the GPR RAM took back.
  Cell& Written(uint64_t address, const Value* result = nullptr, bool inner_products = false,
                bool spill = false);
  // The picture, counted from 1, whose data the run at the current step writes or loads, or 0
  // where it runs for the whole batch (see runs_per_picture).
  uint16_t PictureOfRun() const;
  // Whose data a write at `address` makes, counted from 1, and 0 for no picture's: in a run for
  // the whole batch, what `picture_at` gives first; then, where `m_written_picture` is set, that
  // one.
  uint16_t PictureOfWrite(uint64_t address, const Value* result) const;
  // Which picture's data, loaded by which picture's run, `value` is made of.
  std::string OtherPicture(const Value& value) const;
  uint16_t PictureOf(const Value& value) const {
    return value.IsKnown() ? 0 : m_unknowns[value.unknown].picture;
  }
  // What a load of a run of a picture takes from `address`: `value`, or where memory holds another
  // picture's data there, an unknown made of it that no result may be made of.
  Value AsLoadedByRun(uint64_t address, const Value& value);
  // The cell at `address` as a load of the run brings it into the input buffer, whatever the
  // arrangement: its value as AsLoadedByRun gives it.
  Cell LoadedByRun(uint64_t address, const Cell& cell) {
    return {AsLoadedByRun(address, cell.value), cell.format, cell.delta};
  }
  // What the engines make of the input buffer, a pooled window or a convolution's terms, may be
  // made of no other picture's data, as a result of the vector unit may not (see
  // runs_per_picture).
  void ExpectOwnPicture(const Value& made, const char* what) const;
  std::optional<uint16_t> m_written_picture;
  uint16_t m_run_picture = 0;  // of the layer run that the model is in
  uint32_t NewUnknown(Origin origin);
  uint32_t NewUnknown(const char* what) { return NewUnknown(Origin{.what = what}); }
  Value Unknown(const char* what) { return {0, 0, NewUnknown({.what = what})}; }
  // A result that the description leaves to the machine, made of these operands.
  Value Made(const char* what, std::vector<Value> operands, std::vector<int64_t> numbers = {}) {
    return {
        0, 0,
        NewUnknown({.what = what, .operands = std::move(operands), .numbers = std::move(numbers)})};
  }
  // An unknown for each operand, or pair of operands, of a vector step that the description leaves
  // open, rectified where `relu`.
  Value Opened(const char* what, std::vector<Value> operands, bool relu,
               std::vector<int64_t> numbers = {});
  // The linear step `factor` times `x` plus `addend`, of which `x` or the factor is unknown: where
  // the other is known, an unknown that keeps them.
  Value Linear(const Value& x, const Value& factor, const Value& addend, bool relu);
  Value ToLinear(const Cell& cell, Format as, int32_t delta);

  // The entries that a vector instruction reads; `drained` when its results go to the output unit.
  std::vector<Value> Read(GprId length, GprId source, uint32_t column, bool drained = true);
  std::vector<std::pair<Value, Value>> ReadPair(GprId length, GprId source, Mask4 mask,
                                                bool drained = true);
  void Emit(std::vector<Value> results, bool relu);
  void TakeResult(const Value& value);
  void StoreEngineValues(const DataStoreInst& inst);
  // A plane for each engine up to the last that is on, unless `planes` says.
  void WriteEngineStore(std::optional<uint32_t> planes = std::nullopt);
  // The engines' result `value` as the output unit passes it on with the store's AF type.
  Value Activated(const DataStoreInst& inst, const Value& value);
  // The numbers of that activation, or none where the AF type activates nothing.
  std::optional<std::vector<int64_t>> ActivationOf(const DataStoreInst& inst);
  uint64_t UploadBase(bool upload);
  void EndStore();
  void ServeFifoLoads();
  void Opaque(GprId length, GprId source, Mask2 mask, const char* what, bool relu,
              const std::vector<int64_t>& numbers = {});
  // Where `open_pairs`, a pair of two open results makes an unknown that keeps both.
  template <typename T>
  void Pair(const T& inst, auto operation, bool open_pairs = true);

  // The engines' results that a vector layer takes from the FIFO, by the columns they fill.
  struct EngineColumns {
    bool pong;
    uint32_t first_column = 0, columns = 0;
    std::vector<uint64_t> words = {};
    bool whole = true;  // whether its lanes make whole columns, which a vector layer reads
    uint64_t load;
  };
  // Whether `value` is, or through any number of steps is made of, the unknown `unknown`.
  bool MadeOf(const Value& value, uint32_t unknown) const;
  // Whether `value` is, or is made of, the sums of an inner product that the engines stored.
  bool MadeOfPartialSums(const Value& value) const {
    return !value.IsKnown() && m_unknowns[value.unknown].partial_sums;
  }
  // Of what nothing filled, memory that nothing stored, the buffer where nothing was loaded and
  // the columns that a load of the engines' results filled in part, and of what a run of a picture
  // loaded of another picture's data: which `value` is made of, through every step that made it.
  enum Unfilled : uint8_t { kNeverStored = 1, kUnloaded = 2, kPartOfColumn = 4, kOtherPicture = 8 };
  uint8_t UnfilledOf(const Value& value) const;
  uint32_t m_never_stored = 0;
  uint32_t m_part_of_column = 0;

  void StoreIntoBuffer(const DataStoreInst& inst, const Store& store);
  // The rows that a store into the FIFO passes, each its bytes and then its padding up to the
  // pitch, and the lines that a load from it takes, each the row's width of bytes one pitch after
  // the one before: a load takes the rows of its layer run's store, the one before it or, where
  // none has run yet, the next. A stream the model does not follow line by line has no lines.
  struct FifoLines {
    uint32_t row_bytes, pitch;
    uint32_t rows;  // that the store passes, or that the load takes
    // Of a load, the bytes of a position as it takes them: those of its lanes where the engines
    // take the lines, and 1 where the vector unit does.
    uint32_t position_bytes = 1;
  };
  void StoreIntoFifo(std::optional<FifoLines> lines);
  void StoreEnginesIntoFifo(const DataStoreInst& inst);
  void LoadFromFifo(const DataLoadInst& inst);
  static void ExpectFifoLines(const FifoLines& load, const FifoLines& stream);
  uint32_t m_fifo_run = 0;  // the layer run of the FIFO's last transfer
  bool m_fifo_fed = false;  // whether a store into the FIFO has run in that layer run
  std::optional<FifoLines> m_fifo_stream;
  std::vector<FifoLines> m_fifo_waiting;  // loads of the run that no store has fed yet

  void LoadEngineColumns(const DataLoadInst& inst, bool pong);
  void FillEngineColumns();
  std::vector<EngineColumns> m_engine_columns;

  void LoadFromMemory(const DataLoadInst& inst, const Entry& first, uint64_t address, bool base);
  void LoadBytes(const DataLoadInst& inst);
  Cell NarrowedCode(const Cell& word, const LogCodes& codes);
  // The codes into which a load into lanes narrows 32-bit words, where it does.
  static std::optional<Format> LaneNarrowing(const DataLoadInst& inst);
  void LoadLanes(const DataLoadInst& inst);
  // The entry `offset` words past `first` of a load into lanes, whose lines run on into the other
  // half past the last of their own.
  static Entry LinesGoOn(const Entry& first, uint32_t offset);
  // What a load writes is not there to read until a wait has seen the load end.
  static uint64_t EntryPlace(const Entry& first, uint32_t offset);
  void Filling(uint64_t load, bool pong, uint64_t place);
  void Loading(bool pong, uint64_t place) { Filling(m_load, pong, place); }
  void Reading(bool pong, uint64_t place) const;
  // An element that a load takes: its place among the valid elements, and its line in DDR with
  // its place among the valid elements of that line.
  struct Taken {
    uint32_t index, line, in_line;
  };
  // The valid bytes of its first line that a load skips, by its offset register as its layer reads
  // it.
  uint32_t SkippedByOffset(const DataLoadInst& inst) const;
  // The bytes of an element of the picture that an image load reads, as its layer gives them.
  uint32_t PictureElementBytes() const;
  // Calls `take` with each valid element and its offset from `address`.
  void WalkLines(const DataLoadInst& inst, uint32_t element_bytes,
                 const std::function<void(const Taken& element, uint32_t offset)>& take);
  // The place of an element in a column or a half, its line spaced by the row's height offset.
  uint32_t Spaced(const Taken& element);

  // Where a pooling's position lies among the engines' lines, and the cells of its lanes.
  void PoolPosition(EngineStep& step, std::vector<Value>& operands, uint64_t line_index,
                    uint32_t bank, uint32_t first_lane, uint32_t lanes);
  void EndPoolingStore();

  TableRowsAt m_rows;
  Registers m_step_gprs;
  size_t m_position = 0;  // of the step in the program
  const Registers* m_gprs = nullptr;
  std::span<const Word> m_gpr_ram;
  Word m_unit_result;
  Value m_last_reduced;
  // The temporary buffer and the host's areas, in pages of cells that a write or a put makes, with
  // the writes into each cell in the layer run that the model is in.
  class Memory {
   public:
    Cell* Find(uint64_t address) const;
    Cell& operator[](uint64_t address);
    // Counts a write into the cell at `address` in layer run `run`, and gives the writes of the
    // run, and whether a load took the cell since it was last written, and a load of the GPR RAM.
    struct RunWrite {
      uint32_t writes;
      bool loaded_back;
      bool taken_into_gpr_ram;
    };
    RunWrite WriteInRun(uint64_t address, uint32_t run);
    // The picture whose data the cell at `address` holds, counted from 1; 0 for none.
    uint16_t PictureAt(uint64_t address) const;
    void SetPicture(uint64_t address, uint16_t picture);
    // A load takes the cell at `address`; `into_gpr_ram` where it is a load of the GPR RAM.
    void LoadBack(uint64_t address, bool into_gpr_ram = false);
    size_t Written() const;

   private:
    static constexpr uint32_t kPageCells = 4096;
    struct Page {
      std::array<Cell, kPageCells> cells{};
      std::bitset<kPageCells> made, loaded_back, taken_into_gpr_ram;
      std::array<uint32_t, kPageCells> run{}, run_writes{};
      std::array<uint16_t, kPageCells> picture{};
    };
    Page* PageOf(uint64_t address, bool make) const;

    mutable std::unordered_map<uint64_t, std::unique_ptr<Page>> m_pages;
    mutable uint64_t m_last_page = UINT64_MAX;
    mutable Page* m_last = nullptr;
  };
  Memory m_memory;
  std::map<uint64_t, uint64_t> m_extents;  // of the maps put, by their first byte
  std::vector<Value> m_buffer;             // half, column, word
  // The configuration registers that the walk has set.
  std::map<RegNumList, uint32_t> m_config;
  std::optional<Store> m_store;
  std::vector<StorePlace> m_store_places;
  std::optional<ByteStore> m_byte_store;
  // What the loads that place bytes put into a half, by offset: a cell for each byte that a cell
  // of memory came to, in a flat array, since a load puts every byte of its lanes one by one.
  class ByteCells {
   public:
    const Cell* Find(uint32_t place) const {
      return place < m_held.size() && m_held[place] != 0 ? &m_cells[place] : nullptr;
    }
    void Put(uint32_t place, const Cell& cell) {
      if (place >= m_held.size()) {
        m_held.resize(place + 1);
        m_cells.resize(place + 1);
      }
      m_held[place] = 1;
      m_cells[place] = cell;
    }
    void Erase(uint32_t place) {
      if (place < m_held.size()) m_held[place] = 0;
    }

   private:
    std::vector<Cell> m_cells;
    std::vector<uint8_t> m_held;
  };
  std::array<ByteCells, 2> m_bytes;  // of each half, in the byte mode and the engines' arrangement
  std::vector<DirectLoad> m_direct_loads;
  std::map<uint32_t, Cell> m_fifo;  // what a store passes through the FIFO, by its offset
  std::vector<FifoLoad> m_fifo_loads;
  std::vector<Origin> m_unknowns;
  uint64_t m_open_steps = 0;
  uint32_t m_last_opened = 0;
  uint32_t m_unloaded = 0;  // the unknown of the buffer before anything is loaded
  std::set<uint32_t> m_loaded_rows;
  uint32_t m_engine_stores = 0;
  std::optional<EngineStore> m_engine_store;
  uint32_t m_layer_run = 1;  // counted from the first pulse of a layer's begin flag
  std::bitset<4> m_engines;  // that the matrix set has switched on
  // Whether the engines take what the FIFO passes, from a load of theirs from it on to a load of
  // the vector unit; and whether what it passes is the engines' own, from a store of theirs into it
  // on to another store.
  bool m_engines_take_fifo = false, m_fifo_from_engines = false;
  WaitDiscipline m_waits;
  uint64_t m_load = 0;  // the number of the load being followed
  // The places of the buffer that loads have filled, with the last load into each (0 where none
  // has), of each half its words and its bytes apart; and of each half the last load that the
  // model does not follow.
  std::array<std::vector<uint64_t>, 2> m_word_filling, m_byte_filling;
  // Of each byte of the engines' arrangement, the address in memory that its load brought it from
  // and the number of that load; and of each half, the first load of the last transfer into it (the
  // first load into it after the engines have read it begins a transfer, see JoinTransfer).
  struct ByteSource {
    uint64_t address = 0, load = 0;  // load 0 for a byte that no load of memory brought
  };
  std::array<std::vector<ByteSource>, 2> m_byte_sources;  // by place, once a load fills lanes
  std::array<uint64_t, 2> m_transfer_start{};
  // Of each half, the lines of its banks up to the last that the loads of its last transfer filled,
  // 0 where the half was last filled otherwise.
  std::array<uint64_t, 2> m_transfer_lines{};
  std::array<uint64_t, 2> m_last_lanes_load{};  // of each half, the last load that filled lanes
  // Of each half, the last load that brought another picture's data into its lanes, and that data.
  struct OtherPictureLanes {
    uint64_t load = 0;
    Value value;
  };
  std::array<OtherPictureLanes, 2> m_other_picture_lanes{};
  // What a load brings into lanes of `half`, noted where it is another picture's data.
  void NoteOtherPicture(bool half, const Value& value);
  // Another picture's data that a load of the last transfer into `half` brought, or null.
  const Value* OtherPictureOfTransfer(bool half) const;
  // Of each half, whether the engines have read it since its last transfer began, and whether the
  // loads of its last transfer ran on into the other half.
  std::array<bool, 2> m_engines_read{true, true};
  std::array<bool, 2> m_ran_into_other{};
  // The loads into lanes whose lines ran on from the half of their destination into the other, and
  // whether a load of them filled the line of `half` that begins at byte place `line_place`.
  std::set<uint64_t> m_loads_run_on;
  bool RanOnInto(bool half, uint32_t line_place) const;
  // A load whose destination lies in half `destination` puts an element into `half`.
  void JoinTransfer(bool half, bool destination);
  void BeginTransfer(bool half);
  void EnginesRead(bool half);
  static uint32_t FirstColumnOf(uint32_t des, uint32_t step);
  uint32_t m_dout_row = 0;
  std::array<bool, 2> m_own_lines{};  // how the last lanes load into each half placed its rows
  std::array<uint32_t, 4> m_engine_rows{};
  std::array<uint32_t, 4> m_engine_lanes{};  // the input lanes, bits 0 to 15 of the matrix set
  // The parameter RAM: of each half, by row, the place of its first byte (the address of the load
  // of its group and the offset in the load) and the number of that load; what the engines read
  // last: the place of each round's kernel row, with the byte of the round in it.
  static constexpr uint64_t kNoKernel = UINT64_MAX;
  struct KernelRow {
    uint64_t place = kNoKernel;
    uint64_t load = 0;
    uint32_t begin = 0;  // the row of the half at which its load began
  };
  // The last read of kernels, which the convolution after it takes, with the last parameter load
  // that a wait had seen then.
  struct KernelRead {
    Word source, group_begin, group_end, bytes, reuse;
    bool is_16bit;
    std::array<uint64_t, 2> seen;  // of each half
  };
  std::optional<KernelRead> m_kernel_read;
  void TakeKernels(uint32_t tiles);
  void WaitForKernels(FlagBits bits);
  std::array<std::vector<KernelRow>, 2> m_para_rows;
  uint64_t m_para_loads = 0;
  std::array<uint64_t, 2> m_para_seen{};  // of each half, the last load that a wait has seen
  std::array<std::deque<uint64_t>, 2> m_para_reported;
  std::array<bool, 2> m_kernels_taking{};
  std::vector<uint64_t> m_kernel_rounds;
  bool m_kernels_16bit = false;
  std::unordered_map<uint64_t, ConvProducts> m_conv_products;
  enum class EngineFlag : uint8_t { kUnknown, kDown, kRaised };
  EngineFlag m_engine_flag = EngineFlag::kUnknown;
  bool m_engine_running = false;  // a step issued that no wait has seen end
  bool m_flag_down_at_last_step = false;
  std::vector<EngineStep> m_engine_steps;
  // The engines' store that poolings feed: its number, where it writes, its bytes and element
  // size, and the steps that feed it.
  struct PoolingStore {
    uint64_t number, address;
    uint32_t bytes, element_bytes;
    // Its rows, the elements of a row (its width in bonds), and the output unit's rest bytes then.
    uint32_t rows, row_elements, rest;
    // What the output unit does to them on their way out, where the store's AF type activates.
    std::optional<std::vector<int64_t>> activation;
    std::vector<Value> steps;
    // The elements of a bond (1 where each engine has a plane of its own), the distance between
    // two planes, and whether a pooling of windows has made the store's elements.
    uint32_t bond = 1, plane_bytes = 0;
    bool pooled = false;
  };
  std::optional<PoolingStore> m_pooling_store;
  std::array<uint64_t, 2> m_unfollowed{};
  // Of each half, the last load that filled it otherwise than lane by lane or byte by byte from
  // memory as the model follows it (a byte load whose lines a height offset spaces, or a load of
  // the engines' arrangement that the model does not follow: from the FIFO or another unit, or
  // converting on its way otherwise than into lanes as wide as its codes): the sources before it
  // are not what the half holds, so that the width of their codes tells nothing of what a pooling
  // reads.
  std::array<uint64_t, 2> m_filled_otherwise{};
  // Of each half, the last load into lanes that narrowed 32-bit words into codes, and their bytes.
  struct Narrowed {
    uint64_t load = 0;
    uint32_t code_bytes = 0;
  };
  std::array<Narrowed, 2> m_narrowed{};
};

}  // namespace tarlen
