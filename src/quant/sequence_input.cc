/*
 * Feeds an input from a text file of numbers, where a sample number stands for a line. Prepare
 * opens the file at the first call and keeps it open, so a later call reads on from where the last
 * one stopped, with m_lines_read as the position. It takes a single line or all that are left, can
 * dump the values for debugging, and then checks their count against the node's shape.
 */
#include "quant/sequence_input.h"

#include "global/log.h"
#include "global/public_functions/byte_writer.h"
#include "global/public_functions/path.h"
#include "global/public_functions/text.h"
#include "reference/forward_steps.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

constexpr Status kFileUnreadable{0x70002};
constexpr Status kNoSeparator{0x70003};

constexpr size_t kMaxDumpNameLength = 127;

// The values as the fixed-point words that the accelerator would be given.
Status WriteDumpFile(const OpNode& node, SampleIndex sample, ConstValues values) {
  // Slashes in a node's name would be taken for directories: sample 3 of "data/a" goes to
  // data_a_img_3_U32.bin. For all samples at once the _img_ part is left out.
  const std::string name = ReplaceAll(node.GetName(), "/", "_") +
                           (sample ? "_img_" + std::to_string(*sample) : "") + "_U32.bin";
  if (name.size() > kMaxDumpNameLength) {
    return LOG_FAILURE(kInvalidPath, "ERROR: SAFE CHAR FUNC FAILURE in line %d. Return = %d \n",
                       __LINE__, Code(kInvalidPath));
  }
  ByteWriter words;
  for (const double value : values) words.U32(SaturateToWord(value * kFixedOne));
  std::ofstream file(name, std::ios::binary);
  WriteBufferToStream(file, words.Bytes());
  return kOk;
}

}  // namespace

Status SequenceInputData::Prepare(const OpNode& node, SampleIndex sample, OutputArray& values) {
  if (!m_file.is_open()) m_file.open(m_path);
  if (!m_file.is_open())
    return LOG_FAILURE(kFileUnreadable, "read file %s failure!\n", m_path.c_str());

  std::vector<double> read;
  RETURN_IF_FAILED(sample ? ReadLangFileSingle(*sample, read) : ReadLangFileBatch(read));
  values.assign(read.begin(), read.end());
  // Comes before the count check, so a file of the wrong size still leaves its dump.
  if (g_debug_file_flag) RETURN_IF_FAILED(WriteDumpFile(node, sample, values));
  RETURN_IF_FAILED(CheckValueCount(node, sample ? 1 : m_lines_read, values.size()));
  return CheckAllocationSize(std::ssize(values));
}

Status SequenceInputData::ReadLangFileBatch(std::vector<double>& values) {
  // The number of lines becomes the sample count that CheckValueCount multiplies by.
  for (std::string line; ReadLine(m_file, line); ++m_lines_read)
    RETURN_IF_FAILED(AppendValues(line, values));
  return kOk;
}

Status SequenceInputData::ReadLangFileSingle(uint32_t sample, std::vector<double>& values) {
  std::string line;
  // m_lines_read is the number of the next line. After sample 0 it is 1, so sample 1 reads one
  // line, while a jump to sample 3 would read three and keep the last. The loop cannot go back to
  // a line already passed, so samples must come in rising order. If the file ends first,
  // m_lines_read is the number of lines it has.
  for (; m_lines_read <= sample; ++m_lines_read) {
    if (!ReadLine(m_file, line)) return RefuseSampleIndex(sample, m_lines_read);
  }
  return AppendValues(line, values);
}

Status SequenceInputData::AppendValues(const std::string& line, std::vector<double>& values) const {
  // Spaces are tried only when AppendNumbers returns false for commas.
  if (AppendNumbers(line, ',', values) || AppendNumbers(line, ' ', values)) return kOk;
  return LOG_FAILURE(kNoSeparator,
                     "[image_list] %s \nfile error: the file in the image_list should be a "
                     "featuremap file, of which the data seperate symbol should be space or "
                     "comma.\n",
                     m_path.c_str());
}

// A recurrent network declares how many time steps it takes, however they are spread over lines.
Status SequenceInputData::CheckValueCount(const OpNode& node, uint32_t samples,
                                          size_t count) const {
  // The cast comes first so that the whole product is computed in size_t and not in int.
  const size_t sample_size =
      static_cast<size_t>(node.m_input_channel) * node.m_input_height * node.m_input_width;
  if (m_net_type == kNetTypeRecurrent) {
    // 20 steps of 1x1x8 need 160 values, be they on one line or on twenty.
    const size_t expected = node.m_input_num * sample_size;
    return count == expected ? kOk : RefuseBatchSize(m_path, count, node, expected);
  }
  if (count == samples * sample_size) return kOk;
  return LOG_FAILURE(kInputSizeMismatch,
                     "image_list[%s]'s size[%zu] is not equal to layer[%s]'s size[%u*%d*%d*%d]\n",
                     m_path.c_str(), count, node.GetName().c_str(), samples, node.m_input_channel,
                     node.m_input_height, node.m_input_width);
}

}  // namespace tarlen
