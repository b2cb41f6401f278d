// The sorter's state of one sort level and the external sort program's
// side of the engine, shared by the files of the sorter.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmora/select.h"

namespace velmora::query {

// A sort item owned by the sorter: allocated by the caller (KQmalloc), or
// read back from a run file into a pool buffer (pool >= 0).
struct Item {
  std::int32_t len = 0;
  unsigned char *data = nullptr;
  int pool = -1;
};

// A run file with its merge level.
struct RunFile {
  std::string name;
  int level = 1;
};

// Items of up to kPoolItem bytes read back from run files go into a fixed
// pool of buffers, so a merge does not allocate per item.
constexpr std::int32_t kPoolItem = 1024;

struct SortLevel {
  // Settings taken from the configuration when the level opens.
  int runsz = 0;
  int brnch = 0;
  int maxkey = 0;
  bool external = false; // full runs go to the external sort program

  std::vector<Item> current;            // the run being filled
  std::vector<std::vector<Item>> inmem; // full runs kept as heaps
  std::vector<RunFile> files;           // run files, oldest (highest level) first
  std::vector<std::int32_t> qdir, qjust, qcomptype;

  std::vector<std::array<unsigned char, kPoolItem>> pool;
  std::vector<int> pool_free;
  Item previous; // the item output last, for duplicate removal

  // External sort program: runs sent in the current batch, and whether a
  // closed batch still waits for its acknowledgement.
  int batch_runs = 0;
  bool ack_pending = false;
  bool program_used = false;

  // The outer level's values, kept while this level is nested inside it.
  std::int32_t saved_srtkey = 0;
  std::int32_t saved_sortunique = 0;
  sellist *saved_outsel = nullptr;
  std::int32_t saved_selected = 0;
  bool owns_outsel = false;
};

// Releases an item (a pool buffer goes back to its level's pool).
void release_item(SortLevel &lv, Item &it);

// The external sort program (one per process).
struct SortHeader {
  int runsz, brnch, maxkey, nkeys, tolerance;
  const std::int32_t *qdir, *qjust, *qcomptype;
};
void SortStart(const SortHeader &h);
void SortPutItem(const unsigned char *data, std::int32_t length);
void SortFlushBlock();
void SortSendRun(const std::string &destination, SortLevel &lv, std::vector<Item> &run);
void SortWaitAck();
void SortStop();
bool sort_program_running();
// Whether the program is still alive (false once it has exited).
bool sort_program_alive();
bool sort_program_marker_sent();
void sort_program_clear_marker();
// The program's process id while it runs, else 0.
pid_t sort_program_pid();

} // namespace velmora::query
