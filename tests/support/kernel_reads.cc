/*
 * Turns a walked program into its calculations and their reads, works out from a node's slicing
 * the reads that its weight layout calls for, and matches the two. KernelCalcs replays the steps
 * in order and pairs the calculation at index k with the load at index k. LoadReads gives the
 * reads of one load, and FcReads strings them together over the input blocks; ExpectFcRuns then
 * splits the calculations into runs, one node to each. Index fetches likewise come in an expected
 * and a walked form, for a caller to compare.
 */
#include "support/kernel_reads.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <span>
#include <sstream>
#include <string>

namespace tarlen {
namespace {

constexpr uint32_t kLineBytes = 64, kBankLineBytes = 16, kBiasBytes = 4, kBankBit = 29;
constexpr uint32_t kOutputsPerRead = 4, kRowsPerRound = 16, kBanks = 4;

// Rounds up: 17 over 16 gives 2, and 0 gives 0. `y` must not be 0, and `x + y - 1` must fit in 32
// bits.
uint32_t CeilOf(uint32_t x, uint32_t y) { return (x + y - 1) / y; }

// The blocks of `block` that `total` takes; a size of 0 is one block.
uint32_t Blocks(uint32_t total, uint32_t block) { return block ? CeilOf(total, block) : 1; }

// The loads of a row of input blocks: `count` outputs, `each` to a load, `last` in the last.
std::vector<uint32_t> LoadOutputs(uint32_t count, int32_t each, int32_t last) {
  // With 10 outputs, 4 to a load and 2 in the last, this gives 4, 4, 2. An `each` of 0 gives a
  // single load, which takes `last`; a count of 0 with a nonzero `each` gives none, hence the
  // check before back().
  std::vector<uint32_t> outputs(Blocks(count, each), static_cast<uint32_t>(each));
  if (!outputs.empty()) outputs.back() = static_cast<uint32_t>(last);
  return outputs;
}

// The lane set of an engine takes the input lanes in its low half, in 16-bit calculation only
// the low 8 of them and only on engine 0, and a row of the batch a bit in its high half from bit
// 16 on. The layer sets it once a run from the items of the run: the first rows, one for each
// item and 16 from 16 items on, which the run's first pass computes whole.
std::string FindWrongLanes(std::span<const uint32_t> lanes, bool is_16bit, uint32_t batch,
                           uint32_t run_items) {
  constexpr uint32_t kRowShift = 16, kRows = 16;
  const size_t engines = is_16bit ? 1 : lanes.size();
  const uint32_t all_inputs = is_16bit ? 0xFFu : 0xFFFFu;
  // Three items in 8 bit give 0x7FFFF, in 16 bit 0x700FF; from 16 items on the row half is full.
  const uint32_t expected = ((1u << std::min(run_items, kRows)) - 1) << kRowShift | all_inputs;
  for (size_t engine = 0; engine < engines; ++engine) {
    std::ostringstream fault;
    fault << std::hex << "engine " << engine << " has the lanes 0x" << lanes[engine]
          << " in place of 0x" << expected << std::dec << " for " << batch << " rows of "
          << run_items;
    if (lanes[engine] != expected || batch > run_items) return fault.str();
  }
  return "";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const KernelRead& read) {
  return os << "{" << read.bytes << " bytes, " << read.addr0 << ", " << read.addr1 << ", to line "
            << read.end_line << ", " << read.reuse << " rounds" << (read.is_16bit ? ", 16 bit" : "")
            << ", lanes " << read.mask << " from " << read.mask_start << "}";
}

std::vector<KernelCalc> KernelCalcs(const Walk& walk,
                                    const std::function<bool(const Step&)>& is_own) {
  std::vector<uint32_t> load_rams;
  std::vector<std::array<bool, 2>> awaited;  // since each load was issued
  bool in_load = false;                      // a load whose end is not yet reported
  std::vector<KernelCalc> calcs;
  // The lane sets that the matrix sets have left each engine.
  std::array<uint32_t, WalkedAccelerator::kEngines> lanes{};
  uint32_t run_items = 0;  // of the first calculation since the lanes were set
  for (size_t at = 0; at < walk.steps.size(); ++at) {
    const Step& step = walk.steps[at];
    if (is_own && !is_own(step)) continue;
    if (const auto* load = step.inst->As<ParaLoadInst>()) {
      // Only the first load of a chain opens an entry, with the RAM in bit 0 of its address.
      // `load_rams` and `awaited` grow together, so one index serves both.
      if (!in_load) {
        load_rams.push_back(step.gprs.Value(load->des_ram_addr) & 1);
        awaited.push_back({});
      }
      in_load = !load->report_flag;
    } else if (const auto* wait = step.inst->As<WaitUntilInst>()) {
      // A wait counts for the loads issued before it, not for later ones, and a flag once set
      // stays set. Both RAMs are noted; the load's own RAM picks the one that matters.
      for (auto& flags : awaited) {
        flags[0] = flags[0] || (wait->bit_list & Bits(FLAG_REG_PARA_LOAD_PING_DONE)).any();
        flags[1] = flags[1] || (wait->bit_list & Bits(FLAG_REG_PARA_LOAD_PONG_DONE)).any();
      }
    } else if (const auto* set = step.inst->As<MatrixSetInst>()) {
      if (set->engine >= 0 && static_cast<size_t>(set->engine) < lanes.size())
        lanes[set->engine] = set->engine_valid ? set->bit_list.to_ulong() : 0;
      run_items = 0;
    } else if (const auto* calc = step.inst->As<IPCalcInst>()) {
      const uint32_t rows = step.gprs.Value(calc->m_batch_num_reg);
      if (run_items == 0) run_items = rows;
      EXPECT_EQ(FindWrongLanes(lanes, calc->m_cal_type != 0, rows, run_items), "")
          << "at step " << at;
      const size_t k = calcs.size();
      EXPECT_LT(k, load_rams.size()) << "a calculation of a load not issued";
      // Without a load there is no RAM to look up, so the result ends with the calculations so
      // far.
      if (k >= load_rams.size()) return calcs;
      calcs.push_back({.step = at,
                       .outputs = step.gprs.Value(calc->m_data_len_reg),
                       .ram = load_rams[k],
                       .arrived = awaited[k][load_rams[k]],
                       .reads = {}});
    } else if (const auto* read = step.inst->As<ParaReadInst>()) {
      EXPECT_FALSE(calcs.empty()) << "a read before any calculation";
      if (calcs.empty()) return calcs;
      KernelCalc& last = calcs.back();
      // A wait may stand between the calculation and its first read, so the state is taken anew
      // here; later reads leave it alone.
      if (last.reads.empty()) last.arrived = awaited[calcs.size() - 1][last.ram];
      last.reads.push_back({.bytes = step.gprs.Value(read->data_len),
                            .addr0 = step.gprs.Value(read->src_ram_addr0),
                            .addr1 = step.gprs.Value(read->src_ram_addr1),
                            .end_line = step.gprs.Value(read->valid_ram_addr),
                            .reuse = step.gprs.Value(read->kernel_rused_num),
                            .is_16bit = read->ram_mode,
                            .mask = static_cast<uint32_t>(read->mask.to_ulong()),
                            .mask_start = static_cast<uint32_t>(read->mask_start.to_ulong())});
    }
  }
  return calcs;
}

std::vector<KernelRead> BankedReads(uint32_t row_bytes, uint32_t outputs, uint32_t bias_lines,
                                    uint32_t ram, uint32_t rows) {
  const uint32_t group_lines = CeilOf(row_bytes, kBankLineBytes);
  std::vector<KernelRead> reads;
  for (uint32_t group = 0; group < CeilOf(outputs, kOutputsPerRead); ++group) {
    // A fifth group returns to bank 0 in row 1: the remainder picks the bank, the quotient the
    // row.
    reads.push_back({.bytes = group_lines * kBankLineBytes,
                     .addr0 = ram + 2 * (bias_lines + group * group_lines),
                     .addr1 = (group % kBanks) << kBankBit | group / kBanks,
                     .end_line = bias_lines + (group + 1) * group_lines,
                     .reuse = CeilOf(rows, kRowsPerRound),
                     .is_16bit = false});
  }
  return reads;
}

std::vector<KernelRead> LoadReads(bool is_16bit, uint32_t inputs, uint32_t outputs, bool has_bias,
                                  uint32_t ram, uint32_t rows) {
  if (is_16bit) {
    const uint32_t row_bytes = CeilOf(2 * inputs, kBankLineBytes) * kBankLineBytes;
    const uint32_t bias_lines = has_bias ? CeilOf(kBiasBytes * outputs, kLineBytes) : 0;
    const uint32_t bytes = outputs * row_bytes;
    return {{.bytes = bytes,
             .addr0 = ram + 2 * bias_lines,
             .addr1 = 0,
             .end_line = bias_lines + CeilOf(bytes, kLineBytes),
             .reuse = 1,
             .is_16bit = true}};
  }
  // Sixteen outputs to a bias line, as in 16 bit: 20 outputs make 5 groups and so 2 lines.
  const uint32_t bias_lines = has_bias ? CeilOf(CeilOf(outputs, kOutputsPerRead), kBanks) : 0;
  return BankedReads(CeilOf(inputs, kBankLineBytes) * kBankLineBytes, outputs, bias_lines, ram,
                     rows);
}

std::vector<FcInputBlock> FcInputBlocks(const OpNode& node) {
  // Behind a recurrent layer each row is one time step.
  const bool per_row = !node.m_prev_nodes.empty() && node.m_prev_nodes.front()->IsRecurrentOp();
  const uint32_t inputs =
      per_row
          ? node.m_input_width
          : static_cast<uint32_t>(node.m_input_channel * node.m_input_height * node.m_input_width);
  const uint32_t outputs = per_row ? node.m_output_width : node.m_output_channel;
  const FcSlicing& cut = node.m_fc.slicing;
  const uint32_t blocks = Blocks(inputs, cut.data_per_block);
  std::vector<FcInputBlock> row;
  // The last block is left to the push below, which runs even for a single block: 2500 inputs in
  // blocks of 1000 add two here. The bound `block + 1` does not wrap when `blocks` is 0.
  for (uint32_t block = 0; block + 1 < blocks; ++block) {
    row.push_back(
        {.inputs = static_cast<uint32_t>(cut.data_per_block),
         .load_outputs = LoadOutputs(outputs, cut.column_per_para, cut.last_column_per_para),
         .has_bias = false});
  }
  row.push_back(
      {.inputs = static_cast<uint32_t>(cut.last_data_per_block),
       .load_outputs = LoadOutputs(outputs, cut.lb_column_per_para, cut.lb_last_column_per_para),
       .has_bias = node.m_has_bias});
  return row;
}

std::vector<std::vector<KernelRead>> FcReads(const OpNode& node, std::span<const KernelCalc> calcs,
                                             uint32_t rows) {
  const bool is_16bit = node.m_calc_type != CalcType::k8Bit;
  std::vector<std::vector<KernelRead>> reads;
  for (const FcInputBlock& block : FcInputBlocks(node)) {
    for (const uint32_t outputs : block.load_outputs) {
      // The RAM comes from the calculation of the same index, so the layout can go no further than
      // `calcs`.
      if (reads.size() == calcs.size()) return reads;
      reads.push_back(LoadReads(is_16bit, block.inputs, outputs, block.has_bias,
                                calcs[reads.size()].ram, rows));
    }
  }
  return reads;
}

std::ostream& operator<<(std::ostream& os, const IndexFetch& fetch) {
  return os << "{line " << fetch.line << ", " << fetch.bytes << " bytes from " << fetch.offset
            << "}";
}

// For 130 and 3 loads with an `align` of 64: 1024 bytes from 0, 64 from 1024 (2 entries, 16 bytes
// rounded up), then 64 from 1088, where the second input block starts. `align` must not be 0.
std::vector<IndexFetch> FcIndexFetches(std::span<const uint32_t> loads, uint32_t align) {
  constexpr uint32_t kEntryBytes = 8, kEntriesPerBlock = 128;
  const auto aligned = [align](uint32_t bytes) { return CeilOf(bytes, align) * align; };
  std::vector<IndexFetch> fetches;
  uint32_t start = 0;
  for (const uint32_t count : loads) {
    for (uint32_t first = 0; first < count; first += kEntriesPerBlock) {
      const uint32_t entries = std::min(kEntriesPerBlock, count - first);
      const uint32_t bytes =
          first + entries < count ? kEntriesPerBlock * kEntryBytes : aligned(entries * kEntryBytes);
      fetches.push_back({.line = 0, .offset = start + first * kEntryBytes, .bytes = bytes});
    }
    start += aligned(count * kEntryBytes);
  }
  return fetches;
}

std::vector<IndexFetch> WalkedIndexFetches(const Walk& walk,
                                           const std::function<bool(const Step&)>& is_own) {
  std::vector<IndexFetch> fetches;
  for (const Step& step : walk.steps) {
    const auto* load = step.inst->As<GPRLoadInst>();
    if (!load || load->base_type != INTER_BASE_TYPE || (is_own && !is_own(step))) continue;
    fetches.push_back({.line = step.gprs.Value(load->des_ram_addr),
                       .offset = step.gprs.Value(load->src_ddr_addr_low),
                       .bytes = step.gprs.Value(load->data_len)});
  }
  return fetches;
}

std::vector<const OpNode*> ExpectFcRuns(std::span<const OpNode* const> nodes,
                                        std::span<const KernelCalc> calcs, uint32_t rows) {
  std::vector<const OpNode*> runs;
  size_t at = 0;
  while (at < calcs.size()) {
    const std::span<const KernelCalc> rest = calcs.subspan(at);
    const OpNode* found = nullptr;
    size_t loads = 0;
    // The first node whose whole run matches wins, so of two nodes with the same reads the earlier
    // in `nodes` is returned.
    for (const OpNode* node : nodes) {
      loads = 0;
      for (const FcInputBlock& block : FcInputBlocks(*node)) loads += block.load_outputs.size();
      // The size check has to come first: rest.first(loads) needs that many, and FcReads stops
      // short when they run out.
      if (loads <= rest.size() && std::ranges::equal(FcReads(*node, rest, rows), rest.first(loads),
                                                     {}, {}, &KernelCalc::reads)) {
        found = node;
        break;
      }
    }
    if (!found) {
      ADD_FAILURE() << "calculation " << at << " begins no run of an inner product; it reads "
                    << testing::PrintToString(calcs[at].reads) << ", the first of "
                    << nodes.front()->GetName() << " would read "
                    << testing::PrintToString(FcReads(*nodes.front(), rest, rows).front());
      // Without a node the length of this run is unknown, so there is no place to resume from.
      return runs;
    }
    // Arrival is not part of the match, so a missing wait is reported here and the node is still
    // found.
    for (size_t k = at; k < at + loads; ++k)
      EXPECT_TRUE(calcs[k].arrived) << "calculation " << k << " read before its load arrived";
    runs.push_back(found);
    at += loads;
  }
  return runs;
}

}  // namespace tarlen
