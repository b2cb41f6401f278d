/*
 * The line the terminal shows while the session reads one from the user.
 *
 * Each routine that reads a line holds a part of it for as long as it
 * reads: the text before the line (a prompt, a page pause's question) and
 * the line typed so far. A part says how to draw itself again and how many
 * screen columns it takes. When something else has written over the line
 * (the break key's menu answered with C, the session continued after it
 * was stopped), the parts are drawn again, the outermost first, on the
 * line the cursor is on.
 *
 * The parts belong to the session's thread; they nest as the reading
 * routines call one another.
 */
#ifndef VELMORA_SHOWN_LINE_H
#define VELMORA_SHOWN_LINE_H

#ifdef __cplusplus
#include <functional>

namespace velmora {

class ShownLine {
public:
  // draw writes the part again where the cursor stands; columns says how
  // many screen columns the part takes now.
  ShownLine(std::function<void()> draw, std::function<int()> columns);
  ~ShownLine();
  ShownLine(const ShownLine &) = delete;
  ShownLine &operator=(const ShownLine &) = delete;

  void draw() const { draw_(); }
  int columns() const { return columns_(); }

private:
  std::function<void()> draw_;
  std::function<int()> columns_;
};

// Draws every part of the shown line again, the outermost first.
void redraw_shown_line();

// The screen column at which a part that starts now begins: the columns
// of the parts shown before it.
int shown_line_column();

} // namespace velmora
#endif

#endif
