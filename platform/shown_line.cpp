// The line the terminal shows while the session reads one: the parts that
// the reading routines hold, drawn again, outermost first, when something
// else has written over the line.
#include "velmora/shown_line.h"

#include <algorithm>
#include <vector>

namespace velmora {
namespace {

// The parts in the order they were taken: the outermost first.
std::vector<const ShownLine *> &parts() {
  static std::vector<const ShownLine *> p;
  return p;
}

} // namespace

ShownLine::ShownLine(std::function<void()> draw, std::function<int()> columns)
    : draw_(std::move(draw)), columns_(std::move(columns)) {
  parts().push_back(this);
}

ShownLine::~ShownLine() {
  auto &p = parts();
  p.erase(std::remove(p.begin(), p.end(), this), p.end());
}

void redraw_shown_line() {
  // A part drawn may end (its reader unwinds) only after this returns; the
  // copy keeps the walk independent of the list.
  const std::vector<const ShownLine *> now = parts();
  for (const ShownLine *part : now)
    part->draw();
}

int shown_line_column() {
  int column = 0;
  for (const ShownLine *part : parts())
    column += part->columns();
  return column;
}

} // namespace velmora
