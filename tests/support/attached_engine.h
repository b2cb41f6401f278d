// A test process attached to the engine on a temporary installation: the
// main segment made or joined from the home's ".kqconfig", the lock tables
// mapped and a lock-owner signature claimed, as a session's start-up leaves
// them for the file layer and the lock manager. Detaches on destruction;
// the TestHome removes every shared object of its namespace.
#pragma once

#include "test_home.h"

#include <string>

namespace velmora::test {

class AttachedEngine {
public:
  // kqconfig: the text of ".kqconfig".
  explicit AttachedEngine(const std::string &kqconfig = "");
  ~AttachedEngine();
  AttachedEngine(const AttachedEngine &) = delete;
  AttachedEngine &operator=(const AttachedEngine &) = delete;

  // Whether the attach and the start-up of the lock tables succeeded (the
  // constructor prints the reason to standard error when not).
  bool ok() const { return ok_; }
  const TestHome &home() const { return home_; }

private:
  TestHome home_;
  bool attached_ = false;
  bool ok_ = false;
};

} // namespace velmora::test
