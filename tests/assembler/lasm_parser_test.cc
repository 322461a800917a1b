/*
 * Assembles small programs from text and checks the resulting instructions, the two dump files, or
 * the status and report of a refusal. Most tests hand their source to Assemble and look at its
 * status before they touch insts; the test of repeated parsing writes files and drives one
 * LASMParser itself. The Workspace is made first, since the logged errors are read from it and the
 * dumps are looked up by relative names. AllStatements and AllStatementsSource give matching
 * instructions and text for the tests that cover the whole language.
 */
#include "assembler/lasm_parser.h"

#include <gmock/gmock.h>

#include <set>

#include "assembly.h"
#include "support/printed.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

// Gives one string per instruction in stream order, so that whole programs can be compared in one
// expectation. What the printed form omits, such as the target of a jump, needs a check of its
// own.
std::vector<std::string> Printed(const InstStream& insts) {
  std::vector<std::string> lines;
  for (const InstructionBase* inst : insts) lines.push_back(Printed(*inst));
  return lines;
}

TEST(LasmParser, EveryStatementGivesItsInstruction) {
  const Workspace workspace;
  const auto assembly = Assemble(AllStatementsSource());
  ASSERT_EQ(assembly->status, kOk) << workspace.Errors();
  const std::vector<StatementCase>& cases = AllStatements();
  ASSERT_EQ(assembly->insts.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].source);
    EXPECT_EQ(assembly->insts[i]->GetOpcode(), cases[i].expected->GetOpcode());
    EXPECT_EQ(Printed(*assembly->insts[i]), Printed(*cases[i].expected));
    // The instructions also form a chain: the one before must point to this one as its next.
    if (i > 0) {
      EXPECT_EQ(assembly->insts[i - 1]->GetNext(), assembly->insts[i]);
    }
  }
  // The dump leaves out the debug flags of FLAG_SET, and the targets of the jumps.
  for (const InstructionBase* inst : assembly->insts) {
    if (const auto* flags = const_cast<InstructionBase*>(inst)->As<FlagSetInst>()) {
      EXPECT_TRUE(flags->layer_debug_flag && !flags->task_debug_flag && flags->instr_debug_flag);
    }
    // In the shared source every GOTO aims at the last instruction and every GOTO_CON at the
    // first, which tests jumps in both directions. A statement added with another target would
    // fail here.
    if (inst->GetOpcode() == InstOpCode::GOTO) {
      EXPECT_EQ(inst->GetTarget(), assembly->insts.back());
    }
    if (inst->GetOpcode() == InstOpCode::GOTO_CON) {
      EXPECT_EQ(inst->GetTarget(), assembly->insts.front());
    }
  }
}

// A set counts an opcode once however many statements use it, so a new row in kOpcodeTable also
// needs a statement in AllStatements.
TEST(LasmParser, TheProgramHoldsEveryMnemonic) {
  std::set<InstOpCode> opcodes;
  for (const StatementCase& statement : AllStatements())
    opcodes.insert(statement.expected->GetOpcode());
  EXPECT_EQ(opcodes.size(), std::size(kOpcodeTable));
}

// Letter case, number bases, comments, blanks and line breaks are not part of the program.
TEST(LasmParser, SpellingAndLayoutDoNotMatter) {
  const Workspace workspace;
  const auto plain = Assemble(AllStatementsSource());
  ASSERT_EQ(plain->status, kOk);

  std::string spelled;
  for (const char c : AllStatementsSource()) {
    if (c == ',') {
      // The statement has to run on after the comma, over a comment line and an empty line. If the
      // comment's text reached the tokens, its comma, register or unfinished hex number would
      // spoil the program.
      spelled += " \t,\r\n // a comment, with $9 and 0x\r\n\n ";
    } else if (c == '\n') {
      spelled += "   \r\n";
    } else if (c == '=') {
      spelled += " = ";
    } else {
      // The conversion to unsigned char comes first because tolower is undefined for other
      // negative values than EOF.
      spelled += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  const auto respelled = Assemble(spelled);
  ASSERT_EQ(respelled->status, kOk) << workspace.Errors();
  EXPECT_EQ(Printed(respelled->insts), Printed(plain->insts));
}

TEST(LasmParser, NumbersAreReadInTheirBase) {
  const Workspace workspace;
  // Only the low 32 bits count: 0x100000001 and 4294967297 are both 2^32 + 1 and leave 1. The row
  // of nines does not fit in 64 bits either and gives all ones.
  const std::pair<const char*, uint32_t> cases[] = {
      {"0x1f", 31},       {"0X1F", 31},      {"0b101", 5},
      {"0B101", 5},       {"31", 31},        {"007", 7},
      {"0x100000001", 1}, {"4294967297", 1}, {"99999999999999999999", 0xFFFFFFFF},
      {"0", 0},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    const auto assembly = Assemble(std::string("GPR_MOVE $1, ") + text);
    ASSERT_EQ(assembly->status, kOk);
    EXPECT_EQ(assembly->insts[0]->As<GPRMoveInst>()->src_addr.bits, value);
  }
}

// A sign or an "=" that ends its line stands for 0; anything after a carriage return is ignored.
TEST(LasmParser, AnOperandThatEndsItsLineIsZero) {
  const Workspace workspace;
  // The bare $ gives register 0, and $0x1f gives register 31. The line break after the $ does not
  // end GPR_STORE, whose comma follows on the next line. UPLOAD= gives 0, hence false, and the
  // carriage return hides $4, so S_NOT keeps its two operands.
  const auto assembly = Assemble("GPR_STORE $\n, $0x1f, $2, UPLOAD=\nS_NOT $3, 1\r$4");
  ASSERT_EQ(assembly->status, kOk) << workspace.Errors();
  ASSERT_EQ(assembly->insts.size(), 2);
  const auto& store = *assembly->insts[0]->As<GPRStoreInst>();
  EXPECT_EQ(store.des_addr, REG_FLX_00);
  EXPECT_EQ(store.data_len, REG_FLX_PIC_CNT);
  EXPECT_FALSE(store.upload_flag);
}

TEST(LasmParser, WritesTheTokenAndInstructionDumps) {
  const Workspace workspace;
  const auto assembly = Assemble(
      "// a loop\n\n@Loop gpr_move $1, 0x10 // count\n  SS_SUB $1, $2,\n$1, 1, 0\n"
      "GOTO_CON $1, @LOOP, VALUE=0, TYPE=0 GOTO @out\n@out V_NOP $3, $4, 1, 0\n");
  ASSERT_EQ(assembly->status, kOk) << workspace.Errors();
  // Rows count only lines that hold tokens, so @Loop stands in row 0 despite the comment and the
  // blank line above it. A token shows its text, a minus sign and its number: $1 has no text and
  // gives <-1 >, 0x10 gives <-16 >. Mnemonics come out in upper case, labels in lower case, and a
  // name with = shares one token with its number.
  EXPECT_EQ(ReadFile("tokens.txt"),
            "0 <loop-0 >  <GPR_MOVE-0 >  <-1 >  <,-0 >  <-16 > \n"
            "1 <SS_SUB-0 >  <-1 >  <,-0 >  <-2 >  <,-0 > \n"
            "2 <-1 >  <,-0 >  <-1 >  <,-0 >  <-0 > \n"
            "3 <GOTO_CON-0 >  <-1 >  <,-0 >  <loop-0 >  <,-0 >  <VALUE-0 >  <,-0 >  <TYPE-0 >  "
            "<GOTO-0 >  <out-0 > \n"
            "4 <out-0 >  <V_NOP-0 >  <-3 >  <,-0 >  <-4 >  <,-0 >  <-1 >  <,-0 >  <-0 > \n");
  const std::string dump = ReadFile("instruction.txt");
  // Ids count instructions, not rows: GOTO_CON is number 2 and goes back to GPR_MOVE, id 0, while
  // GOTO is number 3 and goes on to V_NOP, id 4.
  EXPECT_THAT(dump, testing::StartsWith("[0] " + Printed(*assembly->insts[0]) + "[1] "));
  EXPECT_THAT(dump, HasSubstr("[2] " + Printed(*assembly->insts[2]) + "[ goto node id:0]\n[3] "));
  EXPECT_THAT(dump, HasSubstr("[ goto node id:4]\n[4] "));
}

struct BadSource {
  const char* source;
  Status status;
  const char* message;  // with the row and column, both counted from 0 unless the message says
};

// The messages are matched as they are spelled, so a change of wording in the parser has to be
// made here too. Two rows need arithmetic: Return = 196617 is 0x30009 in decimal, and RANGE=275 is
// reported as 19, which is what its low eight bits hold, 275 - 256.
TEST(LasmParser, RefusesABadSourceWithItsPlace) {
  // A register is placed at its digits: in V_NOP $32 the $ is in column 6 and the report says 7.
  // Likewise a label is placed after its @. The reports of a stray character count from 1 and pass
  // over blank lines, so the ; below an empty line is in row 2.
  const BadSource cases[] = {
      // The file and its characters.
      {"// nothing\n\n   \n", Status{0x30001}, "NO ASM instruction."},
      {"V_NOP $1, $2, 0, 0 -", Status{0x30001}, "Parse LASM string error: -, row: 1, col:20."},
      {"V_NOP $1, $2, 0, 0\n\n;", Status{0x30001}, "Parse LASM string error: ;, row: 2, col:1."},
      {"V_NOP $1, $2, 0, 0\n@", Status{0x30001}, "A label name is needed at[1, 1]"},
      {"GPR_MOVE $1, 0x", Status{0x30002}, "A hex value is needed at[0, 15]"},
      {"GPR_MOVE $1, 0x,", Status{0x30002}, "A hex value is needed at[0, 15]"},
      {"GPR_MOVE $1, 0b2", Status{0x30002}, "A binary value is needed at[0, 15]"},
      {"GPR_MOVE $1, $x", Status{0x30002}, "A decimal value is needed at [0, 14]"},
      {"GPR_MOVE $1, $2, MODE_FLAG=\r", Status{0x30002}, "A decimal value is needed at [0, 27]"},
      {"MOVE $1, $2", Status{0x30004}, "Instruction name error: MOVE"},
      {"V_NOP $32, $2, 0, 0", Status{0x30005}, "GPR id error:32 at line:0, col:7"},
      // Statements and labels.
      {"SS_ADD $1, $2", Status{0x30003}, "Unexpect file or file error."},
      {"@a", Status{0x30003}, "Unexpect file or file error."},
      {"@a @b V_NOP $1, $2, 0, 0", Status{0x30003}, "Error ocurr in line:0, col:4"},
      {"V_NOP $1, $2, 0, 0, $3", Status{0x30003}, "Error ocurr in line:0, col:19"},
      {"DATA_TRANS $1 $2, $3", Status{0x30003}, "Error ocurr in line:0, col:15"},
      {"FILTERBOX $1, $2, $3, LOW_SCORE_MODE=1, SMALL_MODE=0", Status{0x30003},
       "Error ocurr <LOW_SCORE_MODE> in line:0, col:22"},
      {"VS_EMAD $1, $2, $3, 0, 0, $4, DataMode=0", Status{0x30003},
       "Error ocurr <> in line:0, col:27"},
      {"CONV_CALC $1, $2, DATA_H_EXTENT=$3, PAD_U=0, PAD_L=0, CALC_TYPE=0, MODE_FLAG=0, "
       "MASK_START=0",
       Status{0x30003}, "Error ocurr in line:0, col:79"},
      {"MATRIX_SET ENGINE=$2, 1, 0", Status{0x30004}, "content: <ENGINE> in line:0, col:11"},
      {"V_LUT $1, $2, 3, 1, UP_BOUND=5, LOWER_BOUND=$4, RANGE=1", Status{0x30004},
       "content: <UP_BOUND> in line:0, col:20"},
      {"VV_MUL $1, $2, $3, $4", Status{0x30004}, "content: <> in line:0, col:20"},
      {"V_MAX $1, $2, $3, 4", Status{0x30006}, "Mask value:4 at line:0, col:18"},
      {"POOL_CALC $1, $2, DATA_H_EXTENT=$3, PAD_U=0, PAD_L=0, CALC_TYPE=0, MODE_FLAG=3, "
       "MASK_START=0, MASK=16",
       Status{0x30006}, "Mask value:16 at line:0, col:94"},
      {"SS_XOR $1, $2, @a", Status{0x30007}, "Opcode error:<a> at [0, 16]."},
      {"S_NOT $1, @a", Status{0x30007}, "VS_EMAD opcode error:<a> at [0, 11]."},
      {"V_RELU $1, $2, @a, 0", Status{0x30007}, "V_RELU opcode error:<a> at [0, 16]."},
      {"GPR_MOVE $1, X=1", Status{0x30007}, "GPR_MOVE opcode error:<X> at [0, 13]."},
      {"CONFIG_SET $1, REG_NUM=0x85", Status{0x30007}, "reg_num value error:133"},
      {"MATRIX_SET ENGINE=4, 1, 0", Status{0x30007}, "engine_id value error:4"},
      {"GPR_STORE $1, $2, $3, UPLOAD=2", Status{0x30007}, "Flag value error:2"},
      {"SS_GT $1, $2, $3, 2", Status{0x30007}, "Flag value error:2"},
      {"GPR_MOVE $1, $2, MODE_FLAG=4", Status{0x30007}, "INOUT_MODE value error:4"},
      {"POOL_CALC $1, $2, DATA_H_EXTENT=$3, PAD_U=0, PAD_L=0, CALC_TYPE=0, MODE_FLAG=3, "
       "MASK_START=0, MASK=1",
       Status{0x30007}, "INOUT_MODE value error:3"},
      {"PARA_LOAD $1, $2, $3, ENGINE=0, DW_MODE=0, BASE_TYPE=2, REPORT_FLAG=0", Status{0x30007},
       "PARA_BASE_TYPE value error:2"},
      {"PARA_LOAD $1, $2, $3, ENGINE=0, DW_MODE=3, BASE_TYPE=0, REPORT_FLAG=0", Status{0x30007},
       "DWMode error:3"},
      {"VV_ESUB $1, $2, 3, 0, DataMode=2", Status{0x30007}, "MulDataMode error:2"},
      {"VS_EMAD $1, $2, $3, 0, 0, SRC_REG1=$4, DataMode=4", Status{0x30007},
       "EMAD_DATA_MODE value error:4"},
      {"TABLE_LOAD $1, $2, ALIGNED_BYTES=$3, DATA_M_ADDR_OFFSET=$4, TYPE=4, MODE=0",
       Status{0x30007}, "TABLE_TYPE value error:4"},
      {"IMAGE_LOAD $1, $2, $3, $4, $5, $6, MODE=8, REPORT_FLAG=1", Status{0x30007},
       "IMAGE_MODE value error:8"},
      {"GPR_LOAD $1, $2, $3, $4, BASE_TYPE=4", Status{0x30007}, "GPR_BASE_TYPE value error:4"},
      {"@a GOTO @a\n@A V_NOP $1, $2, 0, 0", Status{0x30008}, "Lable error:a, at[1 , 1]"},
      {"GOTO @nowhere", Status{0x30009}, "Return = 196617"},
      {"GOTO_CON $1, @a, VALUE=1, TYPE=2", Status{0x30009},
       "goto con type value error:2, at [0, 26]"},
      {"V_LUT $1, $2, 3, 1, UP_BOUND=$3, LOWER_BOUND=$4, RANGE=275", kFailure,
       "range should be less then 19, now it is 19"},
      // The factory's own report, in the form that names its file: no blank before the line end.
      {"V_LUT $1, $2, 3, 1, UP_BOUND=$3, LOWER_BOUND=$4, RANGE=19", kFailure, "Return = 1\n"},
  };
  for (const BadSource& bad : cases) {
    SCOPED_TRACE(bad.source);
    const Workspace workspace;
    ExpectRefused(workspace, bad.status, bad.message, [&] { return Assemble(bad.source)->status; });
    // Refusal comes before the instruction dump is written, whatever the stage at which the source
    // failed.
    EXPECT_FALSE(std::filesystem::exists("instruction.txt"));
  }
}

// A hint names what was due before a wrong operand is refused; like every trace record, it is
// logged only while tracing is on.
TEST(LasmParser, HintsAreTraced) {
  for (const bool tracing : {false, true}) {
    SCOPED_TRACE(tracing);
    const Workspace workspace;
    g_trace_flag = tracing;
    const auto assembly = Assemble("VV_MUL $1, $2, $3, $4");
    EXPECT_EQ(assembly->status, Status{0x30004});
    // Comparing the search with the flag tests both ways at once: the hint is absent with tracing
    // off and present with it on. The error itself is logged in both cases.
    EXPECT_EQ(workspace.DebugLog().find("Need one IMM value.\n") != std::string::npos, tracing);
    EXPECT_THAT(workspace.Errors(), HasSubstr("content: <> in line:0, col:20"));
  }
}

// Each file has its own labels, so a parser may be used again.
TEST(LasmParser, ASecondParseForgetsTheLabelsOfTheFirst) {
  const Workspace workspace;
  LASMParser parser;
  InstStream first, second;
  WriteFile("first.lasm", "@a GOTO @a");
  WriteFile("second.lasm", "GOTO @a\n@A V_NOP $1, $2, 0, 0");
  ASSERT_EQ(parser.Parse("first.lasm", first), kOk);
  // Had the label of first.lasm been kept, @A would be a duplicate here, which is refused with
  // 0x30008.
  ASSERT_EQ(parser.Parse("second.lasm", second), kOk) << workspace.Errors();
  ASSERT_EQ(second.size(), 2);
  EXPECT_EQ(second[0]->GetTarget(), second[1]);

  // This file defines no label; one left from second.lasm would let the jump succeed.
  WriteFile("third.lasm", "GOTO @a");
  EXPECT_EQ(parser.Parse("third.lasm", second), Status{0x30009});
}

// Whatever follows the "@" starts the name; letters, digits and "_" go on with it.
TEST(LasmParser, ALabelNameStartsWithAnyCharacter) {
  const Workspace workspace;
  // Elsewhere a - is refused as a stray character, but directly after @ it begins the name. The
  // first GOTO carries the label it jumps to, so it is its own target.
  const auto assembly = Assemble("@-Top GOTO @-top\n@.5 V_NOP $1, $2, 0, 0 GOTO @.5");
  ASSERT_EQ(assembly->status, kOk) << workspace.Errors();
  ASSERT_EQ(assembly->insts.size(), 3);
  EXPECT_EQ(assembly->insts[0]->GetTarget(), assembly->insts[0]);
  EXPECT_EQ(assembly->insts[2]->GetTarget(), assembly->insts[1]);
}

// Every letter of either case, every digit and "_" go on with a name, and the name is one
// whatever the case in which it is written.
TEST(LasmParser, ALabelNameRunsOverEveryLetterDigitAndUnderscore) {
  const Workspace workspace;
  // The definition and the jump write the two alphabets in opposite order. In one case both read
  // the same, so the 63 characters match only if none of them ends the name early.
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string word = upper + lower + "0123456789_";
  const auto resolved =
      Assemble("@" + word + " V_NOP $1, $2, 0, 0 GOTO @" + lower + upper + "0123456789_");
  ASSERT_EQ(resolved->status, kOk) << workspace.Errors();
  ASSERT_EQ(resolved->insts.size(), 2);
  EXPECT_EQ(resolved->insts[1]->GetTarget(), resolved->insts[0]);
}

// Wherever the source is cut, the assembler fails with one of its own codes, or assembles what is
// left; it never reads beyond the text.
TEST(LasmParser, EveryPrefixOfAProgramAssemblesOrFails) {
  const Workspace workspace;
  // The log function is global and is put back after the loop. Use only EXPECT in between, since a
  // failed ASSERT would return and leave it null.
  const LogFunc sink = std::exchange(g_log_func, nullptr);
  const std::string source = AllStatementsSource();
  for (size_t length = 0; length <= source.size(); ++length) {
    const auto assembly = Assemble(source.substr(0, length));
    if (assembly->status == kOk) continue;
    // The parser's codes have 3 in their upper half, as 0x30003 >> 16 gives. A bare kFailure,
    // reported as 1, would give 0 and fail here.
    EXPECT_EQ(Code(assembly->status) >> 16, 3) << length;
  }
  g_log_func = sink;
}

}  // namespace
}  // namespace tarlen
