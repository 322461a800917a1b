#include "instblocknode/core/picture_loader.h"

#include <vector>

#include "instblocknode/core/list_block_node.h"
#include "instblocknode/framework/branch_wait.h"
#include "instblocknode/framework/gpr_ram.h"

namespace tarlen {
namespace {

// The hand-over goes into the consumer's pong half.
constexpr int32_t kConsumerRamAddr = 1;

// What all loaders share: their first registers, and the passes over a run of rows.
class PictureLoader {
 protected:
  PictureLoader(const PictureJob& job, uint32_t gpr_count)
      : m_job(job), m_gprs(job.node.TakeGprs(gpr_count)) {}
  virtual ~PictureLoader() = default;

  // Loads the first pass and stores all but the last, which is then left in the buffer.
  void GenPassesButLast(const RowBlocks& passes) {
    GenLoad();
    m_node.Wait(FLAG_REG_DATA_LOAD_PING_DONE);
    if (passes.count > 2) {
      m_node.GenGprMoveInstImmU(m_passes_left, passes.count - 2);
      auto* next_pass = m_node.GenSSSubInstImm(m_passes_left, m_scratch, m_passes_left, 1);
      GenPassStep(passes, /*loads_last=*/false);
      m_node.GenGotoConInst(m_passes_left, next_pass);
    }
    if (passes.count > 1) GenPassStep(passes, /*loads_last=*/true);
  }

  // Stores the pass in the buffer, without waiting for the end.
  virtual void GenPassOutput() = 0;
  virtual void GenLastLoadLength(const RowBlocks& passes) {
    m_node.GenGprMoveInstImmU(m_rows, passes.last_rows);
    m_node.GenSSMulInst(m_load_len, m_scratch, m_rows, m_pitch);
  }
  // Loads a pass and moves the source address past it.
  virtual void GenLoad() {
    GenSliceLoad(0);
    m_node.GenSSAddInst(m_low, m_scratch, m_low, m_load_len);
    m_node.GenSSAddInst(m_high, m_gprs[16], m_high, m_scratch);
  }

  void GenSliceLoad(uint32_t slice) {
    m_node.GenDataLoadInst({m_half, m_load_len, m_low, m_high, m_offset},
                           {.mask_start = SliceLanes(slice),
                            .mask = kPointBytes,
                            .quant_mode = m_job.conversion.in_mode,
                            .quant_delta = m_job.conversion.in_delta,
                            .data_mode = VECTOR_512_MODE,
                            .addr_mode = true,
                            .report_flag = true});
  }

  void GenStore(GprId addr, bool report = false, bool upload = false) {
    m_node.GenDataStoreInst({addr, m_store_len, m_rows, m_width},
                            {.bond = 1,
                             .output_mode = m_job.is_m2m ? OUT_M2M_FIFO_MODE : OUT_INTER_TEMP_MODE,
                             .quant_mode = m_job.conversion.out_mode,
                             .quant_delta = m_job.conversion.out_delta,
                             .data_mode = VECTOR_512_MODE,
                             .report_flag = report,
                             .upload_flag = upload});
  }

  void GenSizes() {
    m_node.GenGprMoveInstImmU(m_height, Height());
    m_node.GenGprMoveInstImmU(m_width, Width());
  }

  // Reads the address that m_word points at, and leaves m_word on its high word.
  void GenReadAddress(GprId low, GprId high) {
    m_node.GenGprMoveInst(low, m_word, GPR_RAM_TO_GPR);
    GenNextWord();
    m_node.GenGprMoveInst(high, m_word, GPR_RAM_TO_GPR);
  }
  void GenNextWord() { m_node.GenSSAddInstImm(m_word, m_scratch, m_word, 1); }

  // The start of a loader that reads the picture as a whole.
  void GenPictureSetUp() {
    m_node.GenGprMoveInstImm(m_half, 0);
    m_node.GenGprMoveInst(m_word, m_job.entry);
    m_node.GenGprMoveInstImm(m_offset, 0);
    GenSizes();
    GenReadAddress(m_low, m_high);
  }

  // Of a vector, that is its length.
  void GenReadPitch(GprId des) {
    m_node.GenReadWord(des, m_scratch, gpr_ram::kInputPitches + m_op_node.m_input_index);
  }
  void GenLoadLength(uint32_t rows) {
    m_node.GenGprMoveInstImmU(m_rows, rows);
    GenReadPitch(m_pitch);
    m_node.GenSSMulInst(m_load_len, m_scratch, m_rows, m_pitch);
  }

  void GenStoreLength() { m_node.GenSSMulInstImm(m_store_len, m_scratch, m_rows, PitchUnits()); }
  void GenElementCount() { m_node.GenSSMulInstImm(m_count, m_scratch, m_rows, Width()); }
  // Moves the output address past a store, with the length in `bytes`.
  void GenAdvanceOutput(GprId bytes) {
    m_node.GenSSMulInstImm(bytes, m_scratch, m_store_len, kUnitBytes);
    m_node.GenSSAddInst(m_job.output, m_scratch, m_job.output, bytes);
  }

  void GenSubtractMean(GprId mean, uint32_t slice) {
    m_node.GenVSEmadInstImm(m_count, m_half, mean, m_op_node.m_preprocess.fixed_data_scale, slice,
                            EMAD_M20_N12);
  }

  // The consumer's table row, and the RAM address of its loads.
  void GenHandOverSetUp(GprId ram_addr, GprId len) {
    m_node.SetConvLoadParam(ram_addr, len);
    m_node.GenGprMoveInstImm(ram_addr, kConsumerRamAddr);
  }
  void GenHandOver(GprId ram_addr, GprId len, GprId counter, uint32_t channels, bool last) {
    m_node.GenConsumerLoads({ram_addr, len, counter, m_high, m_load_len}, channels, last);
  }
  void WaitForHandedStore() { m_node.Wait(FLAG_REG_DOUT_DONE, FLAG_REG_MOVE_DONE); }
  void WaitForConsumer() { m_node.Wait(FLAG_REG_DATA_LOAD_PONG_DONE); }
  void WaitForLastStore() { m_node.Wait(FLAG_REG_DOUT_DONE, FLAG_REG_DOUT_DOUT_DONE); }

  uint32_t Width() const { return m_op_node.m_input_width; }
  uint32_t Height() const { return m_op_node.m_input_height; }
  uint32_t Channels() const { return m_op_node.m_input_channel; }
  int32_t Mean(uint32_t channel) const { return m_op_node.m_preprocess.mean_values[channel]; }

  // An output row in DDR, and in a hand-over.
  uint32_t PitchUnits() const {
    return AlignedUnits(Width() * m_job.output_element_bytes, m_op_node.m_align_bytes);
  }
  uint32_t RowUnits() const { return UsedUnits(Width() * m_job.output_element_bytes); }

  // Pictures are stored blue first.
  bool WantsRedFirst() const { return m_op_node.m_preprocess.rgb_order == RgbOrder::kRgb; }
  uint32_t SliceOf(uint32_t channel) const {
    return (WantsRedFirst() ? 2 - channel : channel) % kSliceCount;
  }

  const PictureJob& m_job;
  ListBlockNode& m_node = m_job.node;
  const OpNode& m_op_node = m_node.GetOpNode();

  const std::vector<ScopedGpr> m_gprs;
  const GprId m_passes_left = m_gprs[0];
  const GprId m_half = m_gprs[1];    // the RAM address of the current pass
  const GprId m_word = m_gprs[2];    // walks the picture's entry
  const GprId m_offset = m_gprs[3];  // of the loads, 0
  const GprId m_height = m_gprs[4], m_width = m_gprs[5];
  const GprId m_low = m_gprs[6], m_high = m_gprs[7];  // the source address
  const GprId m_load_len = m_gprs[8], m_store_len = m_gprs[9];
  const GprId m_scratch = m_gprs[10];
  const GprId m_pitch = m_gprs[11];
  const GprId m_rows = m_gprs[12], m_count = m_gprs[13];  // of the current pass

 private:
  void GenPassStep(const RowBlocks& passes, bool loads_last) {
    GenPassOutput();
    m_node.GenSSXorInstImm(m_half, m_half, 1);
    if (loads_last) GenLastLoadLength(passes);
    GenLoad();

    m_node.Wait(FLAG_REG_DOUT_DONE);
    m_node.GenSSEqInstImm(m_scratch, m_half, 1);
    GenBranchWait(m_node, m_scratch, Bits(FLAG_REG_DATA_LOAD_PING_DONE),
                  Bits(FLAG_REG_DATA_LOAD_PONG_DONE));
    m_node.GenGprMoveInstImm(m_scratch, 0);
  }
};

// Data without mean values: a map, with the rows of all channels as one run, or a vector. The input
// of a recurrent network is a sequence of these.
class PlainLoader : PictureLoader {
 public:
  explicit PlainLoader(const PictureJob& job) : PictureLoader(job, 20) {}

  void Generate() {
    GenPictureSetUp();
    if (!m_op_node.m_recurrent_input) return GenItem();

    const GprId steps_left = m_gprs[17], step_output = m_gprs[18];
    const bool batched = m_op_node.m_batch_mode == kBatchModeNum;
    const uint32_t item_bytes = m_op_node.m_aligned_output_data_size;
    GenReadSequenceLength(steps_left);
    if (batched) {
      m_node.GenAddBatchOffset(m_job.output, m_load_len, m_scratch, item_bytes);
      m_node.GenGprMoveInst(step_output, m_job.output);
    }

    auto* next_step = m_node.GenSSSubInstImm(steps_left, m_scratch, steps_left, 1);
    GenItem();
    if (batched) {
      // The items of one time step lie together.
      m_node.GenSSAddInstImmU(step_output, m_scratch, step_output,
                              item_bytes * gpr_ram::kSequenceBlockPictures);
      m_node.GenGprMoveInst(m_job.output, step_output);
    }
    m_node.GenGotoConInst(steps_left, next_step);
  }

 private:
  void GenReadSequenceLength(GprId length) {
    const GprId index = m_passes_left, place = m_load_len;
    m_node.GenReadWord(place, index, gpr_ram::kSequenceBlock);
    const GprId picture = GenPictureNumber(m_node, place, index);
    m_node.GenSSDivInstImm(m_scratch, place, picture, gpr_ram::kSequenceBlockPictures);
    m_node.GenGprMoveInstImm(index, gpr_ram::kSequenceLengths);
    m_node.GenSSAddInst(index, m_scratch, index, place);
    m_node.GenGprMoveInst(length, index, GPR_RAM_TO_GPR);
  }

  void GenItem() {
    if (!m_is_vector) {
      GenLoadLength(m_passes.RowsOf(0));
    } else if (m_passes.count == 1) {
      GenReadPitch(m_load_len);
    } else {
      m_node.GenGprMoveInstImmU(m_load_len, VectorPassBytes());
    }
    m_node.GenGprMoveInstImm(m_half, 0);
    GenPassesButLast(m_passes);
    GenOutput(/*last=*/true);
    m_job.is_m2m ? GenItemHandOver() : WaitForLastStore();
  }

  uint32_t VectorPassBytes() const {
    return CeilAlign(m_passes.rows * BytesPerElement(m_op_node.m_data_bit_mode),
                     m_op_node.m_align_bytes);
  }

  void GenLastLoadLength(const RowBlocks& passes) override {
    if (!m_is_vector) return PictureLoader::GenLastLoadLength(passes);
    GenReadPitch(m_load_len);
    m_node.GenSSSubInstImmU(m_load_len, m_scratch, m_load_len,
                            (passes.count - 1) * VectorPassBytes());
  }

  void GenPassOutput() override { GenOutput(/*last=*/false); }

  // Before a hand-over, all of it but the store and the vector instruction.
  void GenOutput(bool last) {
    const uint32_t elements = last ? m_passes.last_rows : m_passes.rows;
    const uint32_t units = UsedUnits(elements * m_job.output_element_bytes);
    if (m_is_vector) {
      m_node.GenGprMoveInstImmU(m_store_len, units);
      m_node.GenGprMoveInstImm(m_rows, 1);
      m_node.GenGprMoveInstImmU(m_width, elements);
    } else {
      GenStoreLength();
    }
    if (!m_job.is_m2m) GenStore(m_job.output, last, last && m_op_node.IsReported());
    GenAdvanceOutput(m_store_len);

    if (m_is_vector) {
      if (m_op_node.m_align_bytes != kUnitBytes && units % 2 != 0)
        m_node.GenSSAddInstImm(m_job.output, m_scratch, m_job.output, kUnitBytes);
      m_node.GenGprMoveInstImmU(m_count, elements);
    } else {
      GenElementCount();
    }
    if (!m_job.is_m2m) m_node.GenVNopInst(m_count, m_half, 0);
  }

  void GenItemHandOver() {
    constexpr uint32_t kGroupChannels = 64;
    const GprId ram_addr = m_gprs[14], len = m_gprs[15], counter = m_gprs[16];
    const uint32_t plane_elements = Height() * Width();
    const RowBlocks groups = RowBlocks::Cut(Channels(), /*width=*/1, kGroupChannels);

    GenHandOverSetUp(ram_addr, len);
    m_node.GenGprMoveInstImmU(m_count, groups.RowsOf(0) * plane_elements);
    for (uint32_t group = 0; group < groups.count; ++group) {
      const bool last = group + 1 == groups.count;
      const uint32_t channels = groups.RowsOf(group);
      GenHandOver(ram_addr, len, counter, channels, last);
      m_node.ClearFlag(FLAG_REG_MOVE_DONE);

      m_node.GenGprMoveInstImmU(m_rows, channels * Height());
      if (last) m_node.GenGprMoveInstImmU(m_count, channels * plane_elements);
      m_node.GenSSMulInstImm(m_store_len, m_scratch, m_rows, RowUnits());
      GenStore(m_job.output, /*report=*/false, last && m_op_node.IsReported());
      m_node.GenVNopInst(m_count, m_half, 0);
      WaitForHandedStore();
      if (!last)
        m_node.GenSSAddInstImmU(m_half, m_scratch, m_half,
                                channels * plane_elements * kVectorLineStep);
    }
    WaitForConsumer();
  }

  const bool m_is_vector = m_job.plan.is_vector;
  const RowBlocks& m_passes = m_job.plan.picture_passes;
};

// An image with an address for each plane, of which the program loops over the channels.
class PlanarLoader : PictureLoader {
 public:
  explicit PlanarLoader(const PictureJob& job) : PictureLoader(job, 17) {}

  void Generate() { m_job.is_m2m ? GenToConsumer() : GenToDdr(); }

 private:
  void GenToDdr() {
    const RowBlocks& passes = m_job.plan.plane_passes;
    m_node.GenGprMoveInst(m_word, m_job.entry);
    GenSizes();

    auto* next_channel = GenChannelLoopHead();
    WantsRedFirst() ? GenReadPlaneFromEnd() : GenReadNextPlane();
    m_node.GenGprMoveInstImm(m_offset, 0);
    m_node.GenGprMoveInstImm(m_half, 0);
    GenLoadLength(passes.RowsOf(0));
    GenPassesButLast(passes);
    GenOutput(/*last=*/true);
    WaitForLastStore();
    m_node.GenGotoConInst(m_channels_left, next_channel);
  }

  // Every plane is loaded whole into a slice of its own before the first is handed over.
  void GenToConsumer() {
    m_node.GenGprMoveInstImm(m_mean, 0);
    m_node.GenGprMoveInst(m_word, m_job.entry);
    m_node.GenGprMoveInstImm(m_offset, 0);
    GenSizes();

    auto* next_channel = GenChannelLoopHead();
    GenReadNextPlane();
    m_node.GenGprMoveInstImm(m_half, 0);
    GenLoadLength(Height());
    GenLoadIntoChannelSlice();
    m_node.GenGotoConInst(m_channels_left, next_channel);

    const GprId ram_addr = m_channels_left, len = m_channel;
    m_node.GenGprMoveInstImmU(m_store_len, Height() * RowUnits());
    m_node.GenGprMoveInstImmU(m_rows, Height());
    GenHandOverSetUp(ram_addr, len);
    GenHandOver(ram_addr, len, /*counter=*/m_mean, Channels(), /*last=*/true);
    m_node.GenGprMoveInstImmU(m_count, Height() * Width());
    m_node.ClearFlag(FLAG_REG_MOVE_DONE);

    for (uint32_t channel = 0; channel < Channels(); ++channel) {
      GenStore(m_job.output);
      m_node.GenGprMoveInstImm(m_mean, Mean(channel));
      GenSubtractMean(m_mean, SliceOf(channel));
      WaitForHandedStore();
    }
    WaitForConsumer();
  }

  InstructionBase* GenChannelLoopHead() {
    m_node.GenGprMoveInstImmU(m_channels_left, Channels());
    m_node.GenGprMoveInstImm(m_channel, 0);
    auto* head = m_node.GenSSSubInstImm(m_channels_left, m_scratch, m_channels_left, 1);
    m_node.GenSSAddInstImm(m_channel, m_scratch, m_channel, 1);
    return head;
  }

  void GenReadNextPlane() {
    GenReadAddress(m_low, m_high);
    GenNextWord();
  }

  void GenReadPlaneFromEnd() {
    const GprId words = m_offset;
    m_node.GenSSMulInstImm(words, m_scratch, m_channels_left, 2);
    m_node.GenSSAddInst(m_word, m_scratch, m_word, words);
    GenReadAddress(m_low, m_high);
    m_node.GenGprMoveInst(m_word, m_job.entry);
  }

  // The slice is a field of the instruction, so each channel has a load of its own.
  void GenLoadIntoChannelSlice() {
    std::vector<InstructionBase*> cases, ends;
    for (uint32_t channel = 0; channel < Channels(); ++channel) {
      m_node.GenSSEqInstImm(m_scratch, m_channel, channel + 1);
      cases.push_back(m_node.GenGotoConInst(m_scratch));
    }
    for (uint32_t channel = 0; channel < Channels(); ++channel) {
      m_node.Land(cases[channel]);
      GenSliceLoad(channel);
      ends.push_back(m_node.GenGotoInst());
    }
    for (InstructionBase* end : ends) m_node.Land(end);
    m_node.Wait(FLAG_REG_DATA_LOAD_PING_DONE);
  }

  void GenPassOutput() override { GenOutput(/*last=*/false); }

  void GenOutput(bool last) {
    GenStoreLength();
    GenStore(m_job.output, last, last && m_op_node.IsReported());
    GenAdvanceOutput(m_store_len);
    GenElementCount();

    std::vector<InstructionBase*> cases;
    for (uint32_t channel = 0; channel < Channels(); ++channel) {
      m_node.GenSSEqInstImm(m_scratch, m_channel, channel + 1);
      m_node.GenGprMoveInstImm(m_mean, Mean(channel));
      cases.push_back(m_node.GenGotoConInst(m_scratch));
    }
    for (InstructionBase* found : cases) m_node.Land(found);
    GenSubtractMean(m_mean, 0);
  }

  const GprId m_channels_left = m_gprs[14];
  const GprId m_channel = m_gprs[15];  // counted from 1
  const GprId m_mean = m_gprs[16];
};

// A packed or YUV image. Each load fills three slices, which are stored to three planes.
class ImageLoader : PictureLoader {
 public:
  explicit ImageLoader(const PictureJob& job) : PictureLoader(job, 19) {}

  void Generate() {
    GenPictureSetUp();
    if (m_format.IsYuv()) {
      GenNextWord();
      GenReadAddress(m_uv_low, m_uv_high);
    } else {
      m_node.GenGprMoveInstImm(m_uv_low, 0);
      m_node.GenGprMoveInstImm(m_uv_high, 0);
    }
    GenLoadLength(m_job.plan.plane_passes.RowsOf(0));
    GenPassesButLast(m_job.plan.plane_passes);

    if (m_job.is_m2m) return GenImageHandOver();
    GenOutput(/*last=*/true);
    WaitForLastStore();
  }

 private:
  void GenLoad() override {
    m_node.GenImageLoadInstUv(m_half, m_load_len, m_low, m_high, m_uv_low, m_uv_high,
                              m_format.load_mode, /*report=*/true);
    m_node.GenAdd64(m_low, m_high, m_scratch, m_load_len);
    if (m_format.chroma == ImageFormat::Chroma::kYuv420) {
      m_node.GenSSDivInstImm(m_uv_len, m_scratch, m_load_len, 2);
      m_node.GenAdd64(m_uv_low, m_uv_high, m_scratch, m_uv_len);
    } else if (m_format.chroma == ImageFormat::Chroma::kYuv422) {
      m_node.GenAdd64(m_uv_low, m_uv_high, m_scratch, m_load_len);
    }
  }

  void GenPassOutput() override { GenOutput(/*last=*/false); }

  // The output address walks the first plane.
  void GenOutput(bool last) {
    const bool upload = last && m_op_node.IsReported();
    GenStoreLength();
    m_node.GenGprMoveInst(m_plane, m_job.output);
    GenStore(last ? m_job.output : m_plane, /*report=*/false, upload);
    GenLeaveFirstPlane();
    GenChannel(0);

    for (uint32_t channel = 1; channel < Channels(); ++channel) {
      m_node.Wait(FLAG_REG_DOUT_DONE);
      GenStore(m_plane, last && channel + 1 == Channels(), upload);
      GenNextPlane();
      GenChannel(channel);
    }
  }

  void GenImageHandOver() {
    GenStoreLength();
    m_node.GenGprMoveInst(m_plane, m_job.output);
    m_node.GenGprMoveInstImmU(m_store_len, RowUnits() * Height());
    m_node.GenGprMoveInstImmU(m_rows, Height());
    GenLeaveFirstPlane();

    const GprId ram_addr = m_plane, len = m_uv_len;
    GenHandOverSetUp(ram_addr, len);
    GenHandOver(ram_addr, len, /*counter=*/m_scratch, Channels(), /*last=*/true);
    for (uint32_t channel = 0; channel < Channels(); ++channel) {
      m_node.GenGprMoveInstImm(m_scratch, Mean(channel));
      if (channel == 0) m_node.ClearFlag(FLAG_REG_MOVE_DONE);
      GenStore(m_job.output);
      GenSubtractMean(m_scratch, SliceOf(channel));
      WaitForHandedStore();
    }
    WaitForConsumer();
  }

  void GenLeaveFirstPlane() {
    GenAdvanceOutput(m_store_bytes);
    GenNextPlane();
    GenElementCount();
  }

  void GenNextPlane() {
    m_node.GenSSAddInstImmU(m_plane, m_scratch, m_plane, PitchUnits() * kUnitBytes * Height());
  }

  void GenChannel(uint32_t channel) {
    m_node.GenGprMoveInstImm(m_scratch, Mean(channel));
    GenSubtractMean(m_scratch, SliceOf(channel));
  }

  const ImageFormat m_format = *m_job.plan.image;
  const GprId m_plane = m_gprs[14];  // the address of the next store
  const GprId m_uv_low = m_gprs[15], m_uv_high = m_gprs[16];
  const GprId m_store_bytes = m_gprs[17];
  const GprId m_uv_len = m_gprs[18];
};

}  // namespace

void GenPictureLoad(const PictureJob& job) {
  if (!job.node.GetOpNode().m_preprocess.has_mean) return PlainLoader(job).Generate();
  job.plan.image ? ImageLoader(job).Generate() : PlanarLoader(job).Generate();
}

GprId GenPictureNumber(OpBlockNode& node, GprId des, GprId index) {
  if (node.GetOpNode().m_batch_mode == kBatchModeNum) return REG_FLX_LOOP_COUNT;
  node.GenReadWord(des, index, gpr_ram::kBatchesDone);
  return des;
}

}  // namespace tarlen
