// The BASIC record statements beside the file layer's own calls: 100,000
// WRITEs of 100-byte records with the ids 1 to 100,000, then as many READs,
// from an assembled loop
//
//   FOR I = 1 TO N : WRITE REC ON F, I : NEXT I
//   FOR I = 1 TO N : READ X FROM F, I ELSE NULL : NEXT I
//
// beside the floor: the same DBwrite and DBread calls from C++ (the id made
// from the loop counter, the record read given back), into a second file
// made the same way, in the same run. ratio_to_floor is the statements'
// time over the floor's; ratio_to_goal is that ratio over 1.25, the figure
// the statements must stay within (at most 1). VELMORA_FILE_BENCH_RECORDS
// sets another count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "object_assembler.h"
#include "temp_dir.h"
#include "velmora/basic.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/filecreate.h"

using velmora::test::ObjectAssembler;
using A = ObjectAssembler;

namespace {

constexpr int kRecordSize = 100;
constexpr double kGoal = 1.25;

int records() {
  const char *v = std::getenv("VELMORA_FILE_BENCH_RECORDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 100'000;
}

// A hashed file of 2 KB groups with room for the records.
bool make_file(const std::string &path, int n) {
  const int modulus = n / 12 + 1;
  return do_mkdb(path.c_str(), 18, static_cast<uint32_t>(modulus), 0, 4, 20, 50, 80, 800, 0, "1", 0, 0644, 3) == 0;
}

std::string record() {
  return std::string(kRecordSize, 'r');
}

// The write loop opens F into its second argument; the read loop reads
// through it.
std::vector<unsigned char> loop_program(bool writes) {
  A a;
  auto n = a.arg(), file = a.arg();
  auto i = a.temp(), x = a.temp();
  const uint32_t top = a.label(), end = a.label();
  if (writes) a.op(OP_OPEN, {A::in(a.const_string("")), A::in(a.const_string("F")), A::in(file)});
  a.op(OP_FORINIT, {A::in(a.const_int(1))});
  a.place(top);
  a.op(OP_FORNEXT, {A::in(i), A::in(n), A::in(a.const_int(1)), A::target(end)});
  if (writes)
    a.op(OP_WRITE, {A::in(a.const_string(record())), A::in(file), A::in(i)});
  else
    a.op(OP_READ, {A::in(file), A::in(i), A::in(x)});
  a.op(OP_JUMP, {A::target(top)});
  a.place(end);
  a.op(OP_RETURN);
  return a.build();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The floor: the same calls from C++. Seconds for the writes and the reads.
std::pair<double, double> floor_seconds(const std::string &path, int n) {
  fdesc fd{};
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  if (DBopen(&fd, p, &status, DBO_KEEP_MANAGED) != 1) {
    KQfree(p);
    return {0, 0};
  }
  const std::string rec = record();
  const STR r{static_cast<int32_t>(rec.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(rec.data()))};
  char id[16];
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= n; ++i) {
    const int len = std::snprintf(id, sizeof id, "%d", i);
    DBwrite(&fd, STR{len, reinterpret_cast<unsigned char *>(id)}, r, 0, &status);
  }
  const double writes = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= n; ++i) {
    const int len = std::snprintf(id, sizeof id, "%d", i);
    STR got = DBread(&fd, STR{len, reinterpret_cast<unsigned char *>(id)}, &status);
    benchmark::DoNotOptimize(got.data);
    KQfree(got.data);
  }
  const double reads = seconds_since(t0);
  DBclose(&fd);
  return {writes, reads};
}

// The loops as programs; seconds for the writes and the reads.
std::pair<double, double> statement_seconds(const std::string &folder, int n) {
  velmora::test::write_file(folder + "/WLOOP", loop_program(true));
  velmora::test::write_file(folder + "/RLOOP", loop_program(false));
  double writes = 0, reads = 0;
  const int rc = velmora::catch_fatal(LAYER_COMMAND, [&] {
    progdesc *w = nullptr, *r = nullptr;
    int kind = 0;
    if (loadsub(5, "WLOOP", folder.c_str(), &w, &kind) != 0 || loadsub(5, "RLOOP", folder.c_str(), &r, &kind) != 0)
      return;
    vdesc count{}, file{};
    count.type = VD_INTEGER;
    count.w0.ival = n;
    vdesc *args[] = {&count, &file};
    auto t0 = std::chrono::steady_clock::now();
    velmora::execute(w, 0, nullptr, args, 0);
    writes = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    velmora::execute(r, 0, nullptr, args, 0);
    reads = seconds_since(t0);
    // The last record must be there, as the loop wrote it.
    int status = 0;
    std::string last = std::to_string(n);
    if (file.type == VD_FILE) {
      STR got = DBread(static_cast<fdesc *>(file.w0.obj),
                       STR{static_cast<int32_t>(last.size()), reinterpret_cast<unsigned char *>(last.data())}, &status);
      if (status != 0 || got.length != kRecordSize) writes = 0;
      KQfree(got.data);
    } else {
      writes = 0;
    }
    rel_var(&file);
  });
  if (rc != 0) return {0, 0};
  return {writes, reads};
}

void BM_RecordStatementsBesideTheFileLayer(benchmark::State &state) {
  velmora::test::AttachedEngine engine;
  if (!engine.ok()) {
    state.SkipWithError("the engine did not attach");
    return;
  }
  Warnmode = 1;
  velmora::test::TempDir dir("velmora-bench-files");
  const int n = records();
  double basic_w = 0, basic_r = 0, floor_w = 0, floor_r = 0;
  int run = 0;
  for (auto _ : state) {
    // Fresh files for each run: F for the statements, PLAIN for the floor.
    const std::string folder = dir.str() + "/run" + std::to_string(++run);
    std::filesystem::create_directories(folder);
    velmora::test::RecordFileWriter voc(folder + "/VOC", velmora::test::HashedFileSpec{});
    voc.add("F", "F\xFE"
                 "F\xFE"
                 "D_F");
    voc.write();
    if (!make_file(folder + "/F", n) || !make_file(folder + "/PLAIN", n) || chdir(folder.c_str()) != 0 ||
        DBopenvoc(&VOC) != 1) {
      state.SkipWithError("the account was not made");
      return;
    }
    const auto [fw, fr] = floor_seconds(folder + "/PLAIN", n);
    const auto [bw, br] = statement_seconds(folder, n);
    DBclose(&VOC);
    if (fw <= 0 || bw <= 0) {
      state.SkipWithError("a loop did not run");
      return;
    }
    floor_w += fw;
    floor_r += fr;
    basic_w += bw;
    basic_r += br;
  }
  const double ratio = (basic_w + basic_r) / (floor_w + floor_r);
  state.counters["write_ratio"] = basic_w / floor_w;
  state.counters["read_ratio"] = basic_r / floor_r;
  state.counters["ratio_to_floor"] = ratio;
  state.counters["ratio_to_goal"] = ratio / kGoal;
  std::printf("%d WRITEs then READs of %d-byte records: %.3f s beside %.3f s from C++; "
              "ratio to the floor %.3f (writes %.3f, reads %.3f), to the %.2f figure %.3f\n",
              n, kRecordSize, (basic_w + basic_r) / run, (floor_w + floor_r) / run, ratio, basic_w / floor_w,
              basic_r / floor_r, kGoal, ratio / kGoal);
}

} // namespace

BENCHMARK(BM_RecordStatementsBesideTheFileLayer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
