// The compile context: its fields are the exported words and the lexer's and
// parser's state themselves, and its swaps give back what they kept however
// the scope is left.
#include <gtest/gtest.h>

#include <stdexcept>

#include "velmora/compile_context.h"
#include "velmora/select.h"
#include "velmora/sql_statement.h"

using velmora::query::CompileContext;
using velmora::query::compile_context;

namespace {

// The exported words as a test finds them, put back when it ends.
struct Words {
  queryblock *stmt = Curstmt, *block = Curqblock, *opt = OptBlock;
  int sql_mode = SQLmode;
  sqlstmt *layer = CurSqlStmt;
  sellist *outsel = Outselptr;
  ~Words() {
    Curstmt = stmt;
    Curqblock = block;
    OptBlock = opt;
    SQLmode = sql_mode;
    CurSqlStmt = layer;
    Outselptr = outsel;
  }
};

TEST(CompileContext, ItsFieldsAreTheExportedWordsAndTheLexerAndParserState) {
  Words kept;
  queryblock a{}, b{}, c{};
  CompileContext &cx = compile_context();
  cx.stmt = &a;
  cx.block = &b;
  cx.opt_block = &c;
  cx.sql_mode = 1;
  EXPECT_EQ(Curstmt, &a);
  EXPECT_EQ(Curqblock, &b);
  EXPECT_EQ(OptBlock, &c);
  EXPECT_EQ(SQLmode, 1);
  Curstmt = &c;
  SQLmode = 0;
  EXPECT_EQ(cx.stmt, &c);
  EXPECT_EQ(cx.sql_mode, 0);
  EXPECT_EQ(&cx.lex, &velmora::query::lexer());
  EXPECT_EQ(&cx.parse, &velmora::query::parser());
  EXPECT_EQ(&compile_context(), &cx);
}

TEST(CompileContext, AFieldSwapGivesTheFieldBackWhenItsScopeEndsOrUnwinds) {
  Words kept;
  queryblock outer{}, inner{};
  CompileContext &cx = compile_context();
  cx.opt_block = &outer;
  {
    const velmora::query::ContextFieldSwap<queryblock *> swap(cx.opt_block, &inner);
    EXPECT_EQ(OptBlock, &inner);
  }
  EXPECT_EQ(OptBlock, &outer);
  cx.sql_mode = 0;
  EXPECT_THROW(
      {
        const velmora::query::ContextFieldSwap<int> swap(cx.sql_mode, 1);
        EXPECT_EQ(SQLmode, 1);
        throw std::runtime_error("unwound");
      },
      std::runtime_error);
  EXPECT_EQ(SQLmode, 0);
}

TEST(CompileContext, TheEngineSwapKeepsTheCallersContextAndGivesItBackOnce) {
  Words kept;
  queryblock caller{}, own{}, later{};
  sqlstmt layer{};
  sellist list{};
  Curstmt = Curqblock = &caller;
  CurSqlStmt = &layer;
  Outselptr = &list;
  enginectx saved{};
  EXPECT_THROW(
      {
        velmora::query::EngineContextSwap swap(saved, 0);
        EXPECT_EQ(saved.stmt, &caller);
        EXPECT_EQ(Outselptr, nullptr); // the statement's own output list starts empty
        Curstmt = Curqblock = &own;
        CurSqlStmt = nullptr;
        throw std::runtime_error("unwound");
      },
      std::runtime_error);
  EXPECT_EQ(Curstmt, &caller);
  EXPECT_EQ(Curqblock, &caller);
  EXPECT_EQ(CurSqlStmt, &layer);
  EXPECT_EQ(Outselptr, &list);
  {
    velmora::query::EngineContextSwap swap(saved, 0);
    Curstmt = &own;
    swap.restore();
    EXPECT_EQ(Curstmt, &caller);
    Curstmt = &later; // set after the early give-back: the scope's end leaves it
  }
  EXPECT_EQ(Curstmt, &later);
}

} // namespace
