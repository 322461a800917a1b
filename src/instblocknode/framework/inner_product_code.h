// The code of the layers that the engines compute as inner products of data rows with kernels read
// from the parameter RAM: the fully connected layer and the matrix product. None of it takes a
// register of its own.
#pragma once

#include <cstdint>

#include "instblocknode/framework/inst_block_node.h"

namespace tarlen {

// Enables a lane of the engines for each of the rows that `count` holds, up to 16. The first test
// that holds ends the chain with its masks in force; without one, the chain's last masks stay.
// `cond` is 0 afterwards.
void GenLaneMasks(InstBlockNode& node, GprId cond, GprId count, bool is_16bit);

// take = min(left, full); left -= take. `cond` and `carry` are scratch.
void GenPassHead(InstBlockNode& node, GprId cond, GprId take, GprId left, GprId carry,
                 uint32_t full);

// des = ceil(dividend / divisor), with the remainder in `rest`, which ends as 0.
void GenCeilDiv(InstBlockNode& node, GprId des, GprId rest, GprId cond, GprId dividend,
                uint32_t divisor);

// Waits for the parameter load that went into the half of the parameter RAM that `bank` names.
void GenParaLoadWait(InstBlockNode& node, GprId bank, GprId scratch);

// The reads of the kernels of `outputs` outputs from the parameter RAM, `len` bytes each, starting
// at `addr0` with the bank word in `addr1`.
struct KernelReadRegs {
  GprId cond, reads, quotient, rest;
  GprId len, addr0, addr1, valid;
  GprId outputs, rounds, reads_left;
  GprId batch;  // the data rows that the calculation takes
};
struct KernelReadOptions {
  bool is_16bit = false;
  uint32_t valid_addr = 0;   // the RAM lines of one kernel
  bool reset_valid = false;  // the valid address counts from 0
  bool next_row = true;      // a wrap past the fourth bank moves on to the next row
};
// In 8 bit one read serves four outputs for every 16 data rows; successive reads step through the
// four banks of a row.
void GenKernelReads(InstBlockNode& node, const KernelReadRegs& r, const KernelReadOptions& options);

// Releases the four engines and ends the layer.
void GenEnginesRelease(InstBlockNode& node);

}  // namespace tarlen
