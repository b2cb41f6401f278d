// libqci.so as a program loads it: its exports under their version, the
// calls that need no handle, and the message catalogue found beside it.
#include <dlfcn.h>

#include "qci_fixture.h"

namespace velmora::qci::test {
namespace {

constexpr const char *kLibrary = VELMORA_BUILD_DIR "/qci/libqci.so";

struct Library {
  void *handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle)
      dlclose(handle);
  }
  template <class F> F *find(const char *name) const { return reinterpret_cast<F *>(dlvsym(handle, name, "QCI_1")); }
};

using QciSharedLibrary = QciPlace;

TEST_F(QciSharedLibrary, ExportsItsNamesAndAnswersWithoutHandles) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  for (const char *name : {"SQLError", "SQLUseCfgFile", "SQLDataSources", "SQLTables", "SQLColumns", "ODcore",
                           "qci_dcount", "qci_xremove"})
    EXPECT_NE(dlvsym(lib.handle, name, "QCI_1"), nullptr) << name;
  EXPECT_EQ(dlsym(lib.handle, "KQSQLSetError"), nullptr);  // internal routines stay inside

  auto *dcount = lib.find<decltype(qci_dcount)>("qci_dcount");
  const unsigned char text[] = {'a', 253, 'b', 253, 'c'};
  EXPECT_EQ(dcount(5, text, 253), 3);

  auto *error = lib.find<decltype(SQLError)>("SQLError");
  unsigned char state[6] = {};
  int32_t native = -1;
  int16_t length = -1;
  unsigned char msg[16];
  EXPECT_EQ(error(QCI_NULL_HANDLE, QCI_NULL_HANDLE, QCI_NULL_HANDLE, state, &native, msg, sizeof msg, &length), 100);
  EXPECT_STREQ(reinterpret_cast<char *>(state), "00000");
  EXPECT_EQ(lib.find<decltype(SQLUseCfgFile)>("SQLUseCfgFile")(nullptr, 1, nullptr), -2);
  EXPECT_EQ(lib.find<decltype(SQLTables)>("SQLTables")(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), -2);
}

TEST_F(QciSharedLibrary, FindsTheShippedCatalogueBesideItself) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // An environment record with one of the library's own refusals queued;
  // the current directory has no catalogue and PATH names an empty folder,
  // so the text comes from the qcimsg.text beside the library.
  Handles h;
  set_error(h.env->diags, Odb::BadOption);
  unsigned char state[6] = {};
  int32_t native = -1;
  int16_t length = -1;
  unsigned char msg[128] = {};
  auto *error = lib.find<decltype(SQLError)>("SQLError");
  EXPECT_EQ(error(h.env.get(), QCI_NULL_HANDLE, QCI_NULL_HANDLE, state, &native, msg, sizeof msg, &length), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(state), "S1009");
  EXPECT_STREQ(reinterpret_cast<char *>(msg), "[Orvik][SQL Client]Invalid argument value");
  EXPECT_EQ(length, static_cast<int16_t>(std::strlen(reinterpret_cast<char *>(msg))));
  EXPECT_TRUE(h.env->diags.empty());
}

}  // namespace
}  // namespace velmora::qci::test
