#include "support/machine_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "isa/visit.h"
#include "support/picture_format.h"

namespace tarlen {
namespace {

// A half of the input buffer is 16384 words; each word holds four 32-bit entries, its columns.
// Sixteen words make a line, which a load's destination counts as 32 units and a vector's source
// as 2; bit 0 of either selects the half. In the byte arrangement a line is 16 bytes.
constexpr uint32_t kBufferColumns = 4;
constexpr uint32_t kColumnEntries = 16384;
constexpr uint32_t kLineWords = 16;
constexpr uint32_t kLoadLineUnits = 32;
constexpr uint32_t kVectorLineUnits = 2;
// A load fills one column when its lane mask is the four bytes of an entry.
constexpr uint32_t kEntryLanes = 4;
// Store lengths, row pitches and rest bytes count 16-byte units.
constexpr uint32_t kStoreUnit = 16;
// The vector unit computes on 32-bit words with 12 fraction bits.
constexpr double kWordOne = 4096;
constexpr double kWordStep = 1 / kWordOne;
// Deltas have 7 fraction bits: a delta d stands for 2^(d / 128).
constexpr double kDeltaOctave = 128;

constexpr uint32_t kIbdRowsBase = 0x70000000, kDoutRowsBase = 0x78000000;
constexpr uint32_t kParamBase = 0x60000000;
constexpr uint32_t kRowBytes = 32;
// A half of the buffer is sixteen banks, one a RAM, of 1024 lines of 16 bytes.
constexpr uint32_t kBankBytes = 16384;
constexpr uint32_t kBanks = 16;
constexpr uint32_t kBankLines = kBankBytes / kStoreUnit;
// The places of the byte arrangement are counted apart from the words of the vector arrangement.
constexpr uint64_t kBytePlaces = uint64_t{1} << 40;

struct Fault {
  std::string what;
};

// The lines of the two halves interleave, line j of a half being line 2j plus the half, and a line
// past the last goes on 2048 lines lower, in the other parity: past the last line of the ping half
// the lines of a load, a transfer and the engines' reads go on from the first of the pong half, so
// that the buffer is one run of 2048 lines, as a fill of both halves takes it (a convolution's
// block of as many rows as the whole buffer holds, one window of a permute's rows that fills both
// halves). Past the last line of the pong half they would go on at line 1 of the ping half, where
// no fill of both halves begins: such a line, as one still past the last, is past the buffer's.
uint64_t LineGoingOn(uint64_t line_index) {
  if (line_index < 2 * kBankLines || (line_index & 1) != 0) return line_index;
  return line_index - 2 * kBankLines + 1;
}

// The temporary buffer lies within the 4 GiB that a low word reaches; the runtime's areas, pictures
// and reports, lie beyond, and what they hold is the host's.
bool IsHostAddress(uint64_t address) { return address > UINT32_MAX; }

// Whether an instruction that goes to the units starts a calculation: the moves of data, of flags
// and of table rows do not.
bool StartsCalculation(const InstructionBase& inst) {
  return !inst.As<FlagSetInst>() && !inst.As<MatrixSetInst>() && !inst.As<WaitUntilInst>() &&
         !inst.As<TableLoadInst>() && !inst.As<DataLoadInst>() && !inst.As<ImageLoadInst>() &&
         !inst.As<ParaLoadInst>() && !inst.As<ParaReadInst>() && !inst.As<GPRLoadInst>() &&
         !inst.As<GPRStoreInst>() && !inst.As<DataStoreInst>();
}

uint32_t UnknownOf(const Value& a, const Value& b) { return a.unknown ? a.unknown : b.unknown; }

Value Add(const Value& a, const Value& b) {
  if (!a.IsKnown() || !b.IsKnown()) return {0, 0, UnknownOf(a, b)};
  return {a.lo + b.lo, a.hi + b.hi};
}

Value Sub(const Value& a, const Value& b) {
  if (!a.IsKnown() || !b.IsKnown()) return {0, 0, UnknownOf(a, b)};
  return {a.lo - b.hi, a.hi - b.lo};
}

// Any word times 0 is 0, so an unknown times an exact 0 is known.
Value Mul(const Value& a, const Value& b) {
  if (a.IsExact() && a.lo == 0) return Value::Exact(0);
  if (b.IsExact() && b.lo == 0) return Value::Exact(0);
  if (!a.IsKnown() || !b.IsKnown()) return {0, 0, UnknownOf(a, b)};
  const double products[] = {a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi};
  return {*std::ranges::min_element(products), *std::ranges::max_element(products)};
}

Value Max(const Value& a, const Value& b) {
  if (!a.IsKnown() || !b.IsKnown()) return {0, 0, UnknownOf(a, b)};
  return {std::max(a.lo, b.lo), std::max(a.hi, b.hi)};
}

Value Min(const Value& a, const Value& b) {
  if (!a.IsKnown() || !b.IsKnown()) return {0, 0, UnknownOf(a, b)};
  return {std::min(a.lo, b.lo), std::min(a.hi, b.hi)};
}

Value Relu(const Value& a) {
  if (!a.IsKnown()) return a;
  return {std::max(a.lo, 0.0), std::max(a.hi, 0.0)};
}

bool OnGrid(double x) { return std::floor(x * kWordOne) == x * kWordOne; }

// A result becomes a fixed-point word again. How the unit rounds is its own business, so a value
// off the grid may go to either neighbour.
Value Round(const Value& a) {
  if (!a.IsKnown() || (a.IsExact() && OnGrid(a.lo))) return a;
  return {a.lo - kWordStep, a.hi + kWordStep};
}

double FixedValue(uint32_t word) { return static_cast<int32_t>(word) / kWordOne; }

// A flag of the comparisons is the word 1 or 0.
std::optional<bool> FlagOf(const Value& a) {
  if (!a.IsExact()) return std::nullopt;
  if (a.lo == 0) return false;
  if (a.lo == kWordStep) return true;
  return std::nullopt;
}

Value Flag(bool set) { return Value::Exact(set ? kWordStep : 0); }

std::optional<Format> LoadFormat(InQuantizationMode mode) {
  switch (mode) {
    case IN_NONLINEAR8_TO_LINEAR32:
      return Format::kLog8;
    case IN_NONLINEAR16_TO_LINEAR32:
      return Format::kLog16;
    case IN_NO_QUANT:
      return Format::kLinear32;
    default:
      return std::nullopt;
  }
}

std::optional<Format> StoreFormat(OutQuantizationMode mode) {
  switch (mode) {
    case OUT_LINEAR32_TO_NONLINEAR8:
      return Format::kLog8;
    case OUT_LINEAR32_TO_NONLINEAR16:
      return Format::kLog16;
    case OUT_NO_QUANT:
      return Format::kLinear32;
    default:
      return std::nullopt;
  }
}

// The vector unit's words can also pass through the output unit into and out of the machine's
// non-linear 32-bit form: a linear word into that form with the store's delta, or a word of that
// form into a code, or a linear word, with the store's delta. What the form holds is the
// machine's own, so such a result is an unknown made of the value it came from.
struct StoreConversion {
  Format format;
  NonLinearWord non_linear = NonLinearWord::kNone;
};

std::optional<StoreConversion> ConversionOf(OutQuantizationMode mode) {
  switch (mode) {
    case OUT_LINEAR32_TO_NON32_M4_N7:
      return StoreConversion{Format::kLinear32, NonLinearWord::kInto};
    case OUT_NON32_M4_N7_TO_NONLINEAR8:
      return StoreConversion{Format::kLog8, NonLinearWord::kOutOf};
    case OUT_NON32_M4_N7_TO_NONLINEAR16:
      return StoreConversion{Format::kLog16, NonLinearWord::kOutOf};
    case OUT_NON32_M4_N7_TO_LINEAR32:
      return StoreConversion{Format::kLinear32, NonLinearWord::kOutOf};
    default:
      if (const std::optional<Format> format = StoreFormat(mode)) return StoreConversion{*format};
      return std::nullopt;
  }
}

// Where element `column` of a row lies among the lines and RAMs of the engines' arrangement, under
// a width step of `step`. The machine leaves open what the width step does; the model takes it from
// the pass-through layer, whose offsets rely on it with its block width as the step: the offset in
// column dx of a block is read dx W RAM offsets past the block's first (its source moves by twice
// the W RAM offset per column, the halves interleaving), so that the RAMs of a line hold every
// step-th column. A row is cut into runs of 16 times the step elements: element w of a run lies in
// RAM (w mod 16 step) / step, (w mod step) W RAM offsets into the run, and the runs follow one
// another step W RAM offsets apart, as the H RAM offsets of the layers on the pooling unit count
// them. A step of 1 puts sixteen columns side by side in a line of the RAMs.
struct RowPlace {
  uint64_t lines;
  uint32_t bank;
};

RowPlace PlaceInRow(uint32_t column, uint32_t step, uint32_t w_offset) {
  const uint32_t run = 16 * step, in_run = column % run;
  return {.lines = (uint64_t{column / run} * step + in_run % step) * w_offset,
          .bank = in_run / step};
}

std::string Describe(const char* what, uint64_t a, uint64_t b) {
  std::ostringstream text;
  text << what << ' ' << a << ", " << b;
  return text.str();
}

}  // namespace

uint32_t BytesOf(Format format) {
  switch (format) {
    case Format::kLog8:
      return 1;
    case Format::kLog16:
      return 2;
    case Format::kLinear32:
      return 4;
  }
  return 4;
}

// An 8-bit code is a sign bit and a 7-bit index; 16 indexes make an octave, so that with a delta
// of 7 fraction bits the index m stands for 2^((delta + 8m) / 128). A 16-bit element holds a
// 12-bit code: an 11-bit index of which 128 make an octave. Negative values start at index 1, and
// the sign alone is zero.
double LogCodes::Magnitude(int32_t index) const {
  const int32_t step = format == Format::kLog8 ? 8 : 1;
  return std::exp2((delta + step * index) / kDeltaOctave);
}

int32_t LogCodes::MaxIndex() const { return format == Format::kLog8 ? 127 : 1407; }

namespace {

// Where |x| lies among the indexes, as a real.
double IndexOf(const LogCodes& codes, double magnitude) {
  const double step = codes.format == Format::kLog8 ? 8 : 1;
  return (std::log2(magnitude) * kDeltaOctave - codes.delta) / step;
}

constexpr double kIndexSlack = 1e-9;

// The largest code magnitude at most `magnitude`, from index `lowest` on; 0 below that.
double MagnitudeDown(const LogCodes& codes, double magnitude, int32_t lowest) {
  if (magnitude < codes.Magnitude(lowest) * (1 - 1e-12)) return 0;
  const double index = std::floor(IndexOf(codes, magnitude) + kIndexSlack);
  return codes.Magnitude(
      std::clamp<int32_t>(static_cast<int32_t>(index), lowest, codes.MaxIndex()));
}

// The smallest code magnitude at least `magnitude`, from index `lowest` on; the largest beyond it.
double MagnitudeUp(const LogCodes& codes, double magnitude, int32_t lowest) {
  if (magnitude <= 0) return 0;
  const double index = std::ceil(IndexOf(codes, magnitude) - kIndexSlack);
  return codes.Magnitude(
      std::clamp<int32_t>(static_cast<int32_t>(index), lowest, codes.MaxIndex()));
}

}  // namespace

double LogCodes::Down(double x) const {
  return x >= 0 ? MagnitudeDown(*this, x, 0) : -MagnitudeUp(*this, -x, 1);
}

double LogCodes::Up(double x) const {
  return x > 0 ? MagnitudeUp(*this, x, 0) : -MagnitudeDown(*this, -x, 1);
}

// Calibration rounds the index to the nearest, and what lies at most half the smallest magnitude
// of its sign from zero to zero.
double LogCodes::Nearest(double x) const {
  const int32_t lowest = x < 0 ? 1 : 0;
  const double magnitude = std::abs(x);
  if (!(magnitude > 0.5 * Magnitude(lowest))) return 0;
  const double index = std::round(IndexOf(*this, magnitude));
  const double value =
      Magnitude(std::clamp<int32_t>(static_cast<int32_t>(index), lowest, MaxIndex()));
  return x < 0 ? -value : value;
}

TableRowsAt LayOutRows(std::span<InstBlockNode* const> blocks) {
  constexpr uint32_t kParamSpan = 0x1000000;
  auto ibd = std::make_shared<std::vector<IBDParaTableItem>>();
  auto dout = std::make_shared<std::vector<DoutMivoParaTableItem>>();
  auto params = std::make_shared<std::vector<std::vector<uint32_t>>>();
  for (InstBlockNode* block : blocks) {
    const auto ibd_first = static_cast<uint32_t>(ibd->size());
    const auto dout_first = static_cast<uint32_t>(dout->size());
    const uint32_t param_base = kParamBase + kParamSpan * static_cast<uint32_t>(params->size());
    ibd->insert(ibd->end(), block->GetIbdTable().begin(), block->GetIbdTable().end());
    dout->insert(dout->end(), block->GetDoutTable().begin(), block->GetDoutTable().end());
    params->push_back(block->GetParaVec());
    for (const AddrPatch& patch : block->GetPatches()) {
      if (patch.kind == AddrKind::kIbdRow)
        patch.move->SetImmediate(kIbdRowsBase + kRowBytes * (ibd_first + patch.row));
      if (patch.kind == AddrKind::kDoutRow)
        patch.move->SetImmediate(kDoutRowsBase + kRowBytes * (dout_first + patch.row));
      if (patch.kind == AddrKind::kParaWords) patch.move->SetImmediate(param_base);
    }
  }
  const auto row_of = [](const auto& rows, uint32_t base, uint32_t address) {
    const uint32_t index = (address - base) / kRowBytes;
    return address >= base && (address - base) % kRowBytes == 0 && index < rows->size()
               ? &rows->at(index)
               : nullptr;
  };
  std::vector<uint32_t> addresses;
  for (uint32_t row = 0; row < ibd->size(); ++row)
    addresses.push_back(kIbdRowsBase + kRowBytes * row);
  for (uint32_t row = 0; row < dout->size(); ++row)
    addresses.push_back(kDoutRowsBase + kRowBytes * row);
  return {.ibd = [=](uint32_t address) { return row_of(ibd, kIbdRowsBase, address); },
          .dout = [=](uint32_t address) { return row_of(dout, kDoutRowsBase, address); },
          .param_word = [=](uint32_t address) -> std::optional<uint32_t> {
            if (address < kParamBase) return std::nullopt;
            const uint32_t block = (address - kParamBase) / kParamSpan;
            const uint32_t offset = (address - kParamBase) % kParamSpan;
            if (block >= params->size() || offset % sizeof(uint32_t) ||
                offset / sizeof(uint32_t) >= params->at(block).size())
              return std::nullopt;
            return params->at(block)[offset / sizeof(uint32_t)];
          },
          .addresses = std::move(addresses)};
}

TableRowsAt LayOutRows(InstBlockNode& block) {
  InstBlockNode* const blocks[] = {&block};
  return LayOutRows(blocks);
}

Machine::Machine(TableRowsAt rows) : m_rows(std::move(rows)), m_unknowns{{}} {
  m_unloaded = NewUnknown({.what = "the input buffer before anything is loaded into it"});
  m_never_stored = NewUnknown({.what = "memory that nothing stored"});
  m_part_of_column = NewUnknown(
      {.what = "a column of which a load of the engines' results from the FIFO filled some lanes"});
  m_buffer.assign(size_t{2} * kBufferColumns * kColumnEntries, Value{0, 0, m_unloaded});
}

const Machine::Origin* Machine::OriginOf(const Value& value) const {
  if (value.IsKnown()) return nullptr;
  const Origin& origin = m_unknowns.at(value.unknown);
  return origin.operands.empty() && origin.cells.empty() ? nullptr : &origin;
}

Value Machine::Opened(const char* what, std::vector<Value> operands, bool relu,
                      std::vector<int64_t> numbers) {
  m_last_opened = NewUnknown({.what = what,
                              .operands = std::move(operands),
                              .numbers = std::move(numbers),
                              .relu = relu,
                              .step = m_open_steps});
  return {0, 0, m_last_opened};
}

Machine::Traced Machine::Trace(const Value& value) const {
  Traced traced{.reached = value};
  while (const Origin* origin = OriginOf(traced.reached)) {
    if (origin->what != kLinearStep) {
      traced.origin = origin;
      break;
    }
    // value = F (f x + a) + A
    traced.addend = Add(Mul(traced.factor, origin->addend), traced.addend);
    traced.factor = Mul(traced.factor, origin->factor);
    traced.rectified = traced.rectified || origin->relu;
    traced.reached = origin->operands.at(0);
  }
  return traced;
}

// A linear step keeps an unknown's place, but not its value: the result is an unknown of its own
// that says what the step applied, so that a chain of steps can be held against what the layer
// computes, its factors and addends too.
Value Machine::Linear(const Value& x, const Value& factor, const Value& addend, bool relu) {
  if (x.IsKnown() && !factor.IsKnown()) return Linear(factor, x, addend, relu);
  if (x.IsKnown() && addend.IsKnown()) return Round(Add(Mul(x, factor), addend));
  // Any word times 0 is 0.
  if (factor.IsExact() && factor.lo == 0 && addend.IsKnown()) return Round(addend);
  if (x.IsKnown() && factor.IsKnown())
    return Linear(addend, Value::Exact(1), Round(Mul(x, factor)), relu);
  if (!factor.IsKnown() || !addend.IsKnown())
    return Made("a linear step on two unknowns", {x, factor.IsKnown() ? addend : factor});
  return {0, 0,
          NewUnknown({.what = kLinearStep,
                      .operands = {x},
                      .relu = relu,
                      .factor = factor,
                      .addend = addend})};
}

const Cell* Machine::At(uint64_t address) const { return m_memory.Find(address); }

Machine::Memory::Page* Machine::Memory::PageOf(uint64_t address, bool make) const {
  const uint64_t key = address / kPageCells;
  if (key == m_last_page) return m_last;
  auto found = m_pages.find(key);
  if (found == m_pages.end()) {
    if (!make) return nullptr;
    found = m_pages.emplace(key, std::make_unique<Page>()).first;
  }
  m_last_page = key;
  return m_last = found->second.get();
}

Cell* Machine::Memory::Find(uint64_t address) const {
  Page* page = PageOf(address, false);
  const uint32_t at = address % kPageCells;
  return page && page->made[at] ? &page->cells[at] : nullptr;
}

Cell& Machine::Memory::operator[](uint64_t address) {
  Page& page = *PageOf(address, true);
  const uint32_t at = address % kPageCells;
  page.made[at] = true;
  return page.cells[at];
}

Machine::Memory::RunWrite Machine::Memory::WriteInRun(uint64_t address, uint32_t run) {
  Page& page = *PageOf(address, true);
  const uint32_t at = address % kPageCells;
  if (page.run[at] != run) page.run_writes[at] = 0;
  page.run[at] = run;
  const RunWrite write = {.writes = ++page.run_writes[at],
                          .loaded_back = page.loaded_back[at],
                          .taken_into_gpr_ram = page.taken_into_gpr_ram[at]};
  page.loaded_back[at] = false;
  page.taken_into_gpr_ram[at] = false;
  return write;
}

uint16_t Machine::Memory::PictureAt(uint64_t address) const {
  const Page* page = PageOf(address, false);
  return page ? page->picture[address % kPageCells] : 0;
}

void Machine::Memory::SetPicture(uint64_t address, uint16_t picture) {
  PageOf(address, true)->picture[address % kPageCells] = picture;
}

void Machine::Memory::LoadBack(uint64_t address, bool into_gpr_ram) {
  Page* page = PageOf(address, false);
  if (!page) return;
  page->loaded_back[address % kPageCells] = true;
  if (into_gpr_ram) page->taken_into_gpr_ram[address % kPageCells] = true;
}

size_t Machine::Memory::Written() const {
  size_t written = 0;
  for (const auto& [key, page] : m_pages) {
    for (uint32_t at = 0; at < kPageCells; ++at)
      written += page->made[at] && page->cells[at].writes > 0;
  }
  return written;
}

bool Machine::InExtent(uint64_t address) const {
  const auto extent = m_extents.upper_bound(address);
  return extent != m_extents.begin() && address < std::prev(extent)->second;
}

void Machine::Run(const Walk& walk) {
  for (const Step& step : walk.steps) {
    if (!fault.empty()) return;
    Take(step, {});
  }
  Finish();
}

void Machine::Attach(WalkOptions& options) {
  options.on_step = [this](const Step& step, std::span<const Word> gpr_ram) {
    if (fault.empty()) Take(step, gpr_ram);
  };
  options.unit_result = [this, given = options.unit_result](const Step& step) {
    const Word result = std::exchange(m_unit_result, std::nullopt);
    return result || !given ? result : given(step);
  };
}

void Machine::Take(const Step& step, std::span<const Word> gpr_ram) {
  m_step_gprs = step.gprs;
  m_position = step.position;
  m_gprs = &m_step_gprs;
  m_gpr_ram = gpr_ram;
  m_unit_result.reset();
  try {
    // A convolution takes the store before it itself.
    if (StartsCalculation(*step.inst) && !step.inst->As<ConvCalcInst>()) WriteEngineStore();
    step.inst->Accept(*this);
  } catch (const Fault& failure) {
    std::ostringstream text;
    text << failure.what << " at [" << step.position << "] ";
    step.inst->Print(text);
    fault = text.str();
  }
}

void Machine::Finish() {
  if (!fault.empty()) return;
  try {
    WriteEngineStore();
  } catch (const Fault& failure) {
    fault = failure.what + " as the program ends";
    return;
  }
  if (m_store || m_byte_store) fault = "the last store ends before it has all its data";
  if (!m_direct_loads.empty()) fault = "a load from the output unit gets no data";
  if (!m_fifo_loads.empty()) fault = "a load from the FIFO gets no data";
  if (!m_fifo.empty()) fault = "the program ends before a load takes what the FIFO holds";
  if (const char* unawaited = m_waits.End()) fault = unawaited;
  if (m_engine_running) fault = "the program ends before a wait has seen an engine step end";
}

namespace {

// The rows of one table that `row_at` finds at the addresses laid down and that no load named.
template <typename Row>
std::vector<Row> RowsNotLoaded(const std::vector<uint32_t>& addresses,
                               const std::function<const Row*(uint32_t)>& row_at,
                               const std::set<uint32_t>& loaded) {
  std::vector<Row> rows;
  for (const uint32_t address : addresses) {
    const Row* row = row_at ? row_at(address) : nullptr;
    if (row && !loaded.contains(address)) rows.push_back(*row);
  }
  return rows;
}

}  // namespace

// The model file carries every row that a block lays down; the machine reads only those that a
// load names, so the others are seen nowhere else.
std::vector<IBDParaTableItem> Machine::IbdRowsNotLoaded() const {
  return RowsNotLoaded(m_rows.addresses, m_rows.ibd, m_loaded_rows);
}

std::vector<DoutMivoParaTableItem> Machine::DoutRowsNotLoaded() const {
  return RowsNotLoaded(m_rows.addresses, m_rows.dout, m_loaded_rows);
}

// An unknown made of another says so, down to the first that nothing made.
std::string Machine::Unknown(const Value& value) const {
  const Origin& origin = m_unknowns.at(value.unknown);
  for (const Value& operand : origin.operands) {
    if (!operand.IsKnown()) return std::string(origin.what) + ", of " + Unknown(operand);
  }
  return origin.what;
}

size_t Machine::StoredCells() const { return m_memory.Written(); }

uint32_t Machine::NewUnknown(Origin origin) {
  std::optional<uint16_t> picture;
  for (const Value& operand : origin.operands) {
    origin.unfilled |= UnfilledOf(operand);
    origin.partial_sums |= MadeOfPartialSums(operand);
    if (const uint16_t of = PictureOf(operand); of != 0)
      picture = !picture || *picture == of ? of : 0;
  }
  if (origin.picture == 0 && picture) origin.picture = *picture;
  m_unknowns.push_back(std::move(origin));
  return static_cast<uint32_t>(m_unknowns.size() - 1);
}

// What a store writes is there to load once a wait has seen the store end.
const Cell* Machine::Loaded(uint64_t address) {
  const Cell* cell = At(address);
  if (cell && m_waits.StoreUnawaited() && cell->store == m_waits.Stores())
    throw Fault{"a load of memory that a store may still be writing"};
  if (cell) m_memory.LoadBack(address);
  return cell;
}

uint32_t Machine::Reg(GprId gpr) const {
  const Word& word = (*m_gprs)[gpr];
  if (!word) throw Fault{"an operand of the data path depends on an unknown register"};
  return *word;
}

Value& Machine::Buffer(const Entry& entry, uint32_t offset) {
  if (entry.word + offset >= kColumnEntries) throw Fault{"an access runs past a column's end"};
  return m_buffer[(size_t{entry.pong} * kBufferColumns + entry.column) * kColumnEntries +
                  entry.word + offset];
}

// The table rows load the configuration registers of their unit, in the order of their fields: the
// input buffer's five and the output unit's nine.
void Machine::Visit(const TableLoadInst& inst) {
  const uint32_t address = Reg(inst.src_ddr_addr);
  if (inst.type == IBD_TABLE || inst.type == DOUT_MIVO_TABLE)
    m_waits.TableLoad(inst.type == IBD_TABLE);
  m_loaded_rows.insert(address);
  if (inst.type == IBD_TABLE) {
    const IBDParaTableItem* row = m_rows.ibd ? m_rows.ibd(address) : nullptr;
    if (!row) throw Fault{"a table load finds no input-buffer row"};
    m_config[CONFIG_IBD_DIN_WIDTH] = row->m_din_width;
    m_config[CONFIG_IBD_ALIGN_BYTES] = row->m_align_bytes;
    m_config[CONFIG_IBD_W_RAM_OFFSET] = row->m_din_w_ram_offset;
    m_config[CONFIG_IBD_H_RAM_OFFSET] = row->m_din_h_ram_offset;
    m_config[CONFIG_IBD_W_STEP] = row->m_width_step;
    // The form that names two more registers takes the pitch of the lines in DDR, in bytes, from
    // the first, for rows whose pitch only the run knows.
    if (inst.mode) {
      const uint32_t pitch = Reg(inst.aligned_bytes);
      if (pitch % kStoreUnit) throw Fault{"a pitch of lines that is no whole number of units"};
      m_config[CONFIG_IBD_ALIGN_BYTES] = pitch / kStoreUnit;
    }
  } else if (inst.type == DOUT_MIVO_TABLE) {
    const DoutMivoParaTableItem* row = m_rows.dout ? m_rows.dout(address) : nullptr;
    if (!row) throw Fault{"a table load finds no output-unit row"};
    m_dout_row = address;
    m_config[CONFIG_DOUT_M_ADDR_OFFSET] = row->m_dout_c_addr_offset;
    m_config[CONFIG_DOUT_REST_BYTE] = row->m_rest_bytes;
    m_config[CONFIG_DOUT_BETA] = row->m_beta;
    m_config[CONFIG_DOUT_DELTA_A] = static_cast<uint32_t>(row->m_delta_a);
    m_config[CONFIG_DOUT_DELTA_B] = static_cast<uint32_t>(row->m_delta_b);
    m_config[CONFIG_DOUT_PRELU_A] = static_cast<uint32_t>(row->m_prelu_c);
    m_config[CONFIG_DOUT_UP_BOUND] = static_cast<uint32_t>(row->m_up_bound);
    m_config[CONFIG_DOUT_LOWER_BOUND] = static_cast<uint32_t>(row->m_lower_bound);
    m_config[CONFIG_DOUT_RANGE] = row->m_range;
    // The form that names two more registers takes the rest bytes and the channel offset from
    // them, for a pitch that only the run knows.
    if (inst.mode) {
      m_config[CONFIG_DOUT_REST_BYTE] = Reg(inst.aligned_bytes);
      m_config[CONFIG_DOUT_M_ADDR_OFFSET] = Reg(inst.data_m_addr_offset);
    }
  }
}

void Machine::Visit(const ConfigSetInst& inst) { m_config[inst.reg_num] = Reg(inst.src_addr_reg); }

uint32_t Machine::Configured(RegNumList reg) const {
  const auto found = m_config.find(reg);
  if (found == m_config.end())
    throw Fault{"the unit reads " + std::string(EnumName(reg)) + ", which nothing has set"};
  return found->second;
}

// The conversion of a load: a logarithmic code is read with the load's delta, which need not be
// the one it was stored with, and becomes a fixed-point word. A producer stores with the data
// delta of its consumer (for an Eltwise, the delta that it keeps for that input), so a load reads
// its codes right when it applies its own layer's data delta, or that input's delta.
Value Machine::ToLinear(const Cell& cell, Format as, int32_t delta) {
  if (cell.format != as) return Unknown("bytes read in a format other than they were stored in");
  if (!cell.value.IsKnown() && as != Format::kLinear32 && delta != cell.delta)
    return Made(kCodeReadWithOtherDelta, {cell.value}, {delta, cell.delta});
  if (!cell.value.IsKnown() || as == Format::kLinear32) return cell.value;
  const double factor = std::exp2((delta - cell.delta) / kDeltaOctave);
  return Round({cell.value.lo * factor, cell.value.hi * factor});
}

void Machine::Visit(const DataLoadInst& inst) {
  // A load reads by the input buffer's row; the output unit's may still arrive.
  if (m_waits.InputRowArriving() &&
      (inst.data_mode == VECTOR_128_MODE || inst.data_mode == VECTOR_512_MODE))
    throw Fault{"a load before the end of a table load is awaited"};
  // Loads are numbered as they are issued, and each is awaited by the flag of its destination's
  // half, loads from the output unit and the FIFO too.
  const Word& destination = (*m_gprs)[inst.des_ram_addr];
  const bool pong = destination && (*destination & 1) != 0;
  m_load = m_waits.Load(pong, inst.report_flag);
  if (inst.data_mode == VECTOR_128_MODE) return LoadBytes(inst);
  // A load of whole rows without lanes is one of the byte arrangement too, narrowing or not.
  if (inst.data_mode == FC_MODE && inst.in_mode == IN_INTER_TEMP_MODE && inst.mask.none() &&
      (inst.quant_mode == IN_NO_QUANT || inst.quant_mode == IN_LINEAR32_TO_NONLINEAR8 ||
       inst.quant_mode == IN_LINEAR32_TO_NONLINEAR16)) {
    m_unfollowed[pong] = m_load;
    return LoadBytes(inst);
  }
  // In the engines' arrangement a load spreads the rows over the RAMs of a half, an element of a
  // row into the lanes from `mask_start` on, `mask` of them, of a line. 32-bit elements in four
  // lanes are at once a column as the vector unit reads it, so such a load fills that column too.
  // A load of the parameter words into lanes (the pad rows of a convolution that folds its rows)
  // brings no cell of memory: its lanes hold nothing that the model follows. A load that narrows
  // 32-bit words into codes as wide as its lanes places the codes so (LaneNarrowing).
  const bool engine_load =
      (inst.data_mode == CONV_MODE &&
       (inst.in_mode == IN_INTER_TEMP_MODE || inst.in_mode == IN_INTER_BASE_MODE) &&
       inst.quant_mode == IN_NO_QUANT && inst.mask.any()) ||
      LaneNarrowing(inst);
  if (engine_load) LoadLanes(inst);
  const bool words_in_lanes = engine_load && inst.mask.to_ulong() == kEntryLanes;
  // The engines' other loads are outside this model; their results are unknowns where stored, and
  // the vector unit may read their half once a wait has seen them. One from the FIFO takes what
  // the store into it passes, which is then no one else's.
  if (inst.data_mode != VECTOR_512_MODE && !words_in_lanes) {
    if (!engine_load) {
      m_unfollowed[pong] = m_load;
      m_filled_otherwise[pong] = m_load;
      m_transfer_lines[pong] = 0;
      // A load into lanes that narrows 32-bit words puts codes of its conversion's width there.
      const bool narrows = inst.data_mode == CONV_MODE && inst.in_mode == IN_INTER_TEMP_MODE &&
                           inst.mask.any() &&
                           (inst.quant_mode == IN_LINEAR32_TO_NONLINEAR8 ||
                            inst.quant_mode == IN_LINEAR32_TO_NONLINEAR16);
      if (narrows) {
        m_narrowed[pong] = {.load = m_load,
                            .code_bytes = inst.quant_mode == IN_LINEAR32_TO_NONLINEAR8 ? 1u : 2u};
      }
    }
    if (inst.in_mode == IN_M2M_FIFO_MODE) {
      LoadFromFifo(inst);
      m_fifo.clear();
      m_engines_take_fifo = true;
      if (inst.data_mode == CONV_MODE) LoadEngineColumns(inst, pong);
    }
    return;
  }
  // In the vector unit's arrangement a load fills one column of consecutive words: its lane mask
  // is the four bytes of an entry, and the first lane is four times the column.
  const uint32_t lanes = inst.mask.to_ulong(), first_lane = inst.mask_start.to_ulong();
  if (lanes != kEntryLanes || first_lane % kEntryLanes != 0)
    throw Fault{Describe("a vector load names no column: mask_start, mask", first_lane, lanes)};
  const uint32_t des = Reg(inst.des_ram_addr);
  const Entry first{.pong = (des & 1) != 0,
                    .column = first_lane / kEntryLanes,
                    .word = des / (kLoadLineUnits / kLineWords)};

  if (inst.in_mode == IN_INTER_TEMP_MODE || inst.in_mode == IN_INTER_BASE_MODE) {
    if (const char* draining = m_waits.LoadInto(first.pong)) throw Fault{draining};
  }
  switch (inst.in_mode) {
    case IN_INTER_TEMP_MODE:
    case IN_INTER_BASE_MODE:
      // The second source register holds the high word of the address.
      LoadFromMemory(inst, first,
                     Reg(inst.src_ddr_addr0) + (uint64_t{Reg(inst.src_ddr_addr1)} << 32),
                     inst.in_mode == IN_INTER_BASE_MODE);
      return;
    case IN_M2M_DIRECT_MODE: {
      // It takes the output unit's 32-bit results as they come, `data_len` bytes of them, into
      // consecutive entries of its column: the input buffer's row has no part in it (see
      // StoreIntoBuffer).
      if (inst.quant_mode != IN_NO_QUANT) throw Fault{"a load from the output unit converts"};
      const uint32_t bytes = Reg(inst.data_len);
      if (bytes % sizeof(uint32_t)) throw Fault{"a load from the output unit splits an entry"};
      m_direct_loads.push_back({.first = first,
                                .count = bytes / static_cast<uint32_t>(sizeof(uint32_t)),
                                .load = m_load});
      return;
    }
    case IN_M2M_FIFO_MODE: {
      LoadFromFifo(inst);
      const std::optional<Format> format = LoadFormat(inst.quant_mode);
      if (!format)
        throw Fault{"a load from the FIFO converts in a mode that the model does not know"};
      m_engines_take_fifo = false;
      FifoLoad load{.first = first, .format = *format, .delta = inst.quant_delta, .load = m_load};
      WalkLines(inst, BytesOf(*format),
                [&](const Taken& element, uint32_t at) { load.places[at] = Spaced(element); });
      // What the engines pass through the FIFO is their own.
      if (m_fifo_from_engines) {
        for (const auto& [at, place] : load.places)
          Buffer(load.first, place) = Unknown("an engine's result");
        return;
      }
      m_fifo_loads.push_back(std::move(load));
      ServeFifoLoads();
      return;
    }
    default:
      throw Fault{"a vector load in a mode that the model does not know"};
  }
}

// ---- Memory that nothing stored, and the buffer where nothing was loaded ----
// A load may take bytes that no store wrote, where they lie inside the lines that its row describes
// and go no further: the plain data report loads each slice's bytes aligned up to the row
// alignment, the padding of the producer's last row with them, and its stores take the elements
// alone. Likewise a vector step may read entries that no load filled where it multiplies them by
// 0: the threshold layer makes its column of thresholds of column 0 of half 1, times 0 plus the
// threshold. What nothing stored or loaded is an unknown of its own, and a result made of it is the
// fault.
uint8_t Machine::UnfilledOf(const Value& value) const {
  if (value.IsKnown()) return 0;
  if (value.unknown == m_never_stored) return kNeverStored;
  if (value.unknown == m_unloaded) return kUnloaded;
  if (value.unknown == m_part_of_column) return kPartOfColumn;
  return m_unknowns[value.unknown].unfilled;
}

// Every unknown is made of unknowns made before it, so only those made since `unknown` can lead to
// it: the search takes them from the latest down, each once, however long the chain.
bool Machine::MadeOf(const Value& value, uint32_t unknown) const {
  std::set<uint32_t, std::greater<>> pending;
  const auto follow = [&](const Value& made) {
    if (!made.IsKnown() && made.unknown >= unknown) pending.insert(made.unknown);
  };
  follow(value);
  while (!pending.empty() && *pending.begin() != unknown) {
    const uint32_t next = *pending.begin();
    pending.erase(pending.begin());
    for (const Value& operand : m_unknowns[next].operands) follow(operand);
  }
  return !pending.empty();
}

// ---- The engines' results handed to a vector layer through the FIFO ----
// A vector layer that follows an engine layer takes its input from the FIFO in the engines'
// arrangement. Its input-buffer row and loads are the vector layer's own: lines of the map's rows,
// each position 16 bytes (an 8-bit producer's four channels of 32 bits, lanes 0 to 15, mask 0) or
// 4 bytes (a 16-bit producer's one channel, the four lanes from the mask's start), the W RAM offset
// 1 and the H RAM offset the lines of a row. A position w of row r lies in RAM w mod 16, line
// w / 16 times the W RAM offset plus r times the H RAM offset, as any load in this arrangement
// places it; its four-byte lanes are the columns as the vector unit reads them, word 16 times the
// line plus the RAM. What the engines compute is open, so each such entry is an engine's result.
// The load may be issued before the engines' store into the FIFO: it takes the entries once that
// store runs, and a vector store into the FIFO instead feeds another layer's engines.
void Machine::LoadEngineColumns(const DataLoadInst& inst, bool pong) {
  const uint32_t lanes = inst.mask.none() ? kStoreUnit : inst.mask.to_ulong();
  const uint32_t first_lane = inst.mask_start.to_ulong();
  // Lanes that make no whole columns are no vector layer's: an engine layer may take the engines'
  // results so, but the vector unit reads only whole columns, so the columns that such lanes touch
  // hold what no result of the vector unit may be made of.
  const bool whole =
      lanes % kEntryLanes == 0 && first_lane % kEntryLanes == 0 && first_lane + lanes <= kStoreUnit;
  const uint32_t w_offset = Configured(CONFIG_IBD_W_RAM_OFFSET);
  const uint32_t h_offset = Configured(CONFIG_IBD_H_RAM_OFFSET);
  const uint32_t des = Reg(inst.des_ram_addr);
  const uint32_t end_column = std::min<uint32_t>(
      (first_lane + lanes + kEntryLanes - 1) / kEntryLanes, kStoreUnit / kEntryLanes);
  EngineColumns load{.pong = pong,
                     .first_column = first_lane / kEntryLanes,
                     .columns = end_column - first_lane / kEntryLanes,
                     .whole = whole,
                     .load = m_load};
  WalkLines(inst, lanes, [&](const Taken& element, uint32_t /*at*/) {
    const uint64_t line = uint64_t{des / kLoadLineUnits} +
                          uint64_t{element.in_line / kBanks} * w_offset +
                          uint64_t{element.line} * h_offset;
    load.words.push_back(line * kLineWords + element.in_line % kBanks);
  });
  m_engine_columns.push_back(std::move(load));
  if (m_fifo_from_engines) FillEngineColumns();
}

// ---- What passes straight back into the input buffer ----
// Into the input buffer the output unit passes the results of the vector instruction after the
// store as they come, and the loads after it take them: one row of `data_w` words, whose length is
// their bytes in whole units, and one load after another until they have all. The rest bytes and
// the input buffer's row have no part in it: the layers pass results back under whatever their
// transfers with memory left in force (the LRN of five channels under the rest of its last width
// slice, the MVN under the one output-unit row of its output, the vector layers under the rows of
// their inputs) and read them back as one run of words, each load the length of its part. What the
// machine makes of more than one row, or of a store whose results a load of the store before would
// take, no layer says, and the model refuses both.
void Machine::StoreIntoBuffer(const DataStoreInst& inst, const Store& store) {
  if (store.height != 1)
    throw Fault{
        Describe("a store into the input buffer of rows, words", store.height, store.width)};
  if (!m_direct_loads.empty())
    throw Fault{
        "a store into the input buffer before the loads of the one before have all its "
        "results"};
  const uint64_t bytes = uint64_t{store.width} * BytesOf(store.format);
  const uint64_t units = Reg(inst.data_len);
  if (units != (bytes + kStoreUnit - 1) / kStoreUnit)
    throw Fault{Describe("a store to the input buffer of units, bytes", units, bytes)};
}

// ---- The lines of what passes through the FIFO ----
// The output unit passes the rows of a store into the FIFO as it lays them out in memory: each
// row its elements, rounded up to whole units, and the rest bytes. A load from the FIFO takes
// lines as its input-buffer row describes them, as a load from memory does: the first bytes of
// each row, all of them, fewer (a convolution that crops its input's last column reads less of
// each row) or more by what makes the last position whole. The engines take a line position by
// position into the lanes of the load, and a convolution that folds its width stride into its
// channels takes that many columns a position: it rounds the width of its rows up to a multiple
// of the element's bytes times the stride, and so to a whole number of positions, and under no
// fold it takes the row's bytes as they are. What a line takes past the row's elements is its
// padding, which nothing stored, as in memory (ServeFifoLoads); a line that reaches past the last
// whole position takes what belongs to no position of the row. Where the store passes more than
// one row or the load takes more than one line, a line must begin where a row does, one pitch
// after the one before; otherwise a load takes the elements of the next row, or skips them as
// padding.
void Machine::ExpectFifoLines(const FifoLines& load, const FifoLines& stream) {
  const bool one_row = stream.rows == 1 && load.rows == 1;
  const uint64_t whole_positions = (uint64_t{stream.row_bytes} + load.position_bytes - 1) /
                                   load.position_bytes * load.position_bytes;
  if (load.row_bytes <= whole_positions && (one_row || load.pitch == stream.pitch)) return;
  std::ostringstream text;
  text << "a load from the FIFO takes lines of " << load.row_bytes << " bytes, " << load.pitch
       << " apart, of rows of " << stream.row_bytes << " bytes, " << stream.pitch << " apart";
  throw Fault{text.str()};
}

// The engines pass rows of `data_w` positions, each of its bond's elements, as into memory.
void Machine::StoreEnginesIntoFifo(const DataStoreInst& inst) {
  const std::optional<Format> format = StoreFormat(inst.quant_mode);
  if (!format)
    throw Fault{"an engines' store into the FIFO in a mode that the model does not know"};
  const uint32_t row_bytes =
      Reg(inst.data_w) * (inst.m_bond == 0 ? 4u : uint32_t{inst.m_bond}) * BytesOf(*format);
  const uint32_t pitch =
      ((row_bytes + kStoreUnit - 1) / kStoreUnit + Configured(CONFIG_DOUT_REST_BYTE)) * kStoreUnit;
  const uint32_t rows = Reg(inst.data_h);
  if (uint64_t{Reg(inst.data_len)} * kStoreUnit != uint64_t{rows} * pitch)
    throw Fault{
        Describe("an engines' store into the FIFO: its length in units and its rows' bytes differ:",
                 Reg(inst.data_len), uint64_t{rows} * pitch)};
  StoreIntoFifo(FifoLines{.row_bytes = row_bytes, .pitch = pitch, .rows = rows});
}

void Machine::StoreIntoFifo(std::optional<FifoLines> lines) {
  if (m_fifo_run != m_layer_run) m_fifo_waiting.clear();
  m_fifo_run = m_layer_run;
  m_fifo_fed = true;
  m_fifo_stream = lines;
  if (lines)
    for (const FifoLines& load : m_fifo_waiting) ExpectFifoLines(load, *lines);
  m_fifo_waiting.clear();
}

void Machine::LoadFromFifo(const DataLoadInst& inst) {
  const uint32_t pitch = Configured(CONFIG_IBD_ALIGN_BYTES) * kStoreUnit;
  const uint32_t length = Reg(inst.data_len);
  if (pitch == 0) throw Fault{"a load from the FIFO with lines of no pitch"};
  const uint32_t lines = std::max<uint32_t>((length + pitch - 1) / pitch, 1);
  const FifoLines load{.row_bytes = lines == 1 ? std::min(Configured(CONFIG_IBD_DIN_WIDTH), length)
                                               : Configured(CONFIG_IBD_DIN_WIDTH),
                       .pitch = pitch,
                       .rows = lines,
                       .position_bytes = inst.data_mode != CONV_MODE ? 1u
                                         : inst.mask.none()
                                             ? kStoreUnit
                                             : static_cast<uint32_t>(inst.mask.to_ulong())};
  if (m_fifo_run != m_layer_run) {
    m_fifo_run = m_layer_run;
    m_fifo_fed = false;
    m_fifo_stream.reset();
    m_fifo_waiting.clear();
  }
  if (!m_fifo_fed) return m_fifo_waiting.push_back(load);
  if (m_fifo_stream) ExpectFifoLines(load, *m_fifo_stream);
}

void Machine::FillEngineColumns() {
  for (const EngineColumns& load : m_engine_columns) {
    for (uint32_t column = load.first_column; column < load.first_column + load.columns; ++column) {
      for (const uint64_t word : load.words) {
        // Its lines run on into the other half past the last of their own, as those of every
        // load do.
        if (word >= 2 * kColumnEntries) throw Fault{"an engines' hand-over runs past the buffer"};
        const Entry entry = LinesGoOn({.pong = load.pong, .column = column, .word = 0},
                                      static_cast<uint32_t>(word));
        Buffer(entry, 0) =
            load.whole ? Unknown("an engine's result") : Value{0, 0, m_part_of_column};
        Filling(load.load, entry.pong, EntryPlace(entry, 0));
      }
    }
  }
  m_engine_columns.clear();
}

// A load from the FIFO takes each element of its lines as the output unit passes it on, and the
// padding of a row that its lines reach as what nothing stored.
void Machine::ServeFifoLoads() {
  const auto is_padding = [&](uint32_t offset) {
    if (!m_fifo_stream || m_fifo_stream->pitch == 0) return false;
    const FifoLines& stream = *m_fifo_stream;
    return offset / stream.pitch < stream.rows && offset % stream.pitch >= stream.row_bytes;
  };
  while (!m_fifo_loads.empty()) {
    FifoLoad& load = m_fifo_loads.front();
    for (auto place = load.places.begin(); place != load.places.end();) {
      if (is_padding(place->first)) {
        Buffer(load.first, place->second) =
            strict ? Value{0, 0, m_never_stored} : Unknown("memory that nothing stored");
        Filling(load.load, load.first.pong, EntryPlace(load.first, place->second));
        place = load.places.erase(place);
        continue;
      }
      const auto cell = m_fifo.find(place->first);
      if (cell == m_fifo.end()) {
        ++place;
        continue;
      }
      Buffer(load.first, place->second) = ToLinear(cell->second, load.format, load.delta);
      Filling(load.load, load.first.pong, EntryPlace(load.first, place->second));
      m_fifo.erase(cell);
      place = load.places.erase(place);
    }
    if (!load.places.empty()) return;
    m_fifo_loads.erase(m_fifo_loads.begin());
  }
}

OffsetMeaning OffsetMeaningOf(OpType type) {
  return type == OpType::kLRN ? OffsetMeaning::kByteOfTheAddress : OffsetMeaning::kFromOne;
}

uint32_t Machine::SkippedByOffset(const DataLoadInst& inst) const {
  if (inst.in_mode != IN_INTER_TEMP_MODE && inst.in_mode != IN_INTER_BASE_MODE) return 0;
  const uint32_t offset = Reg(inst.ddr_addr_offset);
  const OffsetMeaning meaning =
      op_type_at ? OffsetMeaningOf(op_type_at(m_position)) : OffsetMeaning::kFromOne;
  if (meaning == OffsetMeaning::kFromOne && offset == 0) return 0;
  const uint32_t address = Reg(inst.src_ddr_addr0);
  if (meaning == OffsetMeaning::kByteOfTheAddress) {
    if (offset % kStoreUnit != address % kStoreUnit)
      throw Fault{
          Describe("a load whose offset names another byte than its address: address, offset",
                   address, offset)};
    return 0;
  }
  if (address % kStoreUnit != 0)
    throw Fault{
        Describe("a load at an offset from inside a unit: address, offset", address, offset)};
  return BytesSkippedByOffset(offset);
}

// The input buffer's row gives the lines of the data in DDR: `din_width` valid bytes, one every
// `align_bytes` units. A load of `data_len` bytes counts from the start of its first line,
// padding included; its offset may skip valid bytes there (SkippedByOffset).
void Machine::WalkLines(const DataLoadInst& inst, uint32_t element_bytes,
                        const std::function<void(const Taken& element, uint32_t offset)>& take) {
  const uint32_t line_bytes = Configured(CONFIG_IBD_DIN_WIDTH);
  const uint32_t pitch = Configured(CONFIG_IBD_ALIGN_BYTES) * kStoreUnit;
  if (line_bytes == 0 || pitch < line_bytes)
    throw Fault{Describe("a load with lines of width, pitch", line_bytes, pitch)};
  const uint32_t length = Reg(inst.data_len);
  const uint32_t skip = SkippedByOffset(inst);
  uint32_t taken = 0;
  for (uint32_t line = 0; uint64_t{line} * pitch < length; ++line) {
    const uint32_t start = line * pitch + (line == 0 ? skip : 0);
    const uint32_t end = std::min(line * pitch + line_bytes, length);
    if (start >= end) continue;
    if ((end - start) % element_bytes) throw Fault{"a line of a load ends inside an element"};
    for (uint32_t at = start, in_line = 0; at < end; at += element_bytes)
      take({.index = taken++, .line = line, .in_line = in_line++}, at);
  }
}

// Where the row sets a height offset, each line begins that many lines of the buffer, of 16
// elements, after the one before; otherwise the lines follow one another. A load of one line
// places it without the offset.
uint32_t Machine::Spaced(const Taken& element) {
  if (element.line == 0) return element.index;
  const uint32_t line_step = Configured(CONFIG_IBD_H_RAM_OFFSET) * kLineWords;
  return line_step ? element.line * line_step + element.in_line : element.index;
}

void Machine::LoadFromMemory(const DataLoadInst& inst, const Entry& first, uint64_t address,
                             bool base) {
  // The bytes of a picture, which the input layer converts from 8-bit linear words as the machine
  // does: the conversion is its own, so each element is open, but its place is followed.
  if (!base && inst.quant_mode == IN_LINEAR8_TO_LINEAR32) {
    WalkLines(inst, 1, [&](const Taken& element, uint32_t at) {
      const uint32_t index = Spaced(element);
      Loading(first.pong, EntryPlace(first, index));
      const Cell* cell = Loaded(address + at);
      if (!cell && strict && !IsHostAddress(address + at))
        throw Fault{Describe("a load of memory that nothing stored: address, at", address, at)};
      Buffer(first, index) = {
          0, 0,
          NewUnknown({.what = kLinearByteConverted,
                      .operands = cell ? std::vector{cell->value} : std::vector<Value>{},
                      .cells = {address + at}})};
    });
    return;
  }
  const std::optional<Format> format = base ? Format::kLinear32 : LoadFormat(inst.quant_mode);
  if (!format) throw Fault{"a vector load converts in a mode that the model does not know"};
  // A load in the engines' arrangement fills the column as it fills the lanes: past the last line
  // of the ping half it goes on in the pong half (LineGoingOn), as a block that takes the whole
  // buffer does, whatever layer loads it. The vector unit's loads stay in their column.
  const bool in_lanes = inst.data_mode == CONV_MODE;
  WalkLines(inst, BytesOf(*format), [&](const Taken& element, uint32_t at) {
    const Entry entry = in_lanes ? LinesGoOn(first, Spaced(element)) : first;
    const uint32_t index = in_lanes ? 0 : Spaced(element);
    Value& into = Buffer(entry, index);
    Loading(entry.pong, EntryPlace(entry, index));
    if (base) {
      const uint64_t from = address + at;
      const auto word = m_rows.param_word && from <= UINT32_MAX
                            ? m_rows.param_word(static_cast<uint32_t>(from))
                            : std::nullopt;
      into = word ? Value::Exact(FixedValue(*word)) : Unknown("a word beyond the parameters");
      return;
    }
    const Cell* cell = Loaded(address + at);
    // The input buffer's row tells the load the width and the pitch of the lines it reads, so that
    // a load takes the elements of a map and leaves its padding. A row that describes other lines
    // than the map's takes its padding, and shifts its elements.
    if (!cell && InExtent(address + at))
      throw Fault{"a load takes the padding of a map: its row describes other lines"};
    if (!cell && strict && !IsHostAddress(address + at)) {
      into = Value{0, 0, m_never_stored};
      return;
    }
    into = cell ? AsLoadedByRun(address + at, ToLinear(*cell, *format, inst.quant_delta))
                : Unknown("memory that nothing stored");
  });
}

// In the byte arrangement a load copies the bytes of its lines, unconverted, into the half from
// the word of its destination on. Where the row sets no height offset, the machine's description
// leaves open where the lines go; the permute of order 0312 states it, and the model takes it from
// there: a load's rows go one to a RAM, from the RAM that bits 1 to 4 of the destination name and
// the destination's line on, each row taking the lines that its width needs, and each run of
// sixteen rows lies that many lines past the one before. A row of 16384 bytes fills a RAM, so that
// the copies, whose rows are that long, follow their bytes RAM by RAM. The engines' loads of whole
// rows without lanes place their bytes so too.
//
// The permute of order 0312 takes a 32-bit input as the codes of its calculation: its loads
// convert each 32-bit linear word of their lines into an 8-bit or 16-bit logarithmic code with the
// load's delta, so that the map is narrowed on its way in. The row's width counts the bytes of the
// 32-bit words of a line; each code takes the bytes of its own width in the half where a load that
// does not convert would put a code of that width: a row of codes takes the lines that the codes
// need (the permute counts the lines of an input row in the bytes of its calculation), and such a
// load is a transfer into its half like any other.
void Machine::LoadBytes(const DataLoadInst& inst) {
  if (inst.in_mode != IN_INTER_TEMP_MODE)
    throw Fault{"a byte load that is not from the temporary buffer"};
  std::optional<LogCodes> narrowing;
  if (inst.quant_mode == IN_LINEAR32_TO_NONLINEAR8 || inst.quant_mode == IN_LINEAR32_TO_NONLINEAR16)
    narrowing =
        LogCodes{inst.quant_mode == IN_LINEAR32_TO_NONLINEAR8 ? Format::kLog8 : Format::kLog16,
                 inst.quant_delta};
  else if (inst.quant_mode != IN_NO_QUANT)
    throw Fault{"a byte load that converts in a mode that the model does not know"};
  const uint32_t element_bytes = narrowing ? BytesOf(Format::kLinear32) : 1;
  const uint32_t code_bytes = narrowing ? BytesOf(narrowing->format) : 1;
  const uint32_t des = Reg(inst.des_ram_addr);
  const bool pong = (des & 1) != 0;
  if (const char* draining = m_waits.LoadInto(pong)) throw Fault{draining};
  ByteCells& half = m_bytes[pong];
  const uint64_t address = Reg(inst.src_ddr_addr0) + (uint64_t{Reg(inst.src_ddr_addr1)} << 32);
  // The element at `at` of memory becomes the code at `place`: a byte of memory as it lies, or a
  // 32-bit word narrowed into a code at the code's first byte.
  const auto put = [&](uint32_t place, uint64_t at, std::vector<ByteSource>* sources) {
    for (uint32_t b = 0; b < code_bytes; ++b) {
      half.Erase(place + b);
      if (sources) (*sources)[place + b] = {};
      Loading(pong, kBytePlaces + place + b);
    }
    const Cell* cell = Loaded(address + at);
    if (!cell) return;
    const Cell loaded = LoadedByRun(address + at, *cell);
    NoteOtherPicture(pong, loaded.value);
    half.Put(place, narrowing ? NarrowedCode(loaded, *narrowing) : loaded);
    if (sources) (*sources)[place] = {address + at, m_load};
  };
  if (Configured(CONFIG_IBD_H_RAM_OFFSET) != 0) {
    // Each line begins that many lines of the buffer after the one before; a load of one line
    // places it without the offset. Where its bytes came from the model does not keep.
    m_filled_otherwise[pong] = m_load;
    const uint32_t first = des / kLoadLineUnits * kStoreUnit;
    WalkLines(inst, element_bytes, [&](const Taken& element, uint32_t at) {
      const uint32_t line_step =
          element.line == 0 ? 0 : Configured(CONFIG_IBD_H_RAM_OFFSET) * kLineWords;
      put(first + (line_step ? element.line * line_step + element.in_line * code_bytes
                             : element.index * code_bytes),
          at, nullptr);
    });
    return;
  }
  JoinTransfer(pong, pong);
  m_transfer_lines[pong] = 0;
  // The codes that it places are its own, of the width that it gives them, whatever a load into
  // lanes narrowed before it.
  m_narrowed[pong] = {};
  std::vector<ByteSource>& sources = m_byte_sources[pong];
  if (sources.empty()) sources.resize(size_t{kBanks} * kBankBytes);
  const uint32_t first_bank = des / kVectorLineUnits % kBanks;
  const uint32_t first_line = des / kLoadLineUnits;
  const uint32_t row_bytes = Configured(CONFIG_IBD_DIN_WIDTH) / element_bytes * code_bytes;
  const uint32_t row_lines = (row_bytes + kStoreUnit - 1) / kStoreUnit;
  WalkLines(inst, element_bytes, [&](const Taken& element, uint32_t at) {
    const uint32_t rank = first_bank + element.line;
    const uint32_t byte = element.in_line * code_bytes;
    const uint64_t line = first_line + uint64_t{rank / kBanks} * row_lines + byte / kStoreUnit;
    if (line >= kBankLines) throw Fault{"a byte load runs past the lines of a RAM"};
    put(rank % kBanks * kBankBytes + static_cast<uint32_t>(line) * kStoreUnit + byte % kStoreUnit,
        at, &sources);
  });
}

// The code of `codes` into which a load narrows the 32-bit linear word `word`.
Cell Machine::NarrowedCode(const Cell& word, const LogCodes& codes) {
  Cell code{.format = codes.format, .delta = codes.delta};
  if (word.format != Format::kLinear32) {
    code.value = Unknown("bytes read in a format other than they were stored in");
  } else if (word.value.IsKnown()) {
    code.value = {codes.Down(word.value.lo), codes.Up(word.value.hi)};
  } else {
    code.value = Made(kIntoNonLinearWord, {word.value}, {codes.delta});
  }
  return code;
}

// A load into lanes may narrow the same way: each 32-bit word of its lines becomes a code in the
// lanes of its mask, one byte of the code a lane, where the mask is as wide as the code.
std::optional<Format> Machine::LaneNarrowing(const DataLoadInst& inst) {
  if (inst.data_mode != CONV_MODE || inst.in_mode != IN_INTER_TEMP_MODE) return std::nullopt;
  const uint32_t lanes = inst.mask.to_ulong();
  if (inst.quant_mode == IN_LINEAR32_TO_NONLINEAR8 && lanes == BytesOf(Format::kLog8))
    return Format::kLog8;
  if (inst.quant_mode == IN_LINEAR32_TO_NONLINEAR16 && lanes == BytesOf(Format::kLog16))
    return Format::kLog16;
  return std::nullopt;
}
// ---- end ----

// In the engines' arrangement a load spreads each row over the sixteen RAMs of its half: element
// w of row r goes to RAM w mod 16, into line w / 16 times the W RAM offset plus r times the H RAM
// offset, past the line of its destination, and its bytes fill the lanes that the mask names from
// its start on. The destination counts lines in 32 units and RAMs in 2, as the buffer's addresses
// do: a row whose destination names a RAM begins there and runs on across the RAMs as from RAM 0
// (FirstColumnOf). Lines count as in a transfer: past the last line of the ping half they go on
// in the pong half, and past the last of the pong half they are past the buffer's (LineGoingOn).
void Machine::LoadLanes(const DataLoadInst& inst) {
  const uint32_t lanes = inst.mask.to_ulong(), first_lane = inst.mask_start.to_ulong();
  if (first_lane + lanes > kStoreUnit)
    throw Fault{Describe("a load's lanes leave the line: mask_start, mask", first_lane, lanes)};
  const std::optional<Format> narrowed = LaneNarrowing(inst);
  const uint32_t element_bytes = narrowed ? BytesOf(Format::kLinear32) : lanes;
  if (Configured(CONFIG_IBD_DIN_WIDTH) < element_bytes)
    throw Fault{"a load into lanes of rows without elements"};
  const uint32_t w_offset = Configured(CONFIG_IBD_W_RAM_OFFSET);
  const uint32_t h_offset = Configured(CONFIG_IBD_H_RAM_OFFSET);
  const uint32_t des = Reg(inst.des_ram_addr);
  const uint64_t address = Reg(inst.src_ddr_addr0) + (uint64_t{Reg(inst.src_ddr_addr1)} << 32);
  // The machine's description leaves open what a width step does to the placement. The layers of
  // regions of interest give it the width of the whole row, and each position then takes lines of
  // its own, the W RAM offset of them, in the RAM that bits 1 to 4 of the destination name (the
  // word of a group of planes): that is where their layout puts a position, and where the records
  // of their windows address it.
  const uint32_t positions = Configured(CONFIG_IBD_DIN_WIDTH) / element_bytes;
  const uint32_t step = std::max<uint32_t>(Configured(CONFIG_IBD_W_STEP), 1);
  const bool own_lines = step >= positions;
  m_last_lanes_load[des & 1] = m_load;
  m_own_lines[des & 1] = own_lines;
  const uint32_t first_column = own_lines ? 0 : FirstColumnOf(des, step);
  WalkLines(inst, element_bytes, [&](const Taken& element, uint32_t at) {
    const uint32_t row = element.line, column = first_column + element.in_line;
    const RowPlace in_row = PlaceInRow(column, step, w_offset);
    const uint64_t lines = own_lines ? uint64_t{column} * w_offset : in_row.lines;
    const uint64_t line_index =
        LineGoingOn(des / kLoadLineUnits * 2 + (des & 1) + 2 * (lines + uint64_t{row} * h_offset));
    if (line_index >= 2 * kBankLines) throw Fault{"a load runs past the buffer's lines"};
    const bool pong = (line_index & 1) != 0;
    if (const char* draining = m_waits.LoadInto(pong)) throw Fault{draining};
    if (pong != ((des & 1) != 0)) m_loads_run_on.insert(m_load);
    JoinTransfer(pong, (des & 1) != 0);
    m_transfer_lines[pong] = std::max(m_transfer_lines[pong], line_index / 2 + 1);
    const uint32_t bank = own_lines ? des / kVectorLineUnits % kBanks : in_row.bank;
    const uint32_t place =
        bank * kBankBytes + static_cast<uint32_t>(line_index / 2) * kStoreUnit + first_lane;
    ByteCells& half = m_bytes[pong];
    std::vector<ByteSource>& sources = m_byte_sources[pong];
    if (sources.empty()) sources.resize(size_t{kBanks} * kBankBytes);
    // Each byte of the lanes is what lies at its own byte of the element: an element of folded
    // columns, or of bonded channels, brings a cell into each lane that holds one. A code wider
    // than a byte covers the lanes of its other bytes, whatever an earlier store of narrower
    // codes left at their addresses.
    uint32_t covered = 0;
    for (uint32_t b = 0; b < lanes; ++b) {
      Loading(pong, kBytePlaces + place + b);
      sources[place + b] = {};
      if (b < covered) {
        half.Erase(place + b);
        continue;
      }
      // A narrowed code lies at its first lane, as a code of memory does at its first byte.
      if (narrowed) {
        const Cell* word = b == 0 ? Loaded(address + at) : nullptr;
        if (!word) {
          half.Erase(place + b);
          continue;
        }
        const Cell loaded = LoadedByRun(address + at, *word);
        NoteOtherPicture(pong, loaded.value);
        half.Put(place, NarrowedCode(loaded, LogCodes{*narrowed, inst.quant_delta}));
        sources[place] = {address + at, m_load};
        continue;
      }
      // Lanes loaded from the base are the node's pad row, which its parameter words hold: empty
      // cells, for which the engines multiply nothing.
      if (inst.in_mode == IN_INTER_BASE_MODE) {
        const uint64_t from = (address + at + b) / sizeof(uint32_t) * sizeof(uint32_t);
        if (!m_rows.param_word || from > UINT32_MAX ||
            !m_rows.param_word(static_cast<uint32_t>(from)))
          throw Fault{"a load of lanes from the base where no parameter word lies"};
      }
      const Cell* cell = inst.in_mode == IN_INTER_TEMP_MODE ? Loaded(address + at + b) : nullptr;
      if (cell) {
        covered = b + BytesOf(cell->format);
        const Cell loaded = LoadedByRun(address + at + b, *cell);
        NoteOtherPicture(pong, loaded.value);
        half.Put(place + b, loaded);
        sources[place + b] = {address + at + b, m_load};
      } else {
        half.Erase(place + b);
      }
    }
  });
}

// ---- Loads that gather a row ----
// A row of the engines' arrangement may be gathered from several loads, each of its own columns:
// the width concat loads every input's rows at the input's column of the output row, each input
// awaited on its own, and pools the row once. The engines take what the loads into a half put
// there since they last read it, however many transfers, each awaited, brought it; what was there
// before they last read it is an earlier block's. A load whose lines run on into the other half
// joins the transfer into that half as well, and what it put there is its block's: once the next
// transfer into its own half begins, that block is over in the other half too, however few lines
// the next block fills.
void Machine::JoinTransfer(bool half, bool destination) {
  if (half != destination) m_ran_into_other[destination] = true;
  if (!m_engines_read[half]) return;
  BeginTransfer(half);
  if (half == destination && std::exchange(m_ran_into_other[half], false)) BeginTransfer(!half);
}

void Machine::BeginTransfer(bool half) {
  m_engines_read[half] = false;
  m_transfer_start[half] = m_load;
  m_transfer_lines[half] = 0;
}

// The engines read a half of the input buffer: the one that their source names, and the other
// where the lines of their block run on into it.
void Machine::EnginesRead(bool half) { m_engines_read[half] = true; }

// The column of the row at which a load into lanes begins: the RAM that bits 1 to 4 of its
// destination name, where the row's columns lie side by side. What a width step makes of a row
// that begins past RAM 0 no layer says.
uint32_t Machine::FirstColumnOf(uint32_t des, uint32_t step) {
  const uint32_t bank = des / kVectorLineUnits % kBanks;
  if (bank != 0 && step > 1)
    throw Fault{Describe(
        "a load into lanes from a RAM past the first under a width step: RAM, step", bank, step)};
  return bank;
}
// ---- end ----

Machine::Entry Machine::LinesGoOn(const Entry& first, uint32_t offset) {
  const uint64_t word = uint64_t{first.word} + offset;
  const uint64_t line_index = LineGoingOn(word / kLineWords * 2 + (first.pong ? 1 : 0));
  if (line_index >= 2 * kBankLines) throw Fault{"a load runs past the buffer's lines"};
  return {.pong = (line_index & 1) != 0,
          .column = first.column,
          .word = static_cast<uint32_t>(line_index / 2 * kLineWords + word % kLineWords)};
}

bool Machine::RanOnInto(bool half, uint32_t line_place) const {
  const std::vector<uint64_t>& loads = m_byte_filling[half];
  for (uint32_t at = line_place; at < line_place + kStoreUnit && at < loads.size(); ++at)
    if (m_loads_run_on.contains(loads[at])) return true;
  return false;
}

uint64_t Machine::EntryPlace(const Entry& first, uint32_t offset) {
  return uint64_t{first.column} * kColumnEntries + first.word + offset;
}

// The places of the byte arrangement follow those of the words, from kBytePlaces on.
void Machine::Filling(uint64_t load, bool pong, uint64_t place) {
  const bool byte = place >= kBytePlaces;
  std::vector<uint64_t>& loads = byte ? m_byte_filling[pong] : m_word_filling[pong];
  if (loads.empty())
    loads.resize(byte ? size_t{kBanks} * kBankBytes : size_t{kBufferColumns} * kColumnEntries);
  loads.at(byte ? place - kBytePlaces : place) = load;
}

void Machine::Reading(bool pong, uint64_t place) const {
  const bool byte = place >= kBytePlaces;
  const std::vector<uint64_t>& loads = byte ? m_byte_filling[pong] : m_word_filling[pong];
  const uint64_t at = byte ? place - kBytePlaces : place;
  if (at < loads.size() && loads[at] != 0 && !m_waits.Seen(loads[at]))
    throw Fault{"a read of the buffer before a wait has seen the load that fills it"};
}

// A wait returns once the flags in its list are set: a unit raises its flag when it is done.
void Machine::Visit(const WaitUntilInst& inst) {
  if ((inst.bit_list & Bits(FLAG_REG_DOUT_DONE)).any()) EndPoolingStore();
  if ((inst.bit_list & Bits(FLAG_REG_MIVO_CAL_DONE)).any()) {
    if (m_engine_running && !m_flag_down_at_last_step)
      throw Fault{
          "a wait on the engines' done flag, which was not known to be down when their "
          "last step began, so that it need not wait for that step"};
    m_engine_running = false;
    m_engine_flag = inst.is_clear_flag ? EngineFlag::kDown : EngineFlag::kRaised;
  }
  WaitForKernels(inst.bit_list);
  m_waits.Wait(inst.bit_list);
  if (const char* unwritten = m_waits.WriteOutWait(inst.bit_list)) throw Fault{unwritten};
  if (const char* no_store = m_waits.GprStoreWait(inst.bit_list)) throw Fault{no_store};
}

// The compiler gives every network input of pictures 8-bit data, and the image unit's modes name
// no width of an element. A picture of wider elements is then one that no input layer reads: the
// model refuses it rather than read its pixels as bytes.
uint32_t Machine::PictureElementBytes() const {
  const DataBitMode mode = bit_mode_at ? bit_mode_at(m_position) : DataBitMode::k8Bit;
  if (mode != DataBitMode::k8Bit)
    throw Fault{"an image load of a picture whose elements are not bytes but of bit mode " +
                std::to_string(static_cast<int>(mode))};
  return 1;
}

// An image load brings a picture into a half for the engines, which the model does not follow.
// The input layer of packed and YUV pictures reads it with the vector unit too, a channel from
// each of the first three columns of the half (the mask of its multiply-adds). Which of the
// picture's channels the unit puts into which column, and how it computes a channel from the
// bytes of a pixel, is the machine's own; where each pixel lies is not. The input buffer's row
// gives the lines of the first plane as it does those of a data load: a whole number of pixels of
// valid bytes, one line every pitch. The pixels go into the columns in the order read, from the
// destination's word on. A YUV pixel takes its colour from the pair of chroma bytes of its pair of
// columns in the second plane, whose lines are as far apart as the first's: one to two lines of
// the first in the 4:2:0 modes, one to each in the 4:2:2 modes. So each entry of a column is that
// column's lane of its own pixel, made of the pixel's bytes (see kPictureLane).
void Machine::Visit(const ImageLoadInst& inst) {
  if (m_waits.InputRowArriving())
    throw Fault{"an image load before the end of a table load is awaited"};
  const uint32_t des = Reg(inst.m_des_ram_addr_reg);
  const bool pong = (des & 1) != 0;
  const uint64_t load = m_waits.Load(pong, inst.m_report_flag);
  m_unfollowed[pong] = load;
  m_transfer_lines[pong] = 0;
  if (const char* draining = m_waits.LoadInto(pong)) throw Fault{draining};

  const uint32_t line_bytes = Configured(CONFIG_IBD_DIN_WIDTH);
  const uint32_t pitch = Configured(CONFIG_IBD_ALIGN_BYTES) * kStoreUnit;
  if (line_bytes == 0 || pitch < line_bytes)
    throw Fault{Describe("an image load with lines of width, pitch", line_bytes, pitch)};
  const uint32_t pixel_bytes = PixelElements(inst.m_mode) * PictureElementBytes();
  if (line_bytes % pixel_bytes)
    throw Fault{
        Describe("a line of a picture ends inside a pixel: width, pixel", line_bytes, pixel_bytes)};
  const bool yuv = inst.m_mode <= YUV422_V_LOW, yuv420 = inst.m_mode <= YUV420_V_LOW;
  if (yuv && line_bytes / pixel_bytes % 2 != 0)
    throw Fault{"a line of a YUV picture with an odd number of pixels"};

  const auto address_of = [&](GprId low, GprId high) {
    return Reg(low) + (uint64_t{Reg(high)} << 32);
  };
  const uint64_t first_plane =
      address_of(inst.m_src_ddr_addr_y_low_reg, inst.m_src_ddr_addr_y_high_reg);
  const uint64_t chroma_plane =
      yuv ? address_of(inst.m_src_ddr_addr_uv_low_reg, inst.m_src_ddr_addr_uv_high_reg) : 0;
  const uint32_t length = Reg(inst.m_data_len_reg);
  const Entry first{.pong = pong, .column = 0, .word = des / (kLoadLineUnits / kLineWords)};
  uint32_t index = 0;
  for (uint32_t line = 0; uint64_t{line} * pitch < length; ++line) {
    const uint32_t end = std::min(line_bytes, length - line * pitch);
    if (end % pixel_bytes) throw Fault{"an image load ends inside a pixel"};
    for (uint32_t at = 0; at < end; at += pixel_bytes, ++index) {
      std::vector<uint64_t> bytes;
      const uint64_t pixel = first_plane + uint64_t{line} * pitch + at;
      for (uint32_t b = 0; b < pixel_bytes; ++b) bytes.push_back(pixel + b);
      if (yuv) {
        const uint64_t pair =
            chroma_plane + uint64_t{yuv420 ? line / 2 : line} * pitch + at / 2 * 2;
        bytes.push_back(pair);
        bytes.push_back(pair + 1);
      }
      for (uint32_t column = 0; column < kPictureLanes; ++column) {
        const Entry entry{.pong = pong, .column = column, .word = first.word};
        Filling(load, pong, EntryPlace(entry, index));
        Buffer(entry, index) = {0, 0,
                                NewUnknown({.what = kPictureLane,
                                            .numbers = {column, static_cast<int64_t>(inst.m_mode)},
                                            .cells = bytes})};
      }
    }
  }
}

// A transfer moves `data_len` bytes of one bank, 16384 bytes, of a half to the output unit.
// Its source counts the lines of the two halves in turn: line j of a half is 2j + the half, so
// that its bit 0 picks the half and the rest the line of the bank to start from. It moves line
// after line of that half. The source names a line of the buffer: an index past its last line is
// one that the program did not carry on into the other half itself, as it must. A transfer's lines
// go on into the other half past the last of their own (LineGoingOn) only where one window of rows
// fills both halves, its loads running on there: that is the one road on which a program moves
// lines that lie across the end of a half (a position of the permute of order 0231 whose window
// was doubled). Elsewhere a transfer that runs past the end of its half takes lines of another
// block, or of none, and is refused.
void Machine::Visit(const DataTransInst& inst) {
  if (!m_byte_store) throw Fault{"a transfer out of the buffer that no store takes"};
  const uint32_t bytes = Reg(inst.m_data_len_reg);
  const uint32_t line_index = Reg(inst.m_src_ram_addr_reg);
  if (line_index >= 2 * kBankLines) throw Fault{"a transfer begins past the buffer's lines"};
  const uint32_t bank = Reg(inst.m_ram_id_reg) * kBankBytes;
  if (bytes > kBankBytes) throw Fault{"a transfer of more than a bank"};
  ByteStore& store = *m_byte_store;
  if (store.taken + bytes > store.bytes) throw Fault{"a transfer of more than its store takes"};
  struct BytePlace {
    bool pong;
    uint32_t at;
  };
  std::vector<BytePlace> places(bytes);
  for (uint32_t k = 0; k < bytes; ++k) {
    const uint64_t index = uint64_t{line_index} + 2 * (k / kStoreUnit);
    const uint64_t line = LineGoingOn(index);
    if (line >= 2 * kBankLines) throw Fault{"a transfer runs past the buffer's lines"};
    places[k] = {.pong = (line & 1) != 0,
                 .at = bank + static_cast<uint32_t>(line / 2) * kStoreUnit + k % kStoreUnit};
    if (line != index && k % kStoreUnit == 0 && !RanOnInto(places[k].pong, places[k].at))
      throw Fault{Describe(
          "a transfer runs on into the other half, where no load of its own half ran on: line "
          "index, bank",
          line_index, Reg(inst.m_ram_id_reg))};
    Reading(places[k].pong, kBytePlaces + places[k].at);
  }
  // The output unit takes the bytes as the store streams them out, so the halves that the transfer
  // reads are free again only once the store's end is awaited.
  for (const BytePlace& place : places) m_waits.Drain(place.pong);
  // Into the FIFO the words stream at their offsets in the store, a 32-bit element where a load
  // put one, and the loads from the FIFO take them by the lines of their rows.
  if (store.fifo) {
    if (store.taken % sizeof(uint32_t)) throw Fault{"a transfer into the FIFO splits a word"};
    for (uint32_t offset = 0; offset < bytes; offset += sizeof(uint32_t)) {
      if (store.taken + offset >= store.passed || m_engines_take_fifo) break;
      const Cell* cell = m_bytes[places[offset].pong].Find(places[offset].at);
      m_fifo[store.taken + offset] =
          cell && cell->format == Format::kLinear32
              ? Cell{.value = cell->value}
              : Cell{.value = Unknown("bytes of the buffer that no load of words brought")};
    }
    store.taken += bytes;
    if (store.taken == store.bytes) m_byte_store.reset();
    return ServeFifoLoads();
  }
  for (uint32_t k = 0; k < bytes; ++k) {
    const Cell* cell = m_bytes[places[k].pong].Find(places[k].at);
    if (!cell) continue;
    Cell& into = Written(store.address + store.taken + k);
    const uint32_t writes = into.writes;
    into = *cell;
    into.writes = writes + 1;
    into.store = m_waits.Stores();
  }
  store.taken += bytes;
  if (store.taken == store.bytes) m_byte_store.reset();
}

// A store takes the results of the vector instructions that follow it, `data_w` to a row and
// `data_h` rows. Into the temporary buffer a row is its elements, rounded up to 16 bytes, and the
// rest bytes of the output unit; the length must cover the rows.
void Machine::Visit(const DataStoreInst& inst) {
  if (m_waits.TableArriving() &&
      (inst.data_mode == VECTOR_128_MODE || inst.data_mode == VECTOR_512_MODE))
    throw Fault{"a store before the end of a table load is awaited"};
  if (const char* busy = m_waits.Store()) throw Fault{busy};
  m_waits.WriteOut(inst.output_mode == OUT_INTER_TEMP_MODE, inst.report_flag);
  if (inst.data_mode == VECTOR_128_MODE) {
    const bool fifo = inst.output_mode == OUT_M2M_FIFO_MODE;
    if ((inst.output_mode != OUT_INTER_TEMP_MODE && !fifo) || inst.quant_mode != OUT_NO_QUANT)
      throw Fault{"a byte store that converts, or not to the temporary buffer or the FIFO"};
    if (m_byte_store) throw Fault{"a store begins before the one before it has all its data"};
    // The output unit pads what the transfers bring with the rest bytes, which it writes nothing
    // into.
    const uint32_t units = Reg(inst.data_len), rest = Configured(CONFIG_DOUT_REST_BYTE);
    if (rest > units) throw Fault{Describe("a byte store shorter than its rest:", units, rest)};
    m_byte_store = ByteStore{.address = Reg(inst.des_addr) + UploadBase(!fifo && inst.upload_flag),
                             .bytes = (units - rest) * kStoreUnit};
    // Into the FIFO the output unit passes on the `data_w` by `data_h` words of the store; the
    // rest of its units is padding.
    if (fifo) {
      if (!m_fifo.empty())
        throw Fault{"a store into the FIFO before a load has taken what the one before it passed"};
      m_byte_store->fifo = true;
      StoreIntoFifo(std::nullopt);
      m_fifo_from_engines = false;
      m_engine_columns.clear();
      const uint64_t passed = uint64_t{Reg(inst.data_w)} * Reg(inst.data_h) * sizeof(uint32_t);
      if (passed > m_byte_store->bytes)
        throw Fault{Describe("a store into the FIFO of more words than bytes:", passed,
                             m_byte_store->bytes)};
      m_byte_store->passed = static_cast<uint32_t>(passed);
    }
    return;
  }
  if (inst.data_mode == FC_MODE && inst.output_mode == OUT_INTER_TEMP_MODE && engine_values)
    return StoreEngineValues(inst);
  if (inst.data_mode != VECTOR_512_MODE) {
    if (inst.output_mode == OUT_M2M_FIFO_MODE) {
      StoreEnginesIntoFifo(inst);
      m_fifo_from_engines = true;
      FillEngineColumns();
    }
    if (inst.output_mode != OUT_INTER_TEMP_MODE) return;
    // An upload writes into the report area here too, and each word is a write of this store,
    // with its delta, that a load may take only once a wait has seen the store end.
    const Value engines_result = {
        0, 0,
        NewUnknown({.what = "an engine's result", .partial_sums = inst.data_mode == FC_MODE})};
    EngineStore store{.address = Reg(inst.des_addr) + UploadBase(inst.upload_flag),
                      .bytes = Reg(inst.data_len) * kStoreUnit,
                      .format = StoreFormat(inst.quant_mode).value_or(Format::kLinear32),
                      .delta = inst.quant_delta,
                      .result = Activated(inst, engines_result),
                      .store = m_waits.Stores(),
                      .picture = PictureOfRun()};
    m_pooling_store =
        PoolingStore{.number = m_waits.Stores(),
                     .address = store.address,
                     .bytes = store.bytes,
                     .element_bytes = BytesOf(store.format),
                     .rows = Reg(inst.data_h),
                     .row_elements = Reg(inst.data_w) * (inst.m_bond == 0 ? 4 : inst.m_bond),
                     .rest = Configured(CONFIG_DOUT_REST_BYTE),
                     .activation = ActivationOf(inst),
                     .steps = {},
                     .bond = inst.m_bond == 0 ? 4u : static_cast<uint32_t>(inst.m_bond),
                     .plane_bytes = Configured(CONFIG_DOUT_M_ADDR_OFFSET)};
    // Each engine writes its output channel to a plane of its own, as far from the one before as
    // the output unit's row says, unless they are bonded into one. The store only waits for the
    // data: the engines that write are those that are on when the calculation that feeds it
    // starts.
    if (inst.data_mode == CONV_MODE && inst.m_bond == 1) {
      WriteEngineStore();
      store.plane_bytes = Configured(CONFIG_DOUT_M_ADDR_OFFSET);
      store.rows = Reg(inst.data_h);
      store.width = Reg(inst.data_w);
      store.activation = ActivationOf(inst);
      m_engine_store = store;
      return;
    }
    // In the batch arrangement they store a row for each batch item that the batch register
    // counts, each `data_len` units after the one before.
    const bool batch_rows = inst.data_mode == FC_MODE;
    store.plane_bytes = store.bytes;
    store.inner_products = batch_rows;
    m_engine_store = store;
    WriteEngineStore(batch_rows ? Reg(inst.batch_num) : 1);
    return;
  }
  if (m_store) throw Fault{"a store begins before the one before it has all its data"};
  const std::optional<StoreConversion> conversion = ConversionOf(inst.quant_mode);
  if (!conversion) throw Fault{"a store converts in a mode that the model does not know"};
  const Format format = conversion->format;
  Store store{.mode = inst.output_mode,
              .address = 0,
              .width = Reg(inst.data_w),
              .height = Reg(inst.data_h),
              .pitch = 0,
              .format = format,
              .delta = inst.quant_delta,
              .non_linear = conversion->non_linear,
              .upload = inst.upload_flag != 0,
              .position = m_position};
  if (store.width == 0 || store.height == 0) throw Fault{"a store of no data"};
  if (inst.output_mode == OUT_M2M_DIRECT_MODE && format != Format::kLinear32)
    throw Fault{"a store to the input buffer converts"};
  if (inst.output_mode == OUT_M2M_DIRECT_MODE) StoreIntoBuffer(inst, store);
  if (inst.af_type != NO_AF) throw Fault{"a vector store activates"};
  // Through the FIFO the results stream as rows padded as into the temporary buffer, and a load
  // from the FIFO takes them by the lines of its input-buffer row.
  if (inst.output_mode == OUT_M2M_FIFO_MODE && !m_fifo.empty())
    throw Fault{"a store into the FIFO before a load has taken what the one before it passed"};
  if (inst.output_mode == OUT_M2M_FIFO_MODE) {
    m_fifo_from_engines = false;
    m_engine_columns.clear();
  }
  if (inst.output_mode == OUT_INTER_TEMP_MODE || inst.output_mode == OUT_M2M_FIFO_MODE) {
    if (inst.output_mode == OUT_INTER_TEMP_MODE)
      store.address = Reg(inst.des_addr) + UploadBase(inst.upload_flag);
    const uint32_t row_units = (store.width * BytesOf(format) + kStoreUnit - 1) / kStoreUnit;
    // The output unit holds the rest bytes in 8 bits, as the table row does.
    constexpr uint32_t kRestLimit = 256;
    const uint32_t rest = Configured(CONFIG_DOUT_REST_BYTE);
    if (rest >= kRestLimit) throw Fault{"rest bytes beyond 8 bits: " + std::to_string(rest)};
    store.pitch = (row_units + rest) * kStoreUnit;
    if (inst.output_mode == OUT_M2M_FIFO_MODE)
      StoreIntoFifo(FifoLines{
          .row_bytes = store.width * BytesOf(format), .pitch = store.pitch, .rows = store.height});
    const uint64_t units = Reg(inst.data_len);
    if (units * kStoreUnit != uint64_t{store.height} * store.pitch)
      throw Fault{Describe("a store's length in units and its rows' bytes differ:", units,
                           uint64_t{store.height} * store.pitch)};
    // The offset between channels is the test's to read here: a store of the vector unit does not.
    m_store_places.push_back({store.address, Config(CONFIG_DOUT_M_ADDR_OFFSET)});
  }
  m_store = store;
}

// An upload writes into the host's report area, whose address the result registers hold.
uint64_t Machine::UploadBase(bool upload) {
  if (!upload) return 0;
  return Configured(CONFIG_RESULT_ADDR_LOW) + (uint64_t{Configured(CONFIG_RESULT_ADDR_HIGH)} << 32);
}

void Machine::WriteEngineStore(std::optional<uint32_t> planes) {
  if (!m_engine_store) return;
  const EngineStore store = *std::exchange(m_engine_store, std::nullopt);
  if (!planes) {
    planes = 1;
    for (uint32_t engine = 0; engine < m_engines.size(); ++engine) {
      if (m_engines[engine]) planes = engine + 1;
    }
  }
  for (uint32_t plane = 0; plane < *planes; ++plane) {
    const uint64_t first = store.address + uint64_t{plane} * store.plane_bytes;
    // A plane of the batch arrangement is a row of its batch item.
    const bool item_row = store.picture == 0 && store.inner_products;
    m_written_picture = item_row ? static_cast<uint16_t>(plane + 1) : store.picture;
    const Value result = item_row ? Value{0, 0,
                                          NewUnknown({.what = kBatchItemsResults,
                                                      .operands = {store.result},
                                                      .numbers = {plane},
                                                      .picture = *m_written_picture})}
                                  : store.result;
    for (uint32_t at = 0; at < store.bytes; at += BytesOf(store.format)) {
      Cell& cell = Written(first + at, nullptr, store.inner_products);
      cell = {.value = result,
              .format = store.format,
              .delta = store.delta,
              .writes = cell.writes + 1,
              .store = store.store};
    }
  }
  m_written_picture.reset();
}

// An element that the run has loaded back since it wrote it may be written again where the load
// took partial sums of inner products, and what is written again is made of them: the fully
// connected layer stores each input block's products from the engines where the block before left
// its own, once the vector unit has loaded those, and adds them to the sums that the blocks before
// it left, which it loads and stores back where they lay. The last block's sums go there in the
// element size of the layer's consumer, so that a narrower sum lands where another 32-bit sum was
// loaded from: any sum of the inner product may take the place of one. A layer that works in place
// (a normalisation's root of its sums, a decoder's products) likewise stores what the vector unit
// made of what it loaded. A loaded word that the model knows leaves no trace to follow, so any
// result of the vector unit may take its place.
Cell& Machine::Written(uint64_t address, const Value* result, bool inner_products, bool spill) {
  if (runs_per_picture) m_memory.SetPicture(address, PictureOfWrite(address, result));
  const Memory::RunWrite write = m_memory.WriteInRun(address, m_layer_run);
  Cell& cell = m_memory[address];
  if (write.writes > 1 && once_per_layer_run) {
    const bool made_of_it =
        spill ? write.taken_into_gpr_ram
              : write.loaded_back &&
                    (inner_products ||
                     (result && (cell.value.IsKnown() || MadeOf(*result, cell.value.unknown) ||
                                 (MadeOfPartialSums(cell.value) && MadeOfPartialSums(*result)))));
    if (!made_of_it) {
      throw Fault{std::string(write.loaded_back && result
                                  ? "an element loaded back and written again with a result not "
                                    "made of what was loaded"
                                  : "an element written twice in one run of its layer") +
                  ", at " + std::to_string(address)};
    }
  }
  return cell;
}

// A layer's run takes the loop count at its begin: the layers of boxes count their own loops in the
// register too.
uint16_t Machine::PictureOfRun() const { return m_run_picture; }

uint16_t Machine::PictureOfWrite(uint64_t address, const Value* result) const {
  const uint16_t run = PictureOfRun();
  if (run == 0 && picture_at) {
    if (const std::optional<uint16_t> picture = picture_at(m_position, address)) return *picture;
  }
  if (m_written_picture) return *m_written_picture;
  if (run != 0) return run;
  return result ? PictureOf(*result) : 0;
}

std::string Machine::OtherPicture(const Value& value) const {
  std::vector<uint32_t> pending = {value.unknown};
  std::set<uint32_t> seen;
  while (!pending.empty()) {
    const uint32_t unknown = pending.back();
    pending.pop_back();
    if (unknown == 0 || !seen.insert(unknown).second) continue;
    const Origin& origin = m_unknowns[unknown];
    if (origin.what == kOtherPicturesData) {
      return "the data of picture " + std::to_string(origin.numbers[1]) + " that the run of " +
             std::to_string(origin.numbers[0]) + " loads from " + std::to_string(origin.numbers[2]);
    }
    if ((origin.unfilled & kOtherPicture) == 0) continue;
    for (const Value& operand : origin.operands) pending.push_back(operand.unknown);
  }
  return kOtherPicturesData;
}

void Machine::NoteOtherPicture(bool half, const Value& value) {
  if (UnfilledOf(value) & kOtherPicture) m_other_picture_lanes[half] = {m_load, value};
}

const Value* Machine::OtherPictureOfTransfer(bool half) const {
  const OtherPictureLanes& lanes = m_other_picture_lanes[half];
  return lanes.load != 0 && lanes.load >= m_transfer_start[half] ? &lanes.value : nullptr;
}

void Machine::ExpectOwnPicture(const Value& made, const char* what) const {
  if (strict && (UnfilledOf(made) & kOtherPicture))
    throw Fault{std::string(what) + " made of " + OtherPicture(made)};
}

Value Machine::AsLoadedByRun(uint64_t address, const Value& value) {
  const uint16_t run = PictureOfRun();
  const uint16_t held = run != 0 ? m_memory.PictureAt(address) : 0;
  if (held == 0 || held == run) return value;
  return {0, 0,
          NewUnknown({.what = kOtherPicturesData,
                      .operands = {value},
                      .numbers = {run - 1, held - 1, static_cast<int64_t>(address)},
                      .unfilled = kOtherPicture})};
}

// A layer's run begins with a pulse of its begin flag, by which the calculations of the layer
// before have started.
// The engines' done flag is as a flag set leaves it.
void Machine::Visit(const FlagSetInst& inst) {
  if ((inst.bit_list & Bits(FLAG_REG_MIVO_CAL_DONE)).any())
    m_engine_flag = inst.value_flag ? EngineFlag::kRaised : EngineFlag::kDown;
  if (!inst.value_flag || !inst.bit_list.test(static_cast<size_t>(FLAG_REG_LAYRE_BEGIN))) return;
  WriteEngineStore();
  ++m_layer_run;
  const Word& loop = (*m_gprs)[REG_FLX_LOOP_COUNT];
  m_run_picture = runs_per_picture && runs_per_picture(m_position) && loop
                      ? static_cast<uint16_t>(*loop + 1)
                      : 0;
}

// Bits 16 on of the list are the rows of the engine.
void Machine::Visit(const MatrixSetInst& inst) {
  constexpr uint32_t kFirstRowBit = 16;
  if (inst.engine < 0 || static_cast<uint32_t>(inst.engine) >= m_engines.size())
    throw Fault{"a matrix set of an engine that the machine does not have: " +
                std::to_string(inst.engine)};
  m_engines[inst.engine] = inst.engine_valid;
  m_engine_rows[inst.engine] = static_cast<uint32_t>(inst.bit_list.to_ulong() >> kFirstRowBit);
  m_engine_lanes[inst.engine] =
      static_cast<uint32_t>(inst.bit_list.to_ulong() & ((1u << kFirstRowBit) - 1));
}

// In the batch arrangement the engines store a row of `data_w` results for each batch item that
// the batch register counts, each row `data_len` units after the one before, converted as a vector
// store converts.
void Machine::StoreEngineValues(const DataStoreInst& inst) {
  const std::optional<Format> format = StoreFormat(inst.quant_mode);
  if (!format) throw Fault{"an engines' store converts in a mode that the model does not know"};
  const uint64_t address = Reg(inst.des_addr) + UploadBase(inst.upload_flag);
  const uint32_t rows = Reg(inst.batch_num), width = Reg(inst.data_w);
  const uint64_t pitch = uint64_t{Reg(inst.data_len)} * kStoreUnit;
  if (uint64_t{width} * BytesOf(*format) > pitch)
    throw Fault{Describe("an engines' row longer than its length: elements, bytes", width, pitch)};
  const uint32_t store = m_engine_stores++;
  const uint16_t picture = PictureOfRun();
  for (uint32_t row = 0; row < rows; ++row) {
    m_written_picture = picture != 0 ? picture : static_cast<uint16_t>(row + 1);
    for (uint32_t element = 0; element < width; ++element) {
      Cell& cell = Written(address + row * pitch + uint64_t{element} * BytesOf(*format), nullptr,
                           /*inner_products=*/true);
      const std::optional<double> value = engine_values(store, row, element);
      cell.format = *format;
      cell.delta = inst.quant_delta;
      ++cell.writes;
      cell.value = Activated(inst, value ? Value::Exact(*value) : Unknown("an engine's result"));
      if (*format != Format::kLinear32 && cell.value.IsKnown()) {
        const LogCodes codes{*format, inst.quant_delta};
        cell.value = {codes.Down(*value), codes.Up(*value)};
      }
    }
  }
  m_written_picture.reset();
}

// The output unit applies the store's AF type to every result it passes on (the output-unit row's
// fields: the slope of the negative part, the bounds and the range of the lookup). Batch norm alone
// changes nothing that the model follows; the rectifiers and the lookups are the unit's own, so
// their results are unknowns that keep the type and the row's fields.
Value Machine::Activated(const DataStoreInst& inst, const Value& value) {
  const std::optional<std::vector<int64_t>> numbers = ActivationOf(inst);
  return numbers ? Made(kOutputUnitActivation, {value}, *numbers) : value;
}

std::optional<std::vector<int64_t>> Machine::ActivationOf(const DataStoreInst& inst) {
  if (inst.af_type == NO_AF || inst.af_type == ONLY_BATCH_NORM) return std::nullopt;
  const auto field = [&](RegNumList reg) {
    return static_cast<int64_t>(static_cast<int32_t>(Configured(reg)));
  };
  const OutputUnitActivation activation{.af_type = inst.af_type,
                                        .prelu_c = field(CONFIG_DOUT_PRELU_A),
                                        .up_bound = field(CONFIG_DOUT_UP_BOUND),
                                        .lower_bound = field(CONFIG_DOUT_LOWER_BOUND),
                                        .range = field(CONFIG_DOUT_RANGE)};
  return activation.Numbers();
}

void Machine::TakeResult(const Value& result) {
  if (!m_store) throw Fault{"a vector result that no store takes"};
  Store& store = *m_store;
  // ---- Results that go back into the input buffer ----
  // Layers that work inside the buffer compute whole groups of 16 entries, the padding of a line
  // with its elements, and store the elements alone. The upsampling of one map lays its lines out
  // a whole number of groups apart, copies the piece's lines times the groups of a line times 16
  // entries, and each of its stores takes a line's width of them; the max-pooling mask compares
  // whole regions of lines of 16 entries where only the row's channels carry data. What a result
  // made of memory or of entries that nothing filled carries back into the buffer is such
  // padding, and a result made of it is the fault where it leaves the buffer.
  const bool into_buffer = store.mode == OUT_M2M_DIRECT_MODE;
  uint8_t unfilled = strict && !into_buffer ? UnfilledOf(result) : 0;
  // Where the result lies among the store's rows.
  const uint32_t index = store.taken;
  const uint64_t offset = uint64_t{index / store.width} * store.pitch +
                          uint64_t{index % store.width} * BytesOf(store.format);
  if ((unfilled & kNeverStored) && store.mode == OUT_INTER_TEMP_MODE && !store.upload &&
      lane_without_picture && lane_without_picture(store.position, store.address + offset))
    unfilled &= ~kNeverStored;
  if (unfilled & kNeverStored) throw Fault{"a result made of memory that nothing stored"};
  if (unfilled & kOtherPicture) throw Fault{"a result made of " + OtherPicture(result)};
  if (unfilled & kUnloaded) throw Fault{"a result made of the buffer where nothing was loaded"};
  if (unfilled & kPartOfColumn)
    throw Fault{"a result made of a column that a load of the engines' results filled in part"};
  // ---- end ----
  ++store.taken;
  Value value = result;
  if (store.non_linear == NonLinearWord::kInto)
    value = Made(kIntoNonLinearWord, {result}, {store.delta});
  if (store.non_linear == NonLinearWord::kOutOf)
    value = Made(kOutOfNonLinearWord, {result}, {store.delta});
  // The output unit rounds to a code on either side; which one is its business.
  Value stored = value;
  if (store.format != Format::kLinear32 && value.IsKnown()) {
    const LogCodes codes{store.format, store.delta};
    stored = {codes.Down(value.lo), codes.Up(value.hi)};
  }
  if (store.mode == OUT_M2M_FIFO_MODE && !m_engines_take_fifo) {
    m_fifo[static_cast<uint32_t>(offset)] = {
        .value = stored, .format = store.format, .delta = store.delta};
    ServeFifoLoads();
  }
  if (store.mode == OUT_M2M_DIRECT_MODE) {
    if (m_direct_loads.empty())
      throw Fault{"the output unit passes on a result that no load takes"};
    DirectLoad& load = m_direct_loads.front();
    Buffer(load.first, 0) = value;
    Filling(load.load, load.first.pong, EntryPlace(load.first, 0));
    ++load.first.word;
    if (--load.count == 0) m_direct_loads.erase(m_direct_loads.begin());
  } else if (store.mode == OUT_INTER_TEMP_MODE) {
    Cell& cell = Written(store.address + offset, &value);
    cell.store = m_waits.Stores();
    cell.format = store.format;
    cell.delta = store.delta;
    ++cell.writes;
    cell.value = stored;
  }
  if (store.taken == store.width * store.height) m_store.reset();
}

std::vector<Value> Machine::Read(GprId length, GprId source, uint32_t column, bool drained) {
  const uint32_t count = Reg(length), address = Reg(source);
  const Entry first{.pong = (address & 1) != 0,
                    .column = column,
                    .word = address / kVectorLineUnits * kLineWords};
  if (first.word + uint64_t{count} > kColumnEntries) throw Fault{"a vector runs past a column"};
  if (!m_waits.Seen(m_unfollowed[first.pong]))
    throw Fault{"a vector instruction reads a half before a wait has seen a load into it"};
  // The output unit streams the results of an element-wise instruction out while the instruction
  // still reads its half, so that half is free again once the store's end is awaited. A reduction
  // leaves its result in a register, and no store drains its half.
  if (drained) m_waits.Drain(first.pong);
  std::vector<Value> values(count);
  for (uint32_t k = 0; k < count; ++k) {
    Reading(first.pong, EntryPlace(first, k));
    values[k] = Buffer(first, k);
  }
  return values;
}

// The first operand is the column in bits 2 and 3 of the mask, the second that in bits 0 and 1.
std::vector<std::pair<Value, Value>> Machine::ReadPair(GprId length, GprId source, Mask4 mask,
                                                       bool drained) {
  const uint32_t bits = mask.to_ulong();
  const std::vector<Value> first = Read(length, source, bits >> 2, drained);
  const std::vector<Value> second = Read(length, source, bits & 3, drained);
  std::vector<std::pair<Value, Value>> pairs(first.size());
  for (size_t k = 0; k < first.size(); ++k) pairs[k] = {first[k], second[k]};
  return pairs;
}

void Machine::Emit(std::vector<Value> results, bool relu) {
  for (const Value& result : results) TakeResult(relu ? Relu(result) : result);
}

// Each result stands for the step applied to its own operand, rectified where the step's flag
// says so: the rectifier applies to the result, whatever the step computes.
void Machine::Opaque(GprId length, GprId source, Mask2 mask, const char* what, bool relu,
                     const std::vector<int64_t>& numbers) {
  std::vector<Value> values = Read(length, source, mask.to_ulong());
  for (Value& value : values) value = Opened(what, {value}, relu, numbers);
  ++m_open_steps;
  Emit(std::move(values), false);
}

// V_NOP copies its column.
// Its rectifier on an unknown is a step of its own.
void Machine::Visit(const VNOPInst& inst) {
  std::vector<Value> values =
      Read(inst.m_data_len_reg, inst.m_src_ram_addr_reg, inst.m_mask.to_ulong());
  if (inst.m_relu_flag) {
    for (Value& value : values)
      if (!value.IsKnown()) value = Linear(value, Value::Exact(1), Value::Exact(0), true);
  }
  Emit(std::move(values), inst.m_relu_flag);
}

// VS_EMAD makes x * src_reg1 + src_reg0. In the M20_N12 form both scalars are fixed-point words and
// the product is rescaled; in the integer form the words multiply as integers, so that x times
// 4096 is x as 1.0 times x. In the A_N20_X_N12 form the factor has 20 fraction bits and x 12: a
// layer multiplies its channels so by the square root of a small fraction. What the non-linear
// mode makes is the machine's own: an unknown made of x, with the factor and the addend. The
// instruction has no other mode.
void Machine::Visit(const VSEmadInst& inst) {
  constexpr double kFactorOne = 1 << 20;
  // A scalar that a reduction left in its register is a word that the walk knows only where the
  // reduction's result is exact (a softmax scales by its maximum, a normalisation by its sum):
  // where it is not, the step still places its results, but what they are is open.
  const Word& factor_word = inst.m_src_reg1.is_immediate ? Word{inst.m_src_reg1.bits}
                                                         : (*m_gprs)[GprId{inst.m_src_reg1.bits}];
  if (!factor_word || !(*m_gprs)[inst.m_src_reg0]) {
    std::vector<Value> values = Read(inst.m_data_len, inst.m_src_ram_addr, inst.m_mask.to_ulong());
    for (Value& value : values) value = Opened(kMultiplyAddByOpenScalar, {value}, inst.m_relu_flag);
    ++m_open_steps;
    return Emit(std::move(values), inst.m_relu_flag);
  }
  const uint32_t factor = *factor_word;
  const uint32_t addend_word = Reg(inst.m_src_reg0);
  const Value addend = Value::Exact(FixedValue(addend_word));
  std::vector<Value> values = Read(inst.m_data_len, inst.m_src_ram_addr, inst.m_mask.to_ulong());
  if (inst.m_data_mode == EMAD_NON_LINEAR) {
    for (Value& value : values) {
      value = Opened(kNonLinearMultiplyAdd, {value}, inst.m_relu_flag,
                     {static_cast<int32_t>(factor), static_cast<int32_t>(addend_word)});
    }
    ++m_open_steps;
    return Emit(std::move(values), inst.m_relu_flag);
  }
  const auto as_integer = static_cast<double>(static_cast<int32_t>(factor));
  std::optional<double> scale;
  if (inst.m_data_mode == EMAD_M20_N12) scale = FixedValue(factor);
  if (inst.m_data_mode == EMAD_INT) scale = as_integer;
  if (inst.m_data_mode == EMAD_A_N20_X_N12) scale = as_integer / kFactorOne;
  if (!scale)
    throw Fault{"a VS_EMAD in a data mode that it does not have: " +
                std::to_string(static_cast<uint32_t>(inst.m_data_mode))};
  for (Value& value : values) value = Linear(value, Value::Exact(*scale), addend, inst.m_relu_flag);
  Emit(std::move(values), inst.m_relu_flag);
}

// V_RELU keeps what is not negative and multiplies the rest by the slope, a fixed-point word.
void Machine::Visit(const VReluInst& inst) {
  const uint32_t slope_word =
      inst.m_src_reg.is_immediate ? inst.m_src_reg.bits : Reg(GprId{inst.m_src_reg.bits});
  const Value slope = Value::Exact(FixedValue(slope_word));
  std::vector<Value> values = Read(inst.m_data_len, inst.m_src_ram_addr, inst.m_mask.to_ulong());
  for (Value& value : values) {
    if (!value.IsKnown()) value = Made(kRectifier, {value}, {static_cast<int32_t>(slope_word)});
    if (!value.IsKnown() || value.lo >= 0) continue;
    const Value negative = Round(Mul({value.lo, std::min(value.hi, 0.0)}, slope));
    value = value.hi <= 0 ? negative
                          : Value{std::min(negative.lo, 0.0), std::max(negative.hi, value.hi)};
  }
  Emit(std::move(values), false);
}

// Where two open results meet, the result stands for both.
template <typename T>
void Machine::Pair(const T& inst, auto operation, bool open_pairs) {
  std::vector<Value> results;
  bool opened = false;
  for (const auto& [first, second] :
       ReadPair(inst.m_data_len_reg, inst.m_src_ram_addr_reg, inst.m_mask)) {
    const bool both =
        open_pairs && !first.IsKnown() && !second.IsKnown() && first.unknown != second.unknown;
    opened = opened || both;
    results.push_back(both ? Opened(kTwoOpenResults, {first, second}, inst.m_relu_flag)
                           : operation(first, second));
  }
  if (opened) ++m_open_steps;
  Emit(std::move(results), inst.m_relu_flag);
}

// A sum, difference or product of an unknown and a known value is a linear step on the unknown.
void Machine::Visit(const VVEAddInst& inst) {
  const Value one = Value::Exact(1);
  Pair(inst, [&](const Value& a, const Value& b) {
    if (a.IsKnown() && b.IsKnown()) return Add(a, b);
    return a.IsKnown() ? Linear(b, one, a, inst.m_relu_flag) : Linear(a, one, b, inst.m_relu_flag);
  });
}

// The first operand less the second; the non-linear form is left to the machine, which makes an
// unknown of the two. The instruction has no other form.
void Machine::Visit(const VVESubInst& inst) {
  if (inst.m_data_mode != ESUB_LINEAR && inst.m_data_mode != ESUB_NON_LINEAR)
    throw Fault{"a VV_ESUB in a data mode that it does not have: " +
                std::to_string(static_cast<uint32_t>(inst.m_data_mode))};
  const bool linear = inst.m_data_mode == ESUB_LINEAR;
  Pair(
      inst,
      [&](const Value& a, const Value& b) {
        if (!linear) return Opened(kNonLinearSubtraction, {a, b}, inst.m_relu_flag);
        if (!a.IsKnown() || !b.IsKnown())
          return a.IsKnown()
                     ? Linear(b, Value::Exact(-1), a, inst.m_relu_flag)
                     : Linear(a, Value::Exact(1), Sub(Value::Exact(0), b), inst.m_relu_flag);
        return Sub(a, b);
      },
      linear);
  if (!linear) ++m_open_steps;
}

// The product of two fixed-point words, rescaled. The data mode is the number format of the
// multiply, as for SS_MUL: in M20_N12 both operands are words with 12 fraction bits. What the unit
// makes in INT_S32 is left to the machine, so it is an unknown, however plain the operands; the
// instruction has no other mode.
void Machine::Visit(const VVEMulInst& inst) {
  if (inst.m_data_mode > static_cast<uint32_t>(M20_N12))
    throw Fault{"a VV_EMUL in a data mode that it does not have: " +
                std::to_string(inst.m_data_mode)};
  const bool fixed = inst.m_data_mode == static_cast<uint32_t>(M20_N12);
  Pair(inst, [&](const Value& a, const Value& b) {
    return fixed ? Linear(a, b, Value::Exact(0), inst.m_relu_flag)
                 : Opened("a product in a data mode other than M20_N12", {a, b}, inst.m_relu_flag);
  });
  if (!fixed) ++m_open_steps;
}

void Machine::Visit(const VVGTMInst& inst) { Pair(inst, Max); }
void Machine::Visit(const VVLTMInst& inst) { Pair(inst, Min); }

// A comparison that the rounding can tip either way is an unknown.
void Machine::Visit(const VVGTInst& inst) {
  const uint32_t id = NewUnknown("a comparison within the rounding");
  Pair(inst, [&](const Value& a, const Value& b) {
    if (a.IsKnown() && b.IsKnown() && a.lo > b.hi) return Flag(true);
    if (a.IsKnown() && b.IsKnown() && a.hi <= b.lo) return Flag(false);
    return Value{0, 0, a.unknown ? a.unknown : (b.unknown ? b.unknown : id)};
  });
}

void Machine::Visit(const VVEQInst& inst) {
  const uint32_t id = NewUnknown("a comparison within the rounding");
  Pair(inst, [&](const Value& a, const Value& b) {
    if (a.IsExact() && b.IsExact()) return Flag(a.lo == b.lo);
    if (a.IsKnown() && b.IsKnown() && (a.hi < b.lo || b.hi < a.lo)) return Flag(false);
    return Value{0, 0, a.unknown ? a.unknown : (b.unknown ? b.unknown : id)};
  });
}

void Machine::Visit(const VVAndInst& inst) {
  Pair(inst, [&](const Value& a, const Value& b) {
    const auto x = FlagOf(a), y = FlagOf(b);
    return x && y ? Flag(*x && *y) : Made(kBitwiseAnd, {a, b});
  });
}

void Machine::Visit(const VVORInst& inst) {
  Pair(inst, [&](const Value& a, const Value& b) {
    const auto x = FlagOf(a), y = FlagOf(b);
    return x && y ? Flag(*x || *y) : Made(kBitwiseOr, {a, b});
  });
}

// VV_XOR, the third of the bitwise operations, likewise; the YOLO v2 decoder combines its flags
// with it.
void Machine::Visit(const VVXORInst& inst) {
  Pair(inst, [&](const Value& a, const Value& b) {
    const auto x = FlagOf(a), y = FlagOf(b);
    return x && y ? Flag(*x != *y) : Made(kBitwiseXor, {a, b});
  });
}

void Machine::Visit(const VNOTInst& inst) {
  std::vector<Value> values =
      Read(inst.m_data_len_reg, inst.m_src_ram_addr_reg, inst.m_mask.to_ulong());
  for (Value& value : values) {
    const auto flag = FlagOf(value);
    value = flag ? Flag(!*flag) : Made(kBitwiseNot, {value});
  }
  Emit(std::move(values), inst.m_relu_flag);
}

// The reductions leave their result in a register, a fixed-point word. How the unit rounds a sum
// of products is its own business, so only an exact result is known.
// Its result goes to a register, where no store judges what it was made of, so the reduction
// itself may take nothing that nothing filled.
void Machine::Reduce(const std::vector<Value>& values, auto combine) {
  std::optional<Value> result;
  uint8_t unfilled = 0;
  for (const Value& value : values) {
    if (strict) unfilled |= UnfilledOf(value);
    result = result ? combine(*result, value) : value;
  }
  if (unfilled & kNeverStored) throw Fault{"a reduction of memory that nothing stored"};
  if (unfilled & kOtherPicture) throw Fault{"a reduction of another picture's data"};
  if (unfilled & kUnloaded) throw Fault{"a reduction of the buffer where nothing was loaded"};
  if (unfilled & kPartOfColumn)
    throw Fault{"a reduction of a column that a load of the engines' results filled in part"};
  m_last_reduced = result.value_or(Value{});
  if (result && result->IsExact() && OnGrid(result->lo))
    m_unit_result =
        static_cast<uint32_t>(static_cast<int32_t>(std::llround(result->lo * kWordOne)));
}

void Machine::Visit(const VSumInst& inst) {
  Reduce(Read(inst.m_read_data_len, inst.m_src_ram_addr, inst.m_mask.to_ulong(), false), Add);
}

void Machine::Visit(const VMaxInst& inst) {
  Reduce(Read(inst.m_read_data_len, inst.m_src_ram_addr, inst.m_mask.to_ulong(), false), Max);
}

void Machine::Visit(const VMinInst& inst) {
  Reduce(Read(inst.m_read_data_len, inst.m_src_ram_addr, inst.m_mask.to_ulong(), false), Min);
}

// VV_MUL sums the products of its two columns.
void Machine::Visit(const VVMulInst& inst) {
  std::vector<Value> products;
  for (const auto& [first, second] :
       ReadPair(inst.m_read_data_len, inst.m_src_ram_addr, inst.m_mask, false))
    products.push_back(Round(Mul(first, second)));
  Reduce(products, Add);
}

// A GPR load takes `data_len` bytes of the temporary buffer (the address as the walk takes it) back
// into the GPR RAM.
void Machine::Visit(const GPRLoadInst& inst) {
  if (inst.base_type != INTER_TEMP_TYPE) return;
  const uint64_t address = Reg(inst.src_ddr_addr_low);
  for (uint32_t at = 0; at < Reg(inst.data_len); at += sizeof(uint32_t)) {
    if (At(address + at)) m_memory.LoadBack(address + at, /*into_gpr_ram=*/true);
  }
}

// A GPR store writes `data_len` bytes of the GPR RAM, from the line of its source on, to DDR; an
// upload writes them into the report area. A layer that keeps a value for each position spills the
// GPR RAM into its work area a block at a time and takes the blocks back into the GPR RAM in a
// later stage; the next slice of its positions spills its own into the same blocks. So a store of
// the GPR RAM may write again, in one run of its layer, what a load of the GPR RAM has taken back
// since the last write, and nothing else: a vector load of the block does not free it.
void Machine::Visit(const GPRStoreInst& inst) {
  m_waits.GprStore();
  const uint64_t address = Reg(inst.des_addr) + UploadBase(inst.upload_flag);
  const uint32_t first = Reg(inst.src_ram_addr) * 4, bytes = Reg(inst.data_len);
  for (uint32_t k = 0; k < bytes / sizeof(uint32_t); ++k) {
    const Word word = first + k < m_gpr_ram.size() ? m_gpr_ram[first + k] : std::nullopt;
    Cell& cell = Written(address + sizeof(uint32_t) * k, nullptr, false, /*spill=*/true);
    const uint32_t writes = cell.writes;
    cell = {.value = word ? Value::Exact(FixedValue(*word))
                          : Unknown("a GPR RAM word that the walk does not know"),
            .format = Format::kLinear32,
            .writes = writes + 1};
  }
}

}  // namespace tarlen

namespace tarlen {
namespace {

// The codes in order of their values: zero is 0, index m of a positive value m + 1, of a negative
// value -m.
int64_t Ordinal(const LogCodes& codes, double value) {
  if (value == 0) return 0;
  const int64_t index = std::llround(IndexOf(codes, std::abs(value)));
  return value > 0 ? index + 1 : -index;
}

constexpr size_t kReportedElements = 5;

}  // namespace

MapInMemory MapInMemory::Rows(uint64_t address, const Blob& shape, Format format, int32_t delta,
                              uint32_t align) {
  return Rows(address, static_cast<uint32_t>(shape.Channels()),
              static_cast<uint32_t>(shape.Height()), static_cast<uint32_t>(shape.Width()), format,
              delta, align);
}

MapInMemory MapInMemory::Rows(uint64_t address, uint32_t channels, uint32_t height, uint32_t width,
                              Format format, int32_t delta, uint32_t align) {
  const uint32_t row = (width * BytesOf(format) + align - 1) / align * align;
  return {.address = address,
          .channels = channels,
          .height = height,
          .width = width,
          .format = format,
          .delta = delta,
          .row_pitch = row,
          .plane_pitch = row * height};
}

MapInMemory MapInMemory::Vector(uint64_t address, uint32_t count, Format format, int32_t delta,
                                uint32_t align) {
  const uint32_t row = (count * BytesOf(format) + align - 1) / align * align;
  return {.address = address,
          .channels = 1,
          .height = 1,
          .width = count,
          .format = format,
          .delta = delta,
          .row_pitch = row,
          .plane_pitch = row};
}

uint64_t MapInMemory::AddressOf(uint32_t index) const {
  const uint32_t column = index % width, row = index / width % height,
                 channel = index / (width * height);
  return address + uint64_t{channel} * plane_pitch + uint64_t{row} * row_pitch +
         uint64_t{column} * BytesOf(format);
}

void PutMap(Machine& machine, const MapInMemory& map, std::span<const double> values) {
  ASSERT_EQ(values.size(), map.Count());
  machine.PutExtent(map.address, map.address + uint64_t{map.channels} * map.plane_pitch);
  for (uint32_t i = 0; i < map.Count(); ++i) {
    machine.Put(map.AddressOf(i),
                {.value = Value::Exact(values[i]), .format = map.format, .delta = map.delta});
  }
}

uint32_t ExpectMap(const Machine& machine, const MapInMemory& map, std::span<const double> expected,
                   double slack) {
  EXPECT_EQ(expected.size(), map.Count());
  const LogCodes codes{map.format, map.delta};
  uint32_t widest = 0;
  size_t failures = 0;
  const auto fail = [&](uint32_t index, const std::string& what) {
    if (++failures > kReportedElements) return;
    const uint32_t plane = map.width * map.height;
    ADD_FAILURE() << "element " << index / plane << ", " << index / map.width % map.height << ", "
                  << index % map.width << ": " << what;
  };
  for (uint32_t i = 0; i < std::min<size_t>(expected.size(), map.Count()); ++i) {
    const Cell* cell = machine.At(map.AddressOf(i));
    if (!cell) {
      fail(i, "never stored");
      continue;
    }
    if (cell->writes != 1) fail(i, "stored " + std::to_string(cell->writes) + " times");
    if (cell->format != map.format) {
      fail(i, "stored in another format");
      continue;
    }
    if (!cell->value.IsKnown()) {
      fail(i, "depends on an unknown: " + machine.Unknown(cell->value));
      continue;
    }
    std::ostringstream text;
    if (map.format == Format::kLinear32) {
      const double margin = slack + 1e-9;
      text << expected[i] << " outside [" << cell->value.lo << ", " << cell->value.hi << "]";
      if (expected[i] < cell->value.lo - margin || expected[i] > cell->value.hi + margin)
        fail(i, text.str());
      continue;
    }
    // A code read with another delta than it was stored with stands for another value.
    const double factor = std::exp2((map.delta - cell->delta) / kDeltaOctave);
    const double lo = codes.Down(cell->value.lo * factor), hi = codes.Up(cell->value.hi * factor);
    const double lowest = codes.Nearest(expected[i] - slack);
    const double highest = codes.Nearest(expected[i] + slack);
    const double margin = 1e-9 * std::max(std::abs(lo), std::abs(hi));
    text << "the code of " << expected[i] << " (" << codes.Nearest(expected[i]) << ") outside ["
         << lo << ", " << hi << "]";
    if (highest < lo - margin || lowest > hi + margin) fail(i, text.str());
    widest =
        std::max<uint32_t>(widest, static_cast<uint32_t>(Ordinal(codes, hi) - Ordinal(codes, lo)));
  }
  if (failures > kReportedElements)
    ADD_FAILURE() << failures - kReportedElements << " more elements fail";
  return widest;
}

}  // namespace tarlen

namespace tarlen {

// The machine leaves a pooling's meaning open beyond its registers; the layers on the pooling unit
// give it. The source names the line of the block's first input row for the channels in the lanes,
// its half in bit 0, as the loads count lines; the length counts tiles of sixteen output columns,
// row by row of the store; the height extent counts the input rows of the block, below which lies
// the bottom pad, and the pads the rows and columns of padding before its first input row and
// column. The output unit's row in force gives the window, its strides, the output width, the
// column where the right pad begins, and the engines' RAM offsets: the lines from one run of
// sixteen input columns to the next and from one input row to the next (those of the input
// buffer's row place the loads). Each engine that is on takes a channel, the lanes from the
// mask's start on, one or two of them by the calculation type, for the output columns that its
// matrix row names, and writes its results into its plane of the store in force, or into its place
// in a bond of four.
void Machine::Visit(const PoolCalcInst& inst) {
  if (m_waits.TableArriving())
    throw Fault{"an engine step before the end of a table load is awaited"};
  const uint32_t source = Reg(inst.m_src_ram_addr_reg);
  if (!m_waits.Seen(m_unfollowed[source & 1]))
    throw Fault{"a pooling reads a half before a wait has seen a load into it"};
  if (!m_pooling_store) {
    // What goes through the FIFO is the engines' own, but they read their half all the same.
    if (m_fifo_from_engines) {
      if (!m_waits.Seen(m_last_lanes_load[source & 1]))
        throw Fault{"a pooling into the FIFO reads a half before a wait has seen its loads"};
      if (const Value* other = OtherPictureOfTransfer(source & 1))
        ExpectOwnPicture(*other, "a pooling into the FIFO");
      EnginesRead(source & 1);
      return;
    }
    throw Fault{"an engine step whose results no store takes"};
  }
  PoolingStore& store = *m_pooling_store;
  if (store.pooled) throw Fault{"a second pooling into one store"};
  const DoutMivoParaTableItem* row = m_rows.dout ? m_rows.dout(m_dout_row) : nullptr;
  if (!row) throw Fault{"a pooling without an output-unit row"};

  // The store's rows are laid out as a vector store's: each its elements, rounded up to whole
  // units, and the output unit's rest bytes.
  const uint32_t width = row->m_dout_width, tiles = (width + kBanks - 1) / kBanks;
  const uint32_t length = Reg(inst.m_data_len_reg), extent = Reg(inst.m_data_h_extent_reg);
  if (tiles == 0 || length % tiles)
    throw Fault{Describe("a pooling's length is no whole number of rows of tiles: length, tiles",
                         length, tiles)};
  const uint32_t rows = length / tiles;
  if (rows != store.rows || uint64_t{width} * store.bond != store.row_elements)
    throw Fault{Describe("a pooling makes other rows than its store takes: rows, stored rows", rows,
                         store.rows)};
  const uint64_t row_pitch =
      ((uint64_t{store.row_elements} * store.element_bytes + kStoreUnit - 1) / kStoreUnit +
       store.rest) *
      kStoreUnit;
  if (rows * row_pitch != store.bytes)
    throw Fault{Describe("the engines' store of a pooling: its bytes and its rows' bytes differ:",
                         store.bytes, rows * row_pitch)};

  const uint32_t calc_bytes = inst.m_calc_type ? 2 : 1;
  const auto first_lane = static_cast<uint32_t>(inst.m_mask_start.to_ulong());
  const auto lanes = static_cast<uint32_t>(inst.m_mask.to_ulong());
  if (lanes == 0 || first_lane + lanes > kStoreUnit || lanes % calc_bytes)
    throw Fault{Describe("a pooling's lanes leave the line or split an element: mask_start, mask",
                         first_lane, lanes)};
  // The row divides the engines' steps by its deconvolution strides (its derived quotients), so a
  // pooling reads them; what a pooling makes of a stride other than 1 no layer says.
  if (row->m_kernel_width == 0 || row->m_kernel_height == 0 || row->m_conv_stride_w == 0 ||
      row->m_conv_stride_h == 0 || row->m_dilation_width > 1 || row->m_dilation_height > 1 ||
      row->m_deconv_stride_w != 1 || row->m_deconv_stride_h != 1)
    throw Fault{"a pooling of windows that the model does not follow"};
  if (row->m_pad_r_locate < inst.m_pad_l) throw Fault{"a pooling whose right pad comes first"};
  const uint32_t columns = row->m_pad_r_locate - inst.m_pad_l;
  const uint32_t step = std::max<uint32_t>(Configured(CONFIG_IBD_W_STEP), 1);
  const uint32_t w_offset = row->m_din_w_ram_offset;
  const uint32_t h_offset = row->m_din_h_ram_offset;
  // The height extent counts the block's input rows: below them lies the bottom pad, so that a
  // window's row within the extent but past the lines that the block's loads filled pools what an
  // earlier block left there.
  const int64_t last_read =
      std::min<int64_t>(int64_t{extent} - 1, int64_t{rows - 1} * row->m_conv_stride_h +
                                                 row->m_kernel_height - 1 - inst.m_pad_u);
  // Lines count as in a load: past the last line of the ping half they go on in the pong half.
  if (last_read >= 0) {
    const uint64_t line_index =
        LineGoingOn(source + 2 * (static_cast<uint64_t>(last_read) * h_offset));
    const uint64_t filled = m_transfer_lines[line_index & 1];
    if (filled != 0 && line_index < 2 * kBankLines && line_index / 2 >= filled)
      throw Fault{Describe("a pooling reads a row past the lines its block's loads filled:",
                           line_index / 2, filled)};
  }

  // The engines read the half until the store of their results ends, and so the other half where
  // their lines run on into it.
  m_waits.Drain(source & 1);
  EnginesRead(source & 1);
  ++m_open_steps;
  const uint64_t number = m_engine_steps.size() + 1;
  const std::vector<int64_t> numbers{static_cast<int64_t>(inst.m_mode_flag), inst.m_calc_type,
                                     static_cast<int64_t>(number), m_dout_row};
  // The cells of one position of a window, by the addresses that their loads brought them from. A
  // byte that a load of an earlier transfer into the half left there is not the pooling's.
  const auto read_position = [&](std::vector<uint64_t>& cells, std::vector<Value>& codes,
                                 uint64_t line_index, uint32_t bank, uint32_t lane) {
    line_index = LineGoingOn(line_index);
    if (line_index >= 2 * kBankLines) throw Fault{"a pooling runs past the buffer's lines"};
    const bool pong = (line_index & 1) != 0;
    if (pong != ((source & 1) != 0)) {
      m_waits.Drain(pong);
      EnginesRead(pong);
    }
    const uint32_t place =
        bank * kBankBytes + static_cast<uint32_t>(line_index / 2) * kStoreUnit + lane;
    const std::vector<ByteSource>& sources = m_byte_sources[pong];
    for (uint32_t b = 0; b < calc_bytes; ++b) {
      Reading(pong, kBytePlaces + place + b);
      if (sources.empty()) continue;
      const ByteSource& cell = sources[place + b];
      if (cell.load == 0 || cell.load < m_transfer_start[pong]) continue;
      cells.push_back(cell.address);
      if (const Cell* code = m_bytes[pong].Find(place + b)) codes.push_back(code->value);
    }
    // The calculation type tells the engines the width of the codes they pool. Engines of 8 bits
    // may take the two bytes of a 16-bit code apart, one each, where a window is one position:
    // that moves the code unchanged. The width is known only of codes that a load of the
    // pooling's own transfer put into the half as they lay in memory, lane by lane or byte by
    // byte (narrowing them on the way or not), after the half was last filled in another way.
    // So is the width of the codes that a load narrowed from 32-bit words into the lanes, where
    // that load filled the half last.
    const Narrowed& narrowed = m_narrowed[pong];
    const bool narrowed_last = narrowed.load != 0 && narrowed.load == m_filled_otherwise[pong] &&
                               narrowed.load > m_last_lanes_load[pong];
    const Cell* first = m_bytes[pong].Find(place);
    if (!narrowed_last &&
        (!first || sources.empty() || sources[place].load < m_transfer_start[pong] ||
         sources[place].load <= m_filled_otherwise[pong] ||
         (first->format != Format::kLog8 && first->format != Format::kLog16)))
      return;
    const uint32_t code_bytes = narrowed_last ? narrowed.code_bytes : BytesOf(first->format);
    if (code_bytes == calc_bytes) return;
    const uint32_t next_engine = (lane - first_lane) / calc_bytes + 1;
    const bool bytes_apart = calc_bytes == 1 && lane + 1 < first_lane + lanes &&
                             next_engine < m_engines.size() && m_engines[next_engine] &&
                             row->m_kernel_width * row->m_kernel_height == 1;
    if (!bytes_apart)
      throw Fault{
          Describe("a pooling's calculation type names another width than its codes': "
                   "bytes, code bytes",
                   calc_bytes, code_bytes)};
  };
  for (uint32_t engine = 0; engine < lanes / calc_bytes; ++engine) {
    if (engine >= m_engines.size() || !m_engines[engine]) continue;
    const uint32_t lane = first_lane + engine * calc_bytes;
    const uint64_t plane = store.bond == 1 ? uint64_t{engine} * store.plane_bytes : 0;
    for (uint32_t y = 0; y < rows; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        if ((m_engine_rows[engine] >> (x % kBanks) & 1) == 0) continue;
        std::vector<uint64_t> cells;
        std::vector<Value> codes;
        for (uint32_t ky = 0; ky < row->m_kernel_height; ++ky) {
          const int64_t in_y = int64_t{y} * row->m_conv_stride_h + ky - inst.m_pad_u;
          if (in_y < 0 || in_y >= extent) continue;
          for (uint32_t kx = 0; kx < row->m_kernel_width; ++kx) {
            const int64_t in_x = int64_t{x} * row->m_conv_stride_w + kx - inst.m_pad_l;
            if (in_x < 0 || in_x >= columns) continue;
            const RowPlace in_row = PlaceInRow(static_cast<uint32_t>(in_x), step, w_offset);
            read_position(cells, codes, source + 2 * (in_row.lines + uint64_t(in_y) * h_offset),
                          in_row.bank, lane);
          }
        }
        const uint64_t at =
            store.address + plane + y * row_pitch +
            (uint64_t{x} * store.bond + (store.bond == 1 ? 0 : engine)) * store.element_bytes;
        Cell* const cell = m_memory.Find(at);
        if (!cell || cell->store != store.number)
          throw Fault{"a pooled element that its store does not write, at " + std::to_string(at)};
        Value made{0, 0,
                   NewUnknown({.what = kPooledWindow,
                               .operands = std::move(codes),
                               .numbers = numbers,
                               .step = m_open_steps,
                               .cells = std::move(cells)})};
        if (store.activation) made = Made(kOutputUnitActivation, {made}, *store.activation);
        ExpectOwnPicture(made, "a pooled window");
        cell->value = made;
      }
    }
  }
  m_engine_steps.push_back({.number = number,
                            .store = store.number,
                            .store_address = store.address,
                            .dout_row = m_dout_row,
                            .kernel_w = row->m_kernel_width,
                            .kernel_h = row->m_kernel_height,
                            .rounds = row->m_cal_round_num,
                            .first_lane = first_lane,
                            .lanes = lanes});
  store.pooled = true;
  m_engine_running = true;
  m_flag_down_at_last_step = m_engine_flag == EngineFlag::kDown;
  m_engine_flag = EngineFlag::kRaised;
}

}  // namespace tarlen

namespace tarlen {

// The description names a pooling's registers and leaves the rest to the machine. The layers'
// layout gives them their meaning: the source is the buffer's address of the window's first
// position, its half in bit 0; the rounds count the window's positions, row by row of the kernel's
// width; the length counts tiles of sixteen engine rows; the mask names the lanes from the first on
// (none are sixteen). Where the loads gave each position lines of its own, a pooling reads the
// lanes of each RAM that an engine in use has a row in; where positions lie side by side, sixteen
// to a line, bits 1 to 4 of the source name the first one's RAM and the window's positions follow
// it across the RAMs and on into the next line of the RAMs, and a pooling has one tile. Where a
// further tile lies the description leaves open too: the position-sensitive layer's layout, the
// one that pools more than one, puts the next sixteen RAMs' worth of a row after the width step's
// positions of the row, each the W RAM offset's lines, and the model takes that placement from it.
// Of a further tile the output unit keeps the results of the rows within its width, and the
// pooling reads only those; a tile that holds none of them is a length the width does not have.
void Machine::Visit(const ROIPoolCalcInst& inst) {
  if (!m_pooling_store) throw Fault{"an engine step whose results no store takes"};
  // The store's rows are laid out as a vector store's: each row its elements, rounded up to whole
  // units, and the output unit's rest bytes; its length covers them.
  if (const PoolingStore& store = *m_pooling_store; store.steps.empty()) {
    const uint64_t row_units =
        (uint64_t{store.row_elements} * store.element_bytes + kStoreUnit - 1) / kStoreUnit +
        store.rest;
    if (uint64_t{store.rows} * row_units * kStoreUnit != store.bytes)
      throw Fault{Describe("the engines' store of poolings: its bytes and its rows' bytes differ:",
                           store.bytes, uint64_t{store.rows} * row_units * kStoreUnit)};
  }
  const uint32_t source = Reg(inst.m_src_ram_addr_reg);
  const uint32_t tiles = Reg(inst.m_data_len_reg);
  const DoutMivoParaTableItem* dout = m_rows.dout ? m_rows.dout(m_dout_row) : nullptr;
  const uint64_t kept_rows = dout ? dout->m_dout_width : 0;
  if (tiles == 0 ||
      (tiles != 1 && (!m_own_lines[source & 1] || (tiles - 1) * uint64_t{kBanks} >= kept_rows)))
    throw Fault{"a pooling of a region with a length of " + std::to_string(tiles) +
                " tiles of engine rows"};
  const auto lanes = static_cast<uint32_t>(inst.m_mask.to_ulong());
  EngineStep step{.number = m_engine_steps.size() + 1,
                  .store = m_pooling_store->number,
                  .store_address = m_pooling_store->address,
                  .dout_row = m_dout_row,
                  .kernel_w = Reg(inst.m_kernel_w_reg),
                  .kernel_h = Reg(inst.m_kernel_h_reg),
                  .rounds = Reg(inst.m_calc_round_num_reg),
                  .first_lane = static_cast<uint32_t>(inst.m_mask_start.to_ulong()),
                  .lanes = lanes == 0 ? kStoreUnit : lanes,
                  .transpose = inst.m_transpose_flag};
  if (step.kernel_w == 0) throw Fault{"a pooling of a region of no width"};
  if (step.first_lane + step.lanes > kStoreUnit)
    throw Fault{Describe("a pooling's lanes leave the line: mask_start, mask", step.first_lane,
                         step.lanes)};
  uint32_t rows = 0;
  for (size_t engine = 0; engine < m_engines.size(); ++engine)
    if (m_engines[engine]) rows |= m_engine_rows[engine];
  if (rows == 0) throw Fault{"a pooling with no engine row in use"};
  const uint32_t w_offset = Configured(CONFIG_IBD_W_RAM_OFFSET);
  const uint32_t h_offset = Configured(CONFIG_IBD_H_RAM_OFFSET);
  const uint64_t first_line = uint64_t{source / kLoadLineUnits} * 2 + (source & 1);
  const uint32_t first_bank = source / kVectorLineUnits % kBanks;
  EnginesRead(source & 1);
  const uint64_t tile_lines = uint64_t{Configured(CONFIG_IBD_W_STEP)} * w_offset;
  std::vector<Value> operands;
  for (uint32_t k = 0; k < step.rounds; ++k) {
    const uint64_t y = k / step.kernel_w, x = k % step.kernel_w;
    if (m_own_lines[source & 1]) {
      for (uint64_t tile = 0; tile < tiles; ++tile) {
        for (uint32_t row = 0; row < kBanks; ++row) {
          if ((rows >> row & 1) == 0) continue;
          if (tile > 0 && tile * kBanks + row >= kept_rows) break;
          PoolPosition(step, operands,
                       first_line + 2 * (tile * tile_lines + x * w_offset + y * h_offset),
                       (first_bank + row) % kBanks, step.first_lane, step.lanes);
        }
      }
    } else {
      const uint64_t position = first_bank + x;
      PoolPosition(step, operands, first_line + 2 * (position / kBanks * w_offset + y * h_offset),
                   static_cast<uint32_t>(position % kBanks), step.first_lane, step.lanes);
    }
  }
  step.result = Opened(kRoiPooling, std::move(operands), false,
                       {step.kernel_w, step.kernel_h, step.rounds, step.first_lane, step.lanes,
                        step.transpose, static_cast<int64_t>(inst.m_mode_flag)});
  ++m_open_steps;
  m_pooling_store->steps.push_back(step.result);
  m_engine_steps.push_back(std::move(step));
  m_engine_running = true;
  m_flag_down_at_last_step = m_engine_flag == EngineFlag::kDown;
  m_engine_flag = EngineFlag::kRaised;
}

// Lines count as in a load: past the last line of the ping half they go on in the pong half. A
// byte that a load of an earlier transfer into the half left there is not the pooling's.
void Machine::PoolPosition(EngineStep& step, std::vector<Value>& operands, uint64_t line_index,
                           uint32_t bank, uint32_t first_lane, uint32_t lanes) {
  line_index = LineGoingOn(line_index);
  if (line_index >= 2 * kBankLines) throw Fault{"a pooling runs past the buffer's lines"};
  const bool pong = (line_index & 1) != 0;
  EnginesRead(pong);
  const uint32_t place =
      bank * kBankBytes + static_cast<uint32_t>(line_index / 2) * kStoreUnit + first_lane;
  for (uint32_t b = 0; b < lanes; ++b) {
    Reading(pong, kBytePlaces + place + b);
    const std::vector<ByteSource>& sources = m_byte_sources[pong];
    if (sources.empty() || sources[place + b].load == 0 ||
        sources[place + b].load < m_transfer_start[pong])
      continue;
    const Cell* cell = m_bytes[pong].Find(place + b);
    if (!cell) continue;
    operands.push_back(cell->value);
    step.cells.push_back(sources[place + b].address);
  }
}

// The store's elements are the engines' results of the steps that fed it, as the output unit
// passes them on with the store's AF type.
void Machine::EndPoolingStore() {
  if (!m_pooling_store) return;
  const PoolingStore store = *std::exchange(m_pooling_store, std::nullopt);
  if (store.pooled) m_engine_running = false;
  if (store.steps.empty()) return;
  // The store has all its data once the steps that make it have ended.
  m_engine_running = false;
  Value made = Made(kEngineResults, store.steps);
  if (store.activation) made = Made(kOutputUnitActivation, {made}, *store.activation);
  ExpectOwnPicture(made, "the engines' results");
  for (uint64_t at = store.address; at < store.address + store.bytes; at += store.element_bytes) {
    Cell& cell = m_memory[at];
    if (cell.store == store.number) cell.value = made;
  }
}

}  // namespace tarlen

namespace tarlen {
namespace {

// A row of the parameter RAM is 64 bytes: 16 for each engine. Its addresses count two units a
// row, and bit 0 picks the half.
constexpr uint32_t kParaRowBytes = 64;
constexpr uint32_t kParaRowUnits = 2;
constexpr uint32_t kEngineSlotBytes = 16;
// A 16-bit kernel takes all four slots of a row, in quarters of its rounds.
constexpr uint32_t kSlotsPerRow = 4;

uint32_t Ceil(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

}  // namespace

// A wait on a half's flag of the parameter RAM sees the oldest reported load into that half that
// no wait has seen, and every load into that half issued before it, but none into the other half:
// each half has a flag of its own. One on FLAG_REG_KERNEL_RELOAD_DONE returns
// once the engines have taken the kernels that they were given.
void Machine::WaitForKernels(FlagBits bits) {
  if ((bits & Bits(FLAG_REG_KERNEL_RELOAD_DONE)).any()) m_kernels_taking = {};
  const FlagRegisterId para_flags[] = {FLAG_REG_PARA_LOAD_PING_DONE, FLAG_REG_PARA_LOAD_PONG_DONE};
  for (const uint32_t half : {0u, 1u}) {
    if ((bits & Bits(para_flags[half])).none() || m_para_reported[half].empty()) continue;
    m_para_seen[half] = std::max(m_para_seen[half], m_para_reported[half].front());
    m_para_reported[half].pop_front();
  }
}

// A parameter load fills the parameter RAM of the engine that it names. Only the by-pass mode gives
// each engine a load of its own, one after another; the 64-bit and 16-bit modes fill what the
// engines then read together, which the load names as engine 0.
void Machine::Visit(const ParaLoadInst& inst) {
  if (inst.engine < 0 || inst.engine >= int32_t{WalkedAccelerator::kEngines})
    throw Fault{"a parameter load into an engine that the machine does not have: " +
                std::to_string(inst.engine)};
  if (inst.dw_mode != DW_MODE_BY_PASS && inst.engine != 0)
    throw Fault{
        "a parameter load outside the by-pass mode that names another engine than engine "
        "0: " +
        std::to_string(inst.engine)};
  const uint32_t des = Reg(inst.des_ram_addr);
  const bool pong = (des & 1) != 0;
  if (m_kernels_taking[pong])
    throw Fault{"a parameter load into a half whose kernel rows the engines may still be taking"};
  const uint64_t load = ++m_para_loads;
  if (inst.report_flag) m_para_reported[pong].push_back(load);
  const Word& source = (*m_gprs)[inst.src_ddr_addr];
  const Word& bytes = (*m_gprs)[inst.data_len];
  std::vector<KernelRow>& half = m_para_rows[pong];
  if (!source || !bytes) {
    half.assign(half.size(), {.place = kNoKernel, .load = load});
    return;
  }
  const uint32_t first = des / kParaRowUnits, rows = Ceil(*bytes, kParaRowBytes);
  if (half.size() < first + rows) half.resize(first + rows);
  for (uint32_t r = 0; r < rows; ++r)
    half[first + r] = {
        .place = *source + uint64_t{r} * kParaRowBytes, .load = load, .begin = first};
}

// A read gives the engines kernels from the parameter RAM. What it names, the machine's description
// leaves to the program that reads; the convolution's calculation takes them (TakeKernels), so a
// read is only kept here with its registers and with the loads that waits had seen by then.
void Machine::Visit(const ParaReadInst& inst) {
  m_kernel_read = KernelRead{.source = (*m_gprs)[inst.src_ram_addr0],
                             .group_begin = (*m_gprs)[inst.src_ram_addr1],
                             .group_end = (*m_gprs)[inst.valid_ram_addr],
                             .bytes = (*m_gprs)[inst.data_len],
                             .reuse = (*m_gprs)[inst.kernel_rused_num],
                             .is_16bit = inst.ram_mode,
                             .seen = m_para_seen};
}

// The convolution node's own description of its program gives the read its meaning: it gives the
// engines `data_len` bytes of each kernel, 16 bytes a round, from the row of its first source on
// (two units a row, bit 0 the half). The second source is the row at which the load of the
// kernels' group began, with the output unit's row at its head, and the valid address the row
// past the group's kernels; the reuse count is the tiles of the calculation that takes the kernels.
// An 8-bit kernel takes a row a round, in the engine's slot; a 16-bit one, for the only engine,
// takes the slots of the rows in turn, a quarter of its rounds in each: round k lies in row k mod r
// and slot k / r, with r rows. So the kernels' layout lays them out, and so the model takes them.
// The engines may take rows only once a wait has seen their load.
void Machine::TakeKernels(uint32_t tiles) {
  if (!m_kernel_read) throw Fault{"a convolution without a read of kernels before it"};
  const KernelRead read = *std::exchange(m_kernel_read, std::nullopt);
  if (!read.source || !read.group_begin || !read.group_end || !read.bytes || !read.reuse)
    throw Fault{"a read of kernels by an unknown register"};
  if (*read.bytes % kEngineSlotBytes) throw Fault{"a read of kernels of no whole number of rounds"};
  if (*read.reuse != tiles)
    throw Fault{
        Describe("a convolution of other tiles than its kernels serve:", tiles, *read.reuse)};
  const bool pong = (*read.source & 1) != 0;
  const uint32_t first = *read.source / kParaRowUnits, rounds = *read.bytes / kEngineSlotBytes;
  const std::vector<KernelRow>& half = m_para_rows[pong];
  if (first == 0 || first > half.size() || half[first - 1].place == kNoKernel)
    throw Fault{"a read of kernels where no load of a group put its head"};
  m_kernels_16bit = read.is_16bit;
  const uint32_t rows = m_kernels_16bit ? Ceil(rounds, kSlotsPerRow) : rounds;
  // A load's length counts the bytes that it moves, which the compression of the weights may make
  // fewer than the rows they fill; so the group's end is told by the rows read.
  if (half[first - 1].begin + 1 != first || *read.group_begin + 1 != first ||
      *read.group_end != first + rows)
    throw Fault{Describe("a read of kernels that names other rows than its group's: begin, end",
                         *read.group_begin, *read.group_end)};
  m_kernel_rounds.assign(rounds, kNoKernel);
  for (uint32_t k = 0; k < rounds; ++k) {
    const uint32_t row = first + (m_kernels_16bit ? k % rows : k);
    const uint32_t slot = m_kernels_16bit ? k / rows : 0;
    if (row >= half.size() || half[row].place == kNoKernel) continue;
    if (half[row].load > read.seen[pong])
      throw Fault{"an engines' read of kernel rows before a wait has seen their load"};
    m_kernel_rounds[k] = half[row].place + slot * kEngineSlotBytes;
  }
  m_kernels_taking[pong] = true;
}

// The machine's description names a convolution's registers and pads and leaves open what they
// place; the model takes that from the convolution node's own description of its program, and the
// geometry from the output-unit row. The source is the half of the input buffer (its bit 0), whose
// rows the loads placed from the half's first line on; the length counts tiles of sixteen output
// columns, a row of the store's width taking as many as its columns need, and is the count that
// the read of the kernels names; the height extent counts the rows of the half that hold data,
// below which lies the bottom pad. The engines take the store issued before the calculation, which
// it holds until the calculation starts, rather than the one after. An output element at row y and
// column x takes, for each tap of the kernel (its extents and dilations, from the row), the input
// row y times the convolution stride plus the tap's, less the top pad, and the column likewise with
// the left pad; a deconvolution's strides spread the input rows and columns that far apart, the
// positions between them and those before the pads or past the row's right pad's position being
// zero. Round t times the W RAM offset plus w, for tap t and word w of the position's channels,
// multiplies the word's lanes that the engine's input lanes name with the bytes of the kernel's
// round, and the output lanes name the columns of a line of sixteen that the engine computes.
// Engine e writes its channel into plane e of the store, which it takes whole.
void Machine::Visit(const ConvCalcInst& inst) {
  if (m_waits.TableArriving())
    throw Fault{"an engine step before the end of a table load is awaited"};
  const DoutMivoParaTableItem* row = m_rows.dout ? m_rows.dout(m_dout_row) : nullptr;
  if (!row) throw Fault{"a convolution without an output-unit row"};
  const uint32_t source = Reg(inst.m_src_ram_addr_reg);
  const bool pong = (source & 1) != 0;
  if (!m_waits.Seen(m_unfollowed[pong]))
    throw Fault{"a convolution reads a half before a wait has seen a load into it"};
  const uint32_t tiles = Reg(inst.m_data_len_reg), extent = Reg(inst.m_data_h_extent_reg);
  TakeKernels(tiles);
  EnginesRead(pong);
  const uint32_t width = row->m_dout_width;
  if (width == 0 || tiles % Ceil(width, kBanks))
    throw Fault{Describe("a convolution of tiles that no rows make: tiles, width", tiles, width)};
  const uint32_t rows = tiles / Ceil(width, kBanks);

  uint32_t engines = 0;
  for (uint32_t engine = 0; engine < m_engines.size(); ++engine)
    if (m_engines[engine]) engines |= 1u << engine;
  EngineStep step{.number = m_engine_steps.size() + 1,
                  .dout_row = m_dout_row,
                  .kernel_w = row->m_kernel_width,
                  .kernel_h = row->m_kernel_height,
                  .rounds = static_cast<uint32_t>(m_kernel_rounds.size())};
  step.result =
      Opened(kConvolution, {}, false, {static_cast<int64_t>(step.number), m_dout_row, engines});
  ++m_open_steps;
  if (!m_engine_store) {
    // What the engines pass on without a store is theirs to follow, but not of another
    // picture's data that their block's loads brought.
    for (const bool half : {pong, !pong})
      if (const Value* other = OtherPictureOfTransfer(half))
        ExpectOwnPicture(*other, "a convolution");
    m_engine_steps.push_back(std::move(step));
    return;
  }
  const EngineStore store = *std::exchange(m_engine_store, std::nullopt);
  step.store = store.store;
  step.store_address = store.address;
  if (store.rows != rows || store.width != width)
    throw Fault{
        Describe("a convolution of other rows than its store takes: rows, columns", rows, width)};
  if (store.bytes % rows) throw Fault{"an engines' store of rows of no whole number of bytes"};
  const uint32_t pitch = store.bytes / rows, element_bytes = BytesOf(store.format);
  const Value result = store.activation
                           ? Made(kOutputUnitActivation, {step.result}, *store.activation)
                           : step.result;

  const auto at_least_one = [](uint32_t x) { return std::max(x, 1u); };
  const uint32_t dilation_w = at_least_one(row->m_dilation_width);
  const uint32_t dilation_h = at_least_one(row->m_dilation_height);
  if (row->m_kernel_width == 0 || row->m_kernel_height == 0)
    throw Fault{"a convolution with a kernel of no extent"};
  const uint32_t taps_w = (row->m_kernel_width - 1u) / dilation_w + 1;
  const uint32_t taps_h = (row->m_kernel_height - 1u) / dilation_h + 1;
  const uint32_t stride_w = at_least_one(row->m_conv_stride_w);
  const uint32_t stride_h = at_least_one(row->m_conv_stride_h);
  const uint32_t spread_w = at_least_one(row->m_deconv_stride_w);
  const uint32_t spread_h = at_least_one(row->m_deconv_stride_h);
  const uint32_t words = row->m_din_w_ram_offset, row_lines = row->m_din_h_ram_offset;
  const uint32_t right = row->m_pad_r_locate;
  const uint32_t lane_bytes = inst.m_calc_type ? 2 : 1;
  // The input rows of the block run on into the other half where they take more lines than a
  // half has; a deconvolution spreads them over its height extent.
  if (uint64_t{Ceil(extent, spread_h)} * row_lines > kBankLines) EnginesRead(!pong);
  // The input lies as the loads placed it, under the row's width step: the convolution gives its
  // stride as the step, and its H RAM offset counts the runs of 16 strides that this makes. The
  // engine steps over the columns by the stride of its row, so the two must agree.
  const uint32_t width_step = std::max<uint32_t>(Configured(CONFIG_IBD_W_STEP), 1);
  if (width_step != std::max<uint32_t>(row->m_conv_stride_w, 1))
    throw Fault{Describe("a convolution whose input lies by another width step than its stride:",
                         width_step, row->m_conv_stride_w)};
  const std::vector<ByteSource>& sources = m_byte_sources[pong];
  // Where a load of the block's transfer brought another picture's data into lanes, the
  // calculation may not take any of it.
  const bool other_picture =
      strict && (OtherPictureOfTransfer(false) || OtherPictureOfTransfer(true));

  // The sum of the terms of an element, from the half's lines; a byte that an earlier transfer
  // into the half left there is not the calculation's.
  const auto products = [&](uint32_t engine, uint32_t y, uint32_t x) {
    ConvProducts made{.step = step.number};
    const uint32_t lanes = m_engine_lanes[engine];
    for (uint32_t ty = 0; ty < taps_h; ++ty) {
      const uint32_t p = y * stride_h + ty * dilation_h;
      if (p < inst.m_pad_u || (p - inst.m_pad_u) % spread_h || p - inst.m_pad_u >= extent) continue;
      const uint32_t input_row = (p - inst.m_pad_u) / spread_h;
      for (uint32_t tx = 0; tx < taps_w; ++tx) {
        const uint32_t q = x * stride_w + tx * dilation_w;
        if (q < inst.m_pad_l || q >= right || (q - inst.m_pad_l) % spread_w) continue;
        const uint32_t column = (q - inst.m_pad_l) / spread_w;
        const uint32_t tap = ty * taps_w + tx;
        for (uint32_t word = 0; word < words; ++word) {
          const uint64_t round = uint64_t{tap} * words + word;
          if (round >= m_kernel_rounds.size() || m_kernel_rounds[round] == kNoKernel) continue;
          const uint64_t kernel =
              m_kernel_rounds[round] + (m_kernels_16bit ? 0 : engine * kEngineSlotBytes);
          const bool own = m_own_lines[pong];
          const RowPlace in_row = PlaceInRow(column, width_step, words);
          const uint64_t lines = own ? uint64_t{column} * words : in_row.lines;
          const uint64_t line_index =
              LineGoingOn((pong ? 1 : 0) + 2 * (word + lines + uint64_t{input_row} * row_lines));
          if (line_index >= 2 * kBankLines)
            throw Fault{"a convolution runs past the buffer's lines"};
          const bool half = (line_index & 1) != 0;
          const uint32_t bank = own ? 0 : in_row.bank;
          const uint32_t place =
              bank * kBankBytes + static_cast<uint32_t>(line_index / 2) * kStoreUnit;
          const std::vector<ByteSource>& from = half == pong ? sources : m_byte_sources[half];
          if (from.empty()) continue;
          for (uint32_t lane = 0; lane < kStoreUnit / lane_bytes; ++lane) {
            if ((lanes >> lane & 1) == 0) continue;
            const ByteSource& cell = from[place + lane * lane_bytes];
            if (cell.load == 0 || cell.load < m_transfer_start[half]) continue;
            if (other_picture) {
              const Cell* code = m_bytes[half].Find(place + lane * lane_bytes);
              if (code) ExpectOwnPicture(code->value, "a convolution");
            }
            if (!conv_weights || !conv_weights(kernel + lane * lane_bytes)) continue;
            if (!m_waits.Seen(cell.load))
              throw Fault{"a read of the buffer before a wait has seen the load that fills it"};
            made.sum += ConvTerm(cell.address, kernel + lane * lane_bytes);
            ++made.terms;
          }
        }
      }
    }
    return made;
  };

  uint32_t planes = 1;
  for (uint32_t engine = 0; engine < m_engines.size(); ++engine)
    if (m_engines[engine]) planes = engine + 1;
  for (uint32_t engine = 0; engine < planes; ++engine) {
    const uint64_t first = store.address + uint64_t{engine} * store.plane_bytes;
    for (uint32_t at = 0; at < store.bytes; at += element_bytes) {
      Cell& cell = Written(first + at);
      cell = {.value = result,
              .format = store.format,
              .delta = store.delta,
              .writes = cell.writes + 1,
              .store = store.store};
      const uint32_t y = at / pitch, x = at % pitch / element_bytes;
      if ((!conv_weights && !other_picture) || !m_engines[engine] || x >= width ||
          (followed_columns && !followed_columns(x)))
        continue;
      if ((m_engine_rows[engine] >> (x % kBanks) & 1) == 0) continue;
      const ConvProducts made = products(engine, y, x);
      if (!conv_weights) continue;
      ConvProducts& kept = m_conv_products[first + at];
      kept.sum += made.sum;
      kept.terms += made.terms;
      kept.step = made.step;
    }
  }
  m_engine_steps.push_back(std::move(step));
}

}  // namespace tarlen
