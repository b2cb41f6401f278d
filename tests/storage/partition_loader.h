// A stand-in for the program loader that partitioned files evaluate their
// algorithm through (the DFload, DFeval and DFunload hooks). It understands
// only the algorithm "MOD(@ID,n)+1" and answers "1.5" for the id HALF and
// a word for the id WORD, so that tests can give an id no whole part
// number. A LoaderHooks object installs it for its lifetime.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/file_services.h"
#include "velmora/kqstr.h"

extern "C" {
extern void (*DFunload)(void);
}

namespace velmora::test::partition_loader {

inline constexpr int kMaxPrograms = 16;
inline int g_moduli[kMaxPrograms];
inline int g_loaded = 0;

inline void *fake_load(int length, const char *code, int *status) {
  // The record is "I" FM algorithm ...: field 2 must read MOD(@ID,n)+1.
  const std::string rec(code, static_cast<std::size_t>(length));
  const auto fm = rec.find('\xFE');
  const std::string alg = fm == std::string::npos ? "" : rec.substr(fm + 1, rec.find('\xFE', fm + 1) - fm - 1);
  int n = 0;
  if (std::sscanf(alg.c_str(), "MOD(@ID,%d)+1", &n) != 1 || n <= 0 || g_loaded >= kMaxPrograms) {
    *status = -1;
    return nullptr;
  }
  *status = 0;
  g_moduli[g_loaded] = n;
  return &g_moduli[g_loaded++];
}

inline STR fake_eval(void *program, int idlen, const unsigned char *id, int, const unsigned char *, int *, int *) {
  const std::string key(reinterpret_cast<const char *>(id), static_cast<std::size_t>(idlen));
  std::string result;
  if (key == "HALF")
    result = "1.5";
  else if (key == "WORD")
    result = "PART";
  else
    result = std::to_string(std::atoi(key.c_str()) % *static_cast<int *>(program) + 1);
  STR s{static_cast<int32_t>(result.size()), static_cast<unsigned char *>(KQmalloc(result.size()))};
  std::memcpy(s.data, result.data(), result.size());
  return s;
}

inline void fake_unload() {}

struct LoaderHooks {
  LoaderHooks() {
    g_loaded = 0;
    DFload = fake_load;
    DFeval = fake_eval;
    DFunload = fake_unload;
  }
  ~LoaderHooks() {
    DFload = nullptr;
    DFeval = nullptr;
    DFunload = nullptr;
  }
  LoaderHooks(const LoaderHooks &) = delete;
  LoaderHooks &operator=(const LoaderHooks &) = delete;
};

} // namespace velmora::test::partition_loader
