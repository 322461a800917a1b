// The Slice layer along the height or the width: the one input map is cut into consecutive parts,
// and part i goes to output address i.
//
// The generated code reads the output addresses and the cut positions from a table in GPR RAM, so
// that one program serves every part. Along the height the bytes move unchanged, through a half of
// the input buffer and the output unit; along the width each row's piece passes the vector unit,
// which converts it to the format of the part's consumer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "instblocknode/framework/control.h"
#include "instblocknode/framework/op_block_node.h"

namespace tarlen {

inline constexpr Status kSliceIsInput{0xB2301};
inline constexpr Status kSliceIsLast{0xB2302};
inline constexpr Status kSliceBadInputCount{0xB2303};
inline constexpr Status kSliceBadOutputCount{0xB2305};
inline constexpr Status kSliceBadBond{0xB2306};
inline constexpr Status kSliceBadBitMode{0xB2307};
inline constexpr Status kSliceBadAxis{0xB2308};
inline constexpr Status kSliceBadSize{0xB2309};

// The two GPR RAM tables of a slice: the output addresses, and the end of each part along the axis,
// each padded to whole rows of `align` bytes.
struct SliceTables {
  static SliceTables Make(const std::vector<uint64_t>& output_addrs,
                          const std::vector<uint32_t>& points, uint32_t extent, uint32_t align);

  std::vector<uint32_t> addrs;
  std::vector<uint32_t> ends;
};

class SliceBlockNode final : public OpBlockNode {
 public:
  using OpBlockNode::OpBlockNode;

 private:
  // How a load converts a part, and how its store converts it for the part's consumer.
  struct Quant {
    OutQuantizationMode store_mode = OUT_NO_QUANT;
    int32_t store_delta = 0;
    uint32_t out_bytes = 0;
    bool operator==(const Quant&) const = default;
  };

  Status GenInstForBlock() override;
  Status RunCheck();
  Status InitParameters();
  Status SetOutQuant(size_t output);
  // The delta of the consumer of `output` for this part; where that consumer is an Eltwise, the
  // entry of the input that reads the part, or `fallback` where none does.
  int32_t ConsumerDelta(size_t output, int32_t fallback) const;
  void SetDebugInfo();

  // Shared by both axes.
  void GenDataLoad(const GprVariable& ram, const GprVariable& len, const GprVariable& ddr,
                   const GprVariable& offset, bool report);
  void GenDataStore(const GprVariable& addr, const GprVariable& len, const GprVariable& height,
                    const GprVariable& width, bool report, const Quant& quant);
  void GenAddrToGpr(GprVariable& addr_line, GprVariable& point_line);

  // Along the height.
  void GenSliceByHAxis();
  struct HeightRegs;
  void GenSmallMap(HeightRegs& regs);
  void GenHugeMap(HeightRegs& regs);
  void GenStorePreviousBlock(HeightRegs& regs);
  void GenDataTrans(const GprVariable& length, const GprVariable& src_ram);

  // Along the width.
  // The variables of a slice along the width.
  using WidthRegs = std::array<GprVariable, 20>;
  void GenSliceByWAxis();
  // Where part `i` lies in the input and the output, and the input row that loads it.
  void GenWidthPartSetUp(WidthRegs& regs, size_t i);
  // The part's rows in groups of up to a half of the buffer.
  void GenWidthPartGroups(WidthRegs& regs, size_t i, const Quant& previous);
  void GenGroupLoads(WidthRegs& regs, Control& branch, Control& line_loop);
  void GenPreviousGroupStore(WidthRegs& regs, Control& branch, size_t i, const Quant& previous);
  void GenGroupStoreLength(WidthRegs& regs);

  bool IsHeight() const { return m_axis == 2; }

  int32_t m_axis = 0;
  uint32_t m_channels = 0, m_height = 0, m_width = 0;
  uint32_t m_align = 16;
  uint32_t m_in_bytes = 0;
  uint32_t m_row_bytes = 16;  // of the input in DDR
  uint32_t m_map_size = 0;    // of one input channel
  uint32_t m_block_rows = 0;  // along the height: rows of one load
  std::vector<uint32_t> m_points;
  InQuantizationMode m_load_mode = IN_NO_QUANT;  // along the width
  int32_t m_load_delta = 0;
  Quant m_quant;  // of the part being generated
};

}  // namespace tarlen
