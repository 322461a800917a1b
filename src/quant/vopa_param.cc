/*
 * Turns input deltas into checked hexadecimal text and back, and moves them between nodes and a
 * protobuf text file. On the way out, CreateVopaParam picks nodes with IsRecorded, RecordLayer
 * encodes their deltas, and the whole record is written at once. On the way in, the file is
 * parsed, its layers are matched to nodes by name, and ImposeDeltas decodes each delta and has it
 * re-encoded for comparison. DeltaToBuf therefore serves both directions, and a change to its
 * output makes existing files fail that comparison.
 */
#include "quant/vopa_param.h"

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <unordered_map>

#include "global/log.h"
#include "global/public_functions/byte_writer.h"
#include "global/public_functions/path.h"
#include "proto/calibration.pb.h"
#include "quant/data_deltas.h"

namespace tarlen {
namespace {

constexpr char kOutputFile[] = "vopa_param.txt";

// Stored files depend on these. The low 13 bits stay apart, so no two deltas share check words.
constexpr int kCheckShifts[] = {0, 13, 20, 26};
constexpr uint32_t kCheckMask = 0x5A3C96E1;

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kBufLength = 32;
constexpr size_t kDeltaPosition = 8;  // of its first digit

Status BufToDelta(const std::string& buf, int32_t& delta) {
  if (buf.size() != kBufLength) {
    return LOG_FAILURE(kFailure, "VOPA param buf[%s] length[%zu] != %zu.", buf.c_str(), buf.size(),
                       kBufLength);
  }
  if (const size_t bad = buf.find_first_not_of("0123456789ABCDEFabcdef"); bad != std::string::npos)
    return LOG_FAILURE(kFailure, "Invalid character[%c]", buf[bad]);

  // The digits hold the lowest byte first, so the parsed number must be byte-swapped: "01000000"
  // parses as 0x01000000 and becomes 1. The check words are not looked at here; CheckVopaParam
  // does that with the result.
  uint32_t low_byte_first = 0;
  const char* digits = buf.data() + kDeltaPosition;
  std::from_chars(digits, digits + 2 * sizeof(delta), low_byte_first, 16);
  delta = static_cast<int32_t>(__builtin_bswap32(low_byte_first));
  return kOk;
}

// Why a check word is refused, or null when it holds.
const char* VopaParamFault(const OpNode& node, const std::string& buf, int32_t delta) {
  const int32_t scope = DeltaScope(node.m_quant_code_bits);
  // An empty string still means refusal, since the caller tests only for a null pointer; it just
  // adds no reason to the message. The comparison covers all 32 digits. The range tests after it
  // allow -scope and scope themselves.
  if (DeltaToBuf(delta) != buf) return "";
  if (delta < -scope) return " It is too small.";
  if (delta > scope) return " It is too big.";
  return nullptr;
}

Status CheckVopaParam(const OpNode& node, const std::string& buf, int32_t delta) {
  const char* fault = VopaParamFault(node, buf, delta);
  if (!fault) return kOk;
  return LOG_FAILURE(kFailure, "Layer[%s] VOPA param[%s] is invalid.%s", node.GetName().c_str(),
                     buf.c_str(), fault);
}

Status ImposeDeltas(const calibration::VOPAParam& param, OpNode& node) {
  std::vector<int32_t>& deltas = node.m_input_deltas;
  // One text is needed for each input of the node, in input order, so m_input_deltas must already
  // have its full size.
  if (param.buf_size() != std::ssize(deltas)) {
    return LOG_FAILURE(kFailure, "Layer[%s]'s VOPA param buf num[%d] not equal to bottom num[%zu].",
                       node.GetName().c_str(), param.buf_size(), deltas.size());
  }
  for (int input = 0; input < param.buf_size(); ++input) {
    RETURN_IF_FAILED(BufToDelta(param.buf(input), deltas[input]));
    RETURN_IF_FAILED(CheckVopaParam(node, param.buf(input), deltas[input]));
  }
  // The node is given the largest of its input deltas: 3, 5 and 4 give 5. The list cannot be empty
  // here, as the caller passes over layers without any text and the two counts were found equal.
  SetDataDelta(node, std::ranges::max(deltas));
  node.m_delta_from_file = true;
  return kOk;
}

Status UpdateVopaParamByCal(const calibration::CalibrationParam& record, const NodeList& nodes) {
  std::unordered_map<std::string_view, OpNode*> last_by_name;
  // Where several nodes bear the same name, the last in the list wins.
  for (OpNode* node : nodes) last_by_name[node->GetName()] = node;

  for (const calibration::LayerParam& layer : record.layer()) {
    if (layer.vopa_param().buf().empty()) continue;
    // Looking up an unknown name inserts a null pointer, which is then reported. Layers handled
    // before such a failure keep their new deltas.
    OpNode* node = last_by_name[layer.name()];
    if (!node) return LOG_FAILURE(kFailure, "Layer[%s] is not matched.", layer.name().c_str());
    RETURN_IF_FAILED(ImposeDeltas(layer.vopa_param(), *node));
  }
  return kOk;
}

Status ReadVopaParamFile(const std::string& path, calibration::CalibrationParam& record) {
  std::string resolved;
  RETURN_IF_FAILED(SafeRealPath(path, resolved));
  std::ifstream file(resolved, std::ios::binary);
  if (!file) return LOG_FAILURE(kFailure, "Open file[%s] failed.", path.c_str());
  google::protobuf::io::IstreamInputStream stream(&file);
  // The parser takes a read error for the end of its input, so a text cut short between two layers
  // could still parse; bad() catches that.
  if (!google::protobuf::TextFormat::Parse(&stream, &record) || file.bad())
    return LOG_FAILURE(kFailure, "Parsing prototxt file[%s] failed.", path.c_str());
  return kOk;
}

bool IsRecorded(const OpNode& node) {
  using enum OpType;
  // A node with other than 32-bit data, or with a nonzero delta, is recorded whatever its type.
  // The excluded types below matter only for the rest.
  if (node.m_data_bit_mode != DataBitMode::k32Bit || node.m_data_delta != 0) return true;
  return node.m_calc_type != CalcType::kNone &&
         !node.IsOneOf(kLRN, kMVN, kEltwise, kUpsample, kMaxPoolingMask);
}

void RecordLayer(const OpNode& node, calibration::LayerParam& layer) {
  layer.set_name(node.GetName());
  calibration::VOPAParam& param = *layer.mutable_vopa_param();
  // The reader would refuse a delta that was never measured, and passes over an entry without any.
  if (std::ranges::count(node.m_input_deltas, kDeltaNotSet) > 0) return;
  // With 8-bit codes the deltas are divided by kDeltaWidening before they are stored; the integer
  // division drops a remainder towards zero.
  const int32_t widening = node.m_quant_code_bits == kCodes8.word_length ? kDeltaWidening : 1;
  for (const int32_t delta : node.m_input_deltas) param.add_buf(DeltaToBuf(delta / widening));
}

Status SaveVopaParamToFile(const calibration::CalibrationParam& record) {
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(record, &text)) {
    LOG_ERROR("VOPA param print to string failed");
    return kOk;
  }
  std::ofstream file(kOutputFile);
  // Flushing inside the test brings out a write error, such as a full disk, while it can still be
  // returned. The destructor would swallow it.
  if (!(file << text << std::flush))
    return LOG_FAILURE(kFailure, "Open calibration file[%s] failed", kOutputFile);
  LOG_INFO("Save VOPA param to file[%s] suc.\n", kOutputFile);
  return kOk;
}

}  // namespace

std::string DeltaToBuf(int32_t delta) {
  uint32_t check = 0;
  for (const int shift : kCheckShifts) check |= ~static_cast<uint32_t>(delta) << shift;
  ByteWriter words;
  // A delta of 1 gives the check 0xFFFFFFFE and the text FEFFFFFF 01000000 1F69C3A5 E0963C5A,
  // without the spaces. The delta is the second word, which is why kDeltaPosition is 8.
  words.U32(check, delta, check ^ kCheckMask, ~(check ^ kCheckMask));

  std::string buf;
  for (const uint8_t byte : words.Bytes()) buf += {kHexDigits[byte / 16], kHexDigits[byte % 16]};
  return buf;
}

Status UpdateVopaParamByLayer(const ForwardContext& context, const NodeList& nodes,
                              const std::string& path) {
  calibration::CalibrationParam record;
  RETURN_IF_FAILED(ReadVopaParamFile(path, record));
  RETURN_IF_FAILED(UpdateVopaParamByCal(record, nodes));
  LOG_TRACE(context.m_dump_enabled, "Update VOPA param form file[%s] suc.\n", path.c_str());
  return kOk;
}

Status CreateVopaParam(const NodeList& nodes) {
  calibration::CalibrationParam record;
  for (const OpNode* node : nodes) {
    if (IsRecorded(*node)) RecordLayer(*node, *record.add_layer());
  }
  return SaveVopaParamToFile(record);
}

}  // namespace tarlen
