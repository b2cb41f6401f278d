// The template of a temporary file or folder a fuzz target makes for
// itself: under $TMPDIR (scripts/fuzz.sh gives each target a folder of its
// own there and removes it after the run), else under /tmp.
#pragma once

#include <cstdlib>
#include <string>

namespace velmora::fuzz {

// "<folder>/<stem>-XXXXXX", for mkstemp or mkdtemp.
inline std::string temp_template(const char *stem) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + stem + "-XXXXXX";
}

} // namespace velmora::fuzz
