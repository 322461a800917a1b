// The kernel reads of the inner-product engines: what a walked program reads from the parameter RAM
// for each calculation, and the lines that the layout of the weights gives each load. The fully
// connected layer, the fully connected products of the recurrent layers and the matrix product all
// read their kernels this way.
//
// A load of the parameter RAM is a run of lines of 64 bytes, 16 from each of four banks. Its bias
// area, if any, comes first. Rows of kernels that lie one to a bank take a group of lines for each
// four, the groups one after the other: so do the weights of an inner product in 8-bit calculation,
// and the rows of the matrix product's second input. The weights of an inner product in 16-bit
// calculation lie one row after the other across the four banks. A read names the line where its
// data start, counted twice with the RAM in bit 0; the bank and the row of the engines' kernels, in
// bits 29-30 and the low bits of its second address; and the line where its data end.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <vector>

#include "opgraph/op_node.h"
#include "support/program_walker.h"

namespace tarlen {

struct KernelRead {
  uint32_t bytes, addr0, addr1, end_line;
  uint32_t reuse;  // the rounds of 16 data rows that the kernels serve; 1 in 16-bit calculation
  bool is_16bit;   // the RAM mode of the read
  // The lane sets that the read names; the reads of an inner product name none in either.
  uint32_t mask = 0, mask_start = 0;
  bool operator==(const KernelRead&) const = default;
};
std::ostream& operator<<(std::ostream& os, const KernelRead& read);

// One calculation of the engines and the reads that feed it. The calculations compute the loads one
// to one, in order; a load is the run of parameter loads up to one that reports its end.
struct KernelCalc {
  size_t step;       // of the walk
  uint32_t outputs;  // kernels that the calculation computes
  uint32_t ram;      // of the load that it computes, 0 or 1
  bool arrived;      // the load's end was awaited before the calculation's first read
  std::vector<KernelRead> reads;
};

// The calculations of the steps that `is_own` accepts, with a failure for a read before any
// calculation or a calculation of a load that was not issued.
std::vector<KernelCalc> KernelCalcs(const Walk& walk,
                                    const std::function<bool(const Step&)>& is_own = {});

// The reads of `outputs` kernel rows of `row_bytes` each that lie one to a bank, four to a group of
// lines, behind `bias_lines` lines, in RAM `ram`, for `rows` data rows: a read for each group,
// through the banks of a row of kernels and a row after each four.
std::vector<KernelRead> BankedReads(uint32_t row_bytes, uint32_t outputs, uint32_t bias_lines,
                                    uint32_t ram, uint32_t rows);

// The lines of one load of `outputs` kernels over `inputs` inputs in RAM `ram`, for `rows` data
// rows, as the reads of an inner product take them: in 8 bit a read for each four outputs, through
// the banks of a row of kernels and a row after each four; in 16 bit one read of the whole load.
std::vector<KernelRead> LoadReads(bool is_16bit, uint32_t inputs, uint32_t outputs, bool has_bias,
                                  uint32_t ram, uint32_t rows);

// The input blocks of an inner product, and the outputs of each of its loads, from the slicing
// that the weights' layout cuts them by.
struct FcInputBlock {
  uint32_t inputs;
  std::vector<uint32_t> load_outputs;
  bool has_bias;  // the last block's loads begin with the bias
};
std::vector<FcInputBlock> FcInputBlocks(const OpNode& node);

// The reads that the layout of `node` gives each of its loads over all its input blocks, in order,
// each in the RAM that `calcs` computes it from; fewer when `calcs` ends first.
std::vector<std::vector<KernelRead>> FcReads(const OpNode& node, std::span<const KernelCalc> calcs,
                                             uint32_t rows);

// A fetch of an inner product's parameter index into the GPR RAM: the line it goes to, and where
// in the index it starts and how many bytes it takes.
struct IndexFetch {
  uint32_t line, offset, bytes;
  bool operator==(const IndexFetch&) const = default;
};
std::ostream& operator<<(std::ostream& os, const IndexFetch& fetch);

// The fetches of one pass over input blocks of `loads[b]` weight loads. The index has an entry of 8
// bytes for each load, and the entries of each input block start on `align`. They are fetched to
// line 0 in blocks of 128 entries, each block whole but the last, which takes its entries rounded
// up to `align`.
std::vector<IndexFetch> FcIndexFetches(std::span<const uint32_t> loads, uint32_t align);

// The index fetches of a walk among the steps that `is_own` accepts: its GPR loads relative to the
// parameters.
std::vector<IndexFetch> WalkedIndexFetches(const Walk& walk,
                                           const std::function<bool(const Step&)>& is_own = {});

// Expects `calcs` to be runs of the inner products `nodes`, each run the loads of one of them, all
// of them in order, read as its layout gives them once they have arrived. Returns the node of each
// run; a failure names the first calculation that no node's run explains.
std::vector<const OpNode*> ExpectFcRuns(std::span<const OpNode* const> nodes,
                                        std::span<const KernelCalc> calcs, uint32_t rows);

}  // namespace tarlen
