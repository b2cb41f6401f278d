/*
 * The compile context: the state a sentence or statement is compiled and
 * run in, handed to the grammar's actions, the statement checks, the
 * optimizer and the statement layer as one argument, so that a routine's
 * signature shows the state it reads and sets.
 *
 * There is one copy of that state. The current statement, the current query
 * block, the SQL mode word and the optimizer's block are exported words that
 * other programs and the lower layers read (velmora/query_block.h,
 * velmora/query_optimizer.h); the lexer's state (its current word and
 * input, the pending file-pointer record) and the parser's (the stacks of
 * pending trees) are the query layer's (velmora/query_parser.h). The
 * context's fields refer to them: setting cx.stmt sets Curstmt.
 *
 * The context swap of the statement layer (SaveEngineContext and
 * RestoreEngineContext, velmora/sql_statement.h) is held by
 * EngineContextSwap, and a single field set for a stretch of work by
 * ContextFieldSwap: each gives back what it kept when it goes out of scope.
 */
#ifndef VELMORA_COMPILE_CONTEXT_H
#define VELMORA_COMPILE_CONTEXT_H

#ifdef __cplusplus
#include "velmora/query_block.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/sql_statement.h"

namespace velmora::query {

struct CompileContext {
  queryblock *&stmt;      // Curstmt: the statement's top block
  queryblock *&block;     // Curqblock: the block being compiled
  int &sql_mode;          // SQLmode: non-zero while the sentence is SQL
  queryblock *&opt_block; // OptBlock: the block whose predicates are examined
  LexState &lex;          // the lexer's current word, input and file record
  ParserState &parse;     // the pending trees, the verb's options
};

// The process's compile context.
CompileContext &compile_context();

// A field of the context given a value for the life of the swap and put
// back after it.
template <class T> class ContextFieldSwap {
public:
  ContextFieldSwap(T &field, T value) : field_(field), kept_(field) { field_ = value; }
  ~ContextFieldSwap() { field_ = kept_; }
  ContextFieldSwap(const ContextFieldSwap &) = delete;
  ContextFieldSwap &operator=(const ContextFieldSwap &) = delete;

private:
  T &field_;
  T kept_;
};

// The caller's engine context kept in a block for the life of the swap
// (SaveEngineContext) and made current again after it (RestoreEngineContext),
// unless restore() already did.
class EngineContextSwap {
public:
  EngineContextSwap(enginectx &block, int call_statement) : block_(block), call_(call_statement) {
    SaveEngineContext(&block_, call_);
  }
  ~EngineContextSwap() { restore(); }
  void restore() {
    if (!held_) return;
    held_ = false;
    RestoreEngineContext(&block_, call_);
  }
  EngineContextSwap(const EngineContextSwap &) = delete;
  EngineContextSwap &operator=(const EngineContextSwap &) = delete;

private:
  enginectx &block_;
  int call_;
  bool held_ = true;
};

} // namespace velmora::query
#endif

#endif
