#include "vector_machine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "isa/named_enum.h"
#include "isa/visit.h"

namespace tarlen {
namespace {

constexpr double kFixed = 4096;  // 1.0 in a word of 12 fraction bits
constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();
// A vector step's source address holds the half in bit 0 and the bank in bit 10; a load's
// destination the half in bit 0 and the bank in bit 14.
constexpr uint32_t kHalfBit = 1, kSourceBank = 1024, kDestinationBank = 16384;
constexpr uint32_t kWordBytes = 4;  // of a lane, and of a word of the temporary buffer
constexpr uint32_t kStoreUnit = 16;
// The lookup tables of the model file, in its order.
enum LookupTable : uint32_t { kSigmoid, kTanh, kExpLog, kReciprocal };
// The one lookup that the decoders make, the sigmoid: between 1.0 and 0, over range 4.
constexpr uint32_t kSigmoidUpper = 4096, kSigmoidLower = 0, kSigmoidRange = 4;

double Real(uint32_t word) { return static_cast<int32_t>(word) / kFixed; }

// Of two operands that are both numbers; a lane that nothing wrote makes none.
template <typename Op>
double OfNumbers(double a, double b, Op op) {
  return std::isnan(a) || std::isnan(b) ? kNoNumber : op(a, b);
}

// What a comparison writes, and what the bitwise steps take, is the raw word.
int32_t Raw(double x) { return static_cast<int32_t>(std::lround(x * kFixed)); }

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

VectorMachine::VectorMachine(const ModelFile& model, uint32_t elements)
    : m_model(model), m_elements(elements) {
  std::array<double, 4> unwritten;
  unwritten.fill(kNoNumber);
  for (auto& bank : m_ram) {
    for (auto& half : bank) half.assign(elements, unwritten);
  }
}

void VectorMachine::Run(const Step& step) {
  if (!fault.empty()) return;
  m_gprs = &step.gprs;
  try {
    step.inst->Accept(*this);
  } catch (const std::exception& refused) {
    fault = "at " + std::to_string(step.position) + ": " + refused.what();
  }
}

bool VectorMachine::MovesNoVectorData(InstOpCode opcode) {
  using enum InstOpCode;
  switch (opcode) {
    case GOTO:
    case GOTO_CON:
    case GPR_LOAD:
    case GPR_MOVE:
    case GPR_STORE:
    case FLAG_SET:
    case WAIT_UNTIL:
    case CONFIG_SET:
    case SS_ADD:
    case SS_SUB:
    case SS_MUL:
    case SS_DIV:
    case SS_GT:
    case SS_EQ:
    case SS_AND:
    case SS_OR:
    case SS_XOR:
    case S_NOT:
      return true;
    default:
      return false;
  }
}

void VectorMachine::Refuse(const std::string& what) { throw Refusal(what); }

template <typename T>
void VectorMachine::Require(bool known, const char* what, T value) {
  if (known) return;
  std::string shown = std::to_string(static_cast<int64_t>(value));
  if constexpr (std::is_enum_v<T>) {
    if (!EnumName(value).empty()) shown = EnumName(value);
  }
  Refuse(std::string(what) + " " + shown);
}

double& VectorMachine::Lane(const Place& place, uint32_t element) {
  return m_ram[place.bank][place.half].at(element)[place.lane];
}

std::vector<double> VectorMachine::Read(GprId length, GprId source, uint32_t lane) {
  const uint32_t count = Gpr(length), address = Gpr(source);
  Require((address & ~(kSourceBank | kHalfBit)) == 0,
          "a vector step reads beyond a half and bank:", address);
  Require(count <= m_elements, "a vector step of more elements than boxes:", count);
  const Place place{
      .bank = (address & kSourceBank) != 0 ? 1u : 0u, .half = address & kHalfBit, .lane = lane};
  std::vector<double> values(count);
  for (uint32_t i = 0; i < count; ++i) values[i] = Lane(place, i);
  return values;
}

// The first operand is the lane in bits 3-2 of the mask, the second that in bits 1-0.
std::vector<std::pair<double, double>> VectorMachine::ReadPair(GprId length, GprId source,
                                                               uint32_t mask) {
  const std::vector<double> first = Read(length, source, mask >> 2 & 3);
  const std::vector<double> second = Read(length, source, mask & 3);
  std::vector<std::pair<double, double>> pairs(first.size());
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = {first[i], second[i]};
  return pairs;
}

// The results go where the store (and the load from the output unit) before the step take them,
// as many as those take; the other lanes and words keep what they held.
void VectorMachine::Emit(std::vector<double> results, bool relu) {
  if (!m_sink) Refuse("a vector step whose results no store takes");
  const Sink sink = *std::exchange(m_sink, std::nullopt);
  const size_t count = std::min<size_t>(sink.count, results.size());
  for (uint32_t i = 0; i < count; ++i) {
    const double result = relu && results[i] < 0 ? 0 : results[i];
    if (sink.lane) {
      Lane(*sink.lane, i) = result;
    } else {
      ddr[sink.address + kWordBytes * i] = result;
    }
  }
}

template <typename T>
void VectorMachine::Pair(const T& inst, auto operation) {
  const auto& [len, src, mask, relu] = static_cast<const TwoVectorFields&>(inst);
  std::vector<double> results;
  for (const auto& [a, b] : ReadPair(len, src, mask.to_ulong()))
    results.push_back(OfNumbers(a, b, operation));
  Emit(std::move(results), relu);
}

void VectorMachine::RequireTable(uint32_t table, const char* step) const {
  if (m_table != table) Refuse(std::string(step) + " without its table loaded");
}

void VectorMachine::Visit(const DataLoadInst& inst) {
  // The report flag raises the half's done flag, which the walk's waits follow; the delta serves a
  // conversion, which these loads do not make; the address mode says which register holds the
  // high word of the address, which is 0 in either.
  const auto& [des, bytes, low, high, skip, in_mode, mask_start, mask, quant, delta, data_mode,
               addr_mode, report] = static_cast<const DataLoadFields&>(inst);
  Require(data_mode == VECTOR_512_MODE, "a load in data mode", data_mode);
  Require(quant == IN_NO_QUANT, "a load that converts, in quantisation mode", quant);
  // One lane of each element: the four bytes of a word, from a multiple of four on.
  Require(mask.to_ulong() == kWordBytes, "a load of lane bytes", mask.to_ulong());
  Require(mask_start.to_ulong() % kWordBytes == 0, "a load from lane byte", mask_start.to_ulong());
  const uint32_t to = Gpr(des);
  Require((to & ~(kDestinationBank | kHalfBit)) == 0, "a load beyond a half and bank:", to);
  const Place place{.bank = (to & kDestinationBank) != 0 ? 1u : 0u,
                    .half = to & kHalfBit,
                    .lane = static_cast<uint32_t>(mask_start.to_ulong()) / kWordBytes};
  const uint32_t count = Gpr(bytes) / kWordBytes;

  // From the output unit it takes what the store before it passes; its addresses name nothing.
  if (in_mode == IN_M2M_DIRECT_MODE) {
    if (!m_passing) Refuse("a load from the output unit that no store feeds");
    m_sink = Sink{.lane = place, .count = std::min(*m_passing, count)};
    m_passing.reset();
    return;
  }
  Require(in_mode == IN_INTER_TEMP_MODE || in_mode == IN_INTER_BASE_MODE, "a load in mode",
          in_mode);
  Require(Gpr(high) == 0, "a load with the high address word", Gpr(high));
  Require(Gpr(skip) == 0, "a load that skips into its line by", Gpr(skip));
  const uint32_t from = Gpr(low);
  for (uint32_t i = 0; i < std::min(count, m_elements); ++i) {
    const uint32_t address = from + kWordBytes * i;
    if (in_mode == IN_INTER_BASE_MODE) {
      Lane(place, i) = Real(static_cast<uint32_t>(NumberAt(m_model.body, address)));
      continue;
    }
    const auto found = ddr.find(address);
    Lane(place, i) = found == ddr.end() ? kNoNumber : found->second;
  }
}

void VectorMachine::Visit(const DataStoreInst& inst) {
  // The batch register, the bond, the parameter flag and the report flag arrange the engines' rows
  // and the waits, which the walk and the shared model of the machine follow; the delta serves a
  // conversion, which these stores do not make. A store to the output unit's direct path has no
  // address.
  const auto& [des, units, height, width, batch, bond, out_mode, quant, delta, data_mode, para, af,
               report, upload] = static_cast<const DataStoreFields&>(inst);
  Require(data_mode == VECTOR_512_MODE, "a store in data mode", data_mode);
  Require(quant == OUT_NO_QUANT, "a store that converts, in quantisation mode", quant);
  Require(af == NO_AF, "a store that activates, AF type", af);
  Require(!upload, "a store that uploads to the host", upload);
  Require(Gpr(height) == 1, "a store of rows:", Gpr(height));
  // A row of `data_w` results, as far as its length in units holds them.
  const uint32_t count = std::min(Gpr(width), Gpr(units) * kStoreUnit / kWordBytes);
  if (out_mode == OUT_M2M_DIRECT_MODE) {
    m_passing = count;
    return;
  }
  Require(out_mode == OUT_INTER_TEMP_MODE, "a store in mode", out_mode);
  m_sink = Sink{.address = Gpr(des), .count = count};
}

// A lookup table is loaded whole from its area of the model file. The rows of the units' own
// tables are the shared model's.
void VectorMachine::Visit(const TableLoadInst& inst) {
  const auto& [type, src, bytes, aligned_bytes, row_offset, two_more] =
      static_cast<const TableLoadFields&>(inst);
  if (type != AF_TABLE) return;
  Require(!two_more, "a lookup table load that names two more registers", two_more);
  const uint32_t from = Gpr(src), length = Gpr(bytes);
  for (uint32_t table = 0; table < m_model.lookup_tables.size(); ++table) {
    const ModelFile::Area& area = m_model.lookup_tables[table];
    if (from == area.offset && length == area.length) {
      m_table = table;
      return;
    }
  }
  Refuse("a lookup table load of " + std::to_string(length) + " bytes from " +
         std::to_string(from) + ", which hold no table");
}

// VS_EMAD makes a x + b, a the word of src_reg1 (a register, or an immediate where its mode flag
// says) and b that of src_reg0. The decoders compute in words of 12 fraction bits, the M20_N12
// form; any word times 0 is 0, so a lane that nothing wrote may be read so.
void VectorMachine::Visit(const VSEmadInst& inst) {
  const auto& [len, src, addend_reg, factor_reg, mask, data_mode, relu] =
      static_cast<const VSEmadFields&>(inst);
  Require(data_mode == EMAD_M20_N12, "VS_EMAD in data mode", data_mode);
  const double factor =
      Real(factor_reg.is_immediate ? factor_reg.bits : Gpr(GprId{factor_reg.bits}));
  const double addend = Real(Gpr(addend_reg));
  std::vector<double> values = Read(len, src, mask.to_ulong());
  for (double& x : values) x = factor == 0 ? addend : x * factor + addend;
  Emit(std::move(values), relu);
}

void VectorMachine::Visit(const VVEAddInst& inst) { Pair(inst, std::plus()); }

void VectorMachine::Visit(const VVESubInst& inst) {
  const auto& [len, src, mask, data_mode, relu] = static_cast<const VVESubFields&>(inst);
  Require(data_mode == ESUB_LINEAR, "VV_ESUB in data mode", data_mode);
  std::vector<double> results;
  for (const auto& [a, b] : ReadPair(len, src, mask.to_ulong())) results.push_back(a - b);
  Emit(std::move(results), relu);
}

// The decoders multiply words of 12 fraction bits, the M20_N12 mode; in INT_S32 the words would
// multiply as integers.
void VectorMachine::Visit(const VVEMulInst& inst) {
  const auto& [len, src, data_mode, mask, relu] = static_cast<const VVEMulFields&>(inst);
  Require(data_mode == static_cast<uint32_t>(M20_N12), "VV_EMUL in data mode", data_mode);
  std::vector<double> results;
  for (const auto& [a, b] : ReadPair(len, src, mask.to_ulong())) results.push_back(a * b);
  Emit(std::move(results), relu);
}

void VectorMachine::Visit(const VVGTMInst& inst) {
  Pair(inst, [](double a, double b) { return std::max(a, b); });
}

void VectorMachine::Visit(const VVLTMInst& inst) {
  Pair(inst, [](double a, double b) { return std::min(a, b); });
}

// The raw word 1 where the two are equal, else 0.
void VectorMachine::Visit(const VVEQInst& inst) {
  Pair(inst, [](double a, double b) { return (a == b ? 1 : 0) / kFixed; });
}

void VectorMachine::Visit(const VVXORInst& inst) {
  Pair(inst, [](double a, double b) { return (Raw(a) ^ Raw(b)) / kFixed; });
}

void VectorMachine::Visit(const VNOPInst& inst) {
  const auto& [len, src, mask, relu] = static_cast<const OneVectorFields&>(inst);
  Emit(Read(len, src, mask.to_ulong()), relu);
}

// What the bit mode changes is the machine's own, so the model knows the exponent in mode 0 alone.
void VectorMachine::Visit(const VEXPInst& inst) {
  const auto& [len, src, mask, relu, bit_mode] = static_cast<const BitModeVectorFields&>(inst);
  Require(!bit_mode, "V_EXP in bit mode", bit_mode);
  RequireTable(kExpLog, "V_EXP");
  std::vector<double> values = Read(len, src, mask.to_ulong());
  for (double& x : values) x = std::exp(x);
  Emit(std::move(values), relu);
}

// The word of src_reg over each element, by the reciprocal table.
void VectorMachine::Visit(const VDIVInst& inst) {
  const auto& [len, src, scalar_reg, mask, relu] = static_cast<const VDivFields&>(inst);
  RequireTable(kReciprocal, "V_DIV");
  const double scalar = Real(Gpr(scalar_reg));
  std::vector<double> values = Read(len, src, mask.to_ulong());
  for (double& x : values) x = scalar / x;
  Emit(std::move(values), relu);
}

// What the bounds and the range make of a table is the machine's own: the model knows the
// decoders' sigmoid alone.
void VectorMachine::Visit(const VLUTInst& inst) {
  const auto& [len, src, mask, upper_reg, lower_reg, relu, range] =
      static_cast<const VLutFields&>(inst);
  Require(Gpr(upper_reg) == kSigmoidUpper, "V_LUT up to the word", Gpr(upper_reg));
  Require(Gpr(lower_reg) == kSigmoidLower, "V_LUT down to the word", Gpr(lower_reg));
  Require(range == kSigmoidRange, "V_LUT over range", range);
  RequireTable(kSigmoid, "V_LUT");
  std::vector<double> values = Read(len, src, mask.to_ulong());
  for (double& x : values) x = 1 / (1 + std::exp(-x));
  Emit(std::move(values), relu);
}

}  // namespace tarlen
