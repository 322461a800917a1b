#include "encoder/assembled_program.h"

#include <fstream>

#include "encoder/file_format.h"
#include "encoder/inst_encoder.h"
#include "encoder/lookup_tables.h"
#include "global/public_functions/ceil.h"

namespace tarlen {
namespace {

constexpr uint32_t kPacketHeadBytes = 96;
// The head's sizes follow three reserved lines.
constexpr uint32_t kPacketSizesOffset = 3 * kLineBytes;
constexpr uint32_t kGlobalParaBytes = 0x20000;
constexpr char kWriteFailureMessage[] = "open inst.zv error!\n";

// All areas but the last are whole bursts, so none of them moves.
void TraceAreaLengths(uint32_t inst_bytes) {
  const std::pair<const char*, uint32_t> areas[] = {
      {"sigmod table", kLookupTableBytes},  {"tanh table", kLookupTableBytes},
      {"exp log table", kLookupTableBytes}, {"rec table", kLookupTableBytes},
      {"global para", kGlobalParaBytes},    {"inst", inst_bytes}};
  for (const auto& [name, bytes] : areas) WRITER_TRACE("%s bytes is %d\n", name, bytes);
  for (const auto& [name, bytes] : areas)
    WRITER_TRACE("%s bytes(align)%sis %d\n", name, name == areas[0].first ? "" : " ",
                 CeilAlign(bytes, kLineBytes));
}

// The two multiples of the table length do not describe the body; loaders expect them as they are.
void FormatPacketHead(uint32_t inst_bytes, uint32_t offset, ByteWriter& out) {
  const int32_t total_offset = CeilAlign(offset, kBurstBytes);
  WRITER_TRACE("total_offset is 0x%x(%d)\n", total_offset, total_offset);
  out.PadTo(kPacketSizesOffset).U32(6 * kLookupTableBytes, 0, 1, total_offset);
  out.U32(5 * kLookupTableBytes, inst_bytes).PadTo(kPacketHeadBytes);
}

Status FormatPacketBody(std::span<InstructionBase* const> insts, ByteWriter& out) {
  for (const LookupTableId id : {kSigmoidTable, kTanhTable, kExpLogTable, kRecTable})
    out.Append(GetLookupTable(id));
  out.PadTo(out.Size() + kGlobalParaBytes);
  if (insts.empty()) return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "instBuffSize != 0");
  RETURN_IF_FAILED(EncodeProgram(insts, out));
  out.Align(kLineBytes);
  return kOk;
}

}  // namespace

Status ConvertAsm2Table(std::span<InstructionBase* const> insts, uint32_t offset) {
  WRITER_TRACE(
      "====================== ASM2TABLE::convertASM2TABLE begin =========================\n");
  std::ofstream file("inst.zv", std::ios::binary);
  if (!file) return LOG_FAILURE(kFileNotWritten, kWriteFailureMessage);

  const uint32_t inst_bytes = insts.size() * kInstructionBytes;
  TraceAreaLengths(inst_bytes);
  ByteWriter packet;
  FormatPacketHead(inst_bytes, offset, packet);
  // A program that cannot be encoded leaves the file without its last area.
  const Status formatted = FormatPacketBody(insts, packet);
  WriteBufferToStream(file, packet.Bytes());
  RETURN_IF_FAILED(formatted);

  file.close();
  if (!file) return LOG_FAILURE(kFileNotWritten, kWriteFailureMessage);
  WRITER_TRACE("====================== ASM2TABLE::convertASM2TABLE end ========================\n");
  return kOk;
}

}  // namespace tarlen
