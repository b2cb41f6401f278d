// What the query benchmarks share: the record count a run takes, the
// type 2 hashed file sized for it, and the frame of a statement of one
// table over that file as the driver leaves it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "folder_hold_store.h"
#include "hashed_bench_file.h"
#include "hashed_file_builder.h"
#include "velmora/compile_context.h"
#include "velmora/print.h"
#include "velmora/query_block.h"
#include "velmora/select.h"

namespace velmora::bench {

// About this many records of 100 bytes a group when the file is full.
inline constexpr int kQueryRecordsPerGroup = 13;
// A group's bytes that records fill (items' headers and IDs counted at
// about 40 bytes a record), so that 13 records of 100 bytes fill it.
inline constexpr int kQueryGroupFill = kQueryRecordsPerGroup * (100 + 40);

// The record count a benchmark runs with: the environment variable's value
// when it is a positive number, else the default.
inline int records_from_env(const char *variable, int fallback) {
  const char *n = std::getenv(variable);
  const int v = n != nullptr ? std::atoi(n) : 0;
  return v > 0 ? v : fallback;
}

// A type 2 hashed file (2 KB groups) sized for the records, each of about
// record_bytes bytes, as a user sizes a file for what it holds.
inline test::HashedFileSpec query_file_spec(int records, int layout, int record_bytes = 100) {
  test::HashedFileSpec spec;
  spec.type = 2;
  spec.layout = layout;
  spec.separation = 4;
  const int per_group = kQueryGroupFill / (record_bytes + 40);
  spec.modulus = records / (per_group > 0 ? per_group : 1) + 1;
  return spec;
}

// The written file at path opened in fd and set up for listings into hold
// files: folder (the file's) made the current one, the hold store of that
// folder, the print channels set up and print unit `unit` in hold mode.
// False when the file did not open or the folder is not reachable.
inline bool open_for_hold_listings(fdesc &fd, const std::string &path, const std::string &folder, int unit) {
  bool ok = open_file(fd, path);
  if (chdir(folder.c_str()) != 0) ok = false;
  set_hold_store(test::FolderHoldStore::store());
  if (!print_set_up()) Pinit();
  int status = 0;
  vdesc v{};
  v.type = VD_INTEGER;
  v.w0.ival = PMODE_HOLD;
  Psetpu(1, unit, &v, &status);
  return ok;
}

// A statement of one table over a file: the query block made current with
// the table its only one, the output list ready and the statement's output.
// A benchmark's own statement adds its predicates and columns and lets go
// of them and of its row state in its destructor; this frame then lets go
// of the block and the list.
struct TableStatement {
  queryblock *q;
  tableref table{};
  sellist out{};
  TableStatement(fdesc *fd, int kind) {
    q = NewQueryBlock(nullptr);
    velmora::query::CompileContext &cx = velmora::query::compile_context();
    cx.stmt = cx.block = q;
    q->header->kind = static_cast<int16_t>(kind);
    table.fd = fd;
    q->tables = &table;
    q->table_count = 1;
    SELinit(&out);
    Outselptr = &out;
  }
  ~TableStatement() {
    q->tables = nullptr;
    FreeStmtContext(q);
    velmora::query::CompileContext &cx = velmora::query::compile_context();
    cx.stmt = cx.block = nullptr;
    Outselptr = nullptr;
    SELclose(&out);
  }
  TableStatement(const TableStatement &) = delete;
  TableStatement &operator=(const TableStatement &) = delete;
};

} // namespace velmora::bench
