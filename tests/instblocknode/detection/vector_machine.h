// The vector steps of one box-decoding layer, run with exact arithmetic on chosen inputs: the two
// halves of the input buffer, each with a second bank and four lanes an element, and the words of
// the temporary buffer that its loads and stores reach. Values are held as reals; a raw word w (a
// comparison's result) is w / 4096, and a lane that nothing wrote holds no number.
//
// Each step is computed from every field of its instruction, by the meaning that the machine's
// description gives the field: the number format of a product or a multiply-add, the lanes that a
// mask names, the half and bank of an address, the rectifier, the table that a lookup reads. A
// field whose value the model gives no meaning (another number format, a lookup of another table,
// a load of more than one lane, a store that converts) is refused, and the first refusal ends the
// run. Each step binds all the fields of its instruction by name, so that those it leaves to the
// walk and to the shared model of the machine stand there with the reason.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/model_reader.h"
#include "support/program_walker.h"

namespace tarlen {

class VectorMachine {
 public:
  // Room for `elements` elements in each lane.
  VectorMachine(const ModelFile& model, uint32_t elements);

  // The temporary buffer, a 32-bit word by byte address, held as a real.
  std::map<uint32_t, double> ddr;
  // The first step that the model refused, and why; empty while it knew every step.
  std::string fault;

  void Run(const Step& step);

  void Visit(const DataLoadInst& inst);
  void Visit(const DataStoreInst& inst);
  void Visit(const TableLoadInst& inst);
  void Visit(const VSEmadInst& inst);
  void Visit(const VVEAddInst& inst);
  void Visit(const VVESubInst& inst);
  void Visit(const VVEMulInst& inst);
  void Visit(const VVGTMInst& inst);
  void Visit(const VVLTMInst& inst);
  void Visit(const VVEQInst& inst);
  void Visit(const VVXORInst& inst);
  void Visit(const VNOPInst& inst);
  void Visit(const VEXPInst& inst);
  void Visit(const VDIVInst& inst);
  void Visit(const VLUTInst& inst);
  // The scalar, register, control and configuration steps move no data of the vector unit; any
  // other class is a step that the model does not follow.
  template <typename T>
  void Visit(const T& /*inst*/) {
    if (!MovesNoVectorData(T::kOpcode)) Refuse(std::string("a step of ") + ClassName(T::kOpcode));
  }
  void Visit(const InstructionBase& /*inst*/) { Refuse("an instruction of no class"); }

 private:
  struct Place {
    uint32_t bank, half, lane;
  };
  // Where the results of the next vector step go, and how many of them: into a lane, through the
  // output unit and a load from it, or into words of the temporary buffer.
  struct Sink {
    std::optional<Place> lane;
    uint32_t address = 0;
    uint32_t count = 0;
  };

  static bool MovesNoVectorData(InstOpCode opcode);
  [[noreturn]] static void Refuse(const std::string& what);
  // Refuses `value` of a field where `known` is false: `what` and the value, by its name where it
  // has one.
  template <typename T>
  static void Require(bool known, const char* what, T value);

  uint32_t Gpr(GprId gpr) const { return m_gprs->Value(gpr); }
  double& Lane(const Place& place, uint32_t element);
  // The elements of a lane of the half and bank that a vector step's source address names.
  std::vector<double> Read(GprId length, GprId source, uint32_t lane);
  std::vector<std::pair<double, double>> ReadPair(GprId length, GprId source, uint32_t mask);
  void Emit(std::vector<double> results, bool relu);
  template <typename T>
  void Pair(const T& inst, auto operation);
  // The lookup table that the last load of one brought, which a lookup step must read.
  void RequireTable(uint32_t table, const char* step) const;

  const ModelFile& m_model;
  uint32_t m_elements;
  const Registers* m_gprs = nullptr;
  // By bank, half and element, four lanes; a lane that nothing wrote holds NaN.
  std::array<std::array<std::vector<std::array<double, 4>>, 2>, 2> m_ram;
  // What a store to the output unit's direct path passes on to the load that takes it.
  std::optional<uint32_t> m_passing;
  std::optional<Sink> m_sink;
  std::optional<uint32_t> m_table;  // of ModelFile::lookup_tables
};

}  // namespace tarlen
