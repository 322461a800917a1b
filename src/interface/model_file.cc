#include "interface/model_file.h"

#include "encoder/asm_to_table.h"
#include "instblocknode/driver/inst_generator.h"

namespace tarlen {
namespace {

std::vector<uint32_t> Offsets(std::span<const Area> areas) {
  std::vector<uint32_t> offsets;
  for (const Area& area : areas) offsets.push_back(area.offset);
  return offsets;
}

// One area serves both the exponent and the logarithm.
void ProcessInstAddr(const BodyLayout& layout, InstGenerator& generator) {
  generator.UpdateInstAddr(AddrKind::kTanhTable, layout.lookup_tables[kTanhTable].offset);
  generator.UpdateInstAddr(AddrKind::kSigmoidTable, layout.lookup_tables[kSigmoidTable].offset);
  generator.UpdateInstAddr(AddrKind::kExpTable, layout.lookup_tables[kExpLogTable].offset);
  generator.UpdateInstAddr(AddrKind::kLogTable, layout.lookup_tables[kExpLogTable].offset);
  generator.UpdateInstAddr(AddrKind::kReciprocalTable, layout.lookup_tables[kRecTable].offset);
}

Status PatchAddresses(const BodyLayout& layout, InstGenerator& generator) {
  RETURN_IF_FAILED(generator.UpdateParaVec(Offsets(layout.uncompressed_paras)));
  generator.UpdateCompressIndexAddr(layout.compress_index.offset);
  ProcessInstAddr(layout, generator);
  RETURN_IF_FAILED(generator.UpdateGlobalTableVec(AddrKind::kIbdRow, Offsets(layout.ibd_bins)));
  RETURN_IF_FAILED(generator.UpdateGlobalTableVec(AddrKind::kDoutRow, Offsets(layout.dout_bins)));
  return kOk;
}

bool LoadsAnIncompleteTable(const InstGenerator& generator) {
  return generator.HasAddrMoves(AddrKind::kExpTable) ||
         generator.HasAddrMoves(AddrKind::kLogTable) ||
         generator.HasAddrMoves(AddrKind::kReciprocalTable);
}

}  // namespace

Status WriteModelFile(const CompileConfig& config, InstGenerator& generator, ModelContents model) {
  const std::vector<DebugInfo> debug_infos = generator.GetDebugInfo();
  model.arch_num = config.archNum;
  model.internal_stride = config.internalStride;
  model.recurrent_tmax = config.recurrentTmax;
  model.ibd_rows = generator.GetIbdTable();
  model.dout_rows = generator.GetDoutTable();
  model.uncompressed_paras = generator.GetParaVec();
  model.debug_infos = debug_infos;
  for (size_t i = 0; i < model.segments.size(); ++i)
    model.segments[i].insts = generator.GetSegments().at(i).stream;

  AsmToTable writer(std::move(model));
  RETURN_IF_FAILED(writer.LayOut());
  RETURN_IF_FAILED(PatchAddresses(writer.GetLayout(), generator));
  RETURN_IF_FAILED(writer.WriteOutTable(config.instructionName, config.isSimulation));
  if (LoadsAnIncompleteTable(generator)) WarnOfIncompleteLookupTables();
  return kOk;
}

}  // namespace tarlen
