// The banner page of a print job and its big letters. The banner font is
// our own 8 x 12 cell font: a 5 x 7 glyph in columns 1-5 and rows 2-8 of
// the cell; small letters take the shapes of capitals, and punctuation
// without a drawn glyph shows as a small box.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "print_banner.h"
#include "velmora/kqusers.h"
#include "velmora/nlstext.h"

namespace velmora::print {

namespace {

// The glyph fills rows 2 to 8 of the cell, so rows 0, 1 and 9 to 11 stay blank and keep stacked
// text apart.
constexpr int kRows = 12, kGlyphTop = 2, kGlyphRows = 7;
// At 8 columns a character, 15 characters make lines of at most 120 columns.
constexpr size_t kBigMax = 15;
constexpr int kBoxWidth = 31;

// 5 x 7 glyphs, rows top to bottom, '#' set.
struct Glyph {
  char c;
  const char *rows; // 7 rows of 5 characters
};
// cell() searches this table in order with an upper-cased key, so an entry for a small letter
// would never be matched.
constexpr Glyph kGlyphs[] = {
    {'A', ".###.#...##...#######...##...##...#"}, {'B', "####.#...#####.#...##...##...#####."},
    {'C', ".###.#...##....#....#....#...#.###."},  {'D', "####.#...##...##...##...##...#####."},
    {'E', "######....####.#....#....#....#####"},  {'F', "######....####.#....#....#....#...."},
    {'G', ".###.#...##....#.####...##...#.####"},  {'H', "#...##...#######...##...##...##...#"},
    {'I', ".###...#....#....#....#....#...###."},  {'J', "..###...#....#....#....#.#..#..##.."},
    {'K', "#...##..#.###..#.#..#..#.#...##...#"},  {'L', "#....#....#....#....#....#....#####"},
    {'M', "#...###.###.#.##...##...##...##...#"},  {'N', "#...###..##.#.##..###...##...##...#"},
    {'O', ".###.#...##...##...##...##...#.###."},  {'P', "####.#...##...#####.#....#....#...."},
    {'Q', ".###.#...##...##...##.#.##..#..##.#"},  {'R', "####.#...##...#####.#.#..#..#.#...#"},
    {'S', ".####.....#.....###.....#.....####."},  {'T', "#####..#....#....#....#....#....#.."},
    {'U', "#...##...##...##...##...##...#.###."},  {'V', "#...##...##...##...##...#.#.#...#.."},
    {'W', "#...##...##...##.#.##.#.##.#.#.#.#."},  {'X', "#...##...#.#.#...#...#.#.#...##...#"},
    {'Y', "#...##...#.#.#...#....#....#....#.."},  {'Z', "#####....#...#...#...#...#....#####"},
    {'0', ".###.#...##..###.#.###..##...#.###."},  {'1', "..#...##....#....#....#....#...###."},
    {'2', ".###.#...#....#...#...#...#...#####"},  {'3', "####.....#....#.###.....#....#####."},
    {'4', "...#...##..#.#.#..#.#####...#....#."},  {'5', "######....####.....#....##...#.###."},
    {'6', "..##..#...#....####.#...##...#.###."},  {'7', "#####....#...#...#...#....#....#..."},
    {'8', ".###.#...##...#.###.#...##...#.###."},  {'9', ".###.#...##...#.####....#...#..##.."},
    {' ', "..................................."},  {'.', "..............................##..."},
    {',', ".....................##....#...#..."}, {'-', "...............#####..............."},
    {'_', "..............................#####"},  {':', ".....##.........##......##........."},
    {'/', "....#...#....#...#...#....#...#...."},  {'\\', "#.....#....#.....#.....#....#.....#"},
    {'(', "...#...#...#....#....#.....#.....#."},  {')', ".#.....#.....#....#....#...#...#..."},
    {'!', "..#....#....#....#....#.........#.."},  {'?', ".###.#...#....#...#...#.........#.."},
    {'#', ".#.#..#.#.#####.#.#.#####.#.#..#.#."},  {'*', "......#.#..###.#####.###..#.#......"},
    {'+', ".......#....#..#####..#....#......."},  {'=', "..........#####.....#####.........."},
    {'\'', "..#....#...#......................."}, {'"', ".#.#..#.#.........................."},
};

constexpr bool glyphs_complete() {
  for (const Glyph &g : kGlyphs) {
    size_t n = 0;
    while (g.rows[n] != '\0') ++n;
    if (n != static_cast<size_t>(kGlyphRows * 5)) return false;
  }
  return true;
}
// cell() indexes the rows up to 34 without looking for the terminator, so a shorter string would
// be read past its end; this stops the build instead.
static_assert(glyphs_complete(), "every glyph has 7 rows of 5 columns");

// The cell of one character, 12 rows of 8 columns (bit 7 is the left).
void cell(unsigned char c, unsigned char out[kRows]) {
  // The drawing below only sets bits with OR, and rows outside the glyph are not written at all,
  // so the cell has to start blank.
  std::memset(out, 0, kRows);
  // Dropping the top bit folds high bytes onto ASCII: 0xC1 becomes 0x41 and takes the shape of A.
  const unsigned char key = static_cast<unsigned char>(std::toupper(c & 0x7F));
  for (const Glyph &g : kGlyphs)
    if (static_cast<unsigned char>(g.c) == key) {
      // Glyph column 0 lands on bit 6 and column 4 on bit 2, leaving one blank column on the left
      // and two on the right. The top row of A, ".###.", gives 0x20 + 0x10 + 0x08 = 0x38.
      for (int r = 0; r < kGlyphRows; ++r)
        for (int col = 0; col < 5; ++col)
          if (g.rows[r * 5 + col] == '#') out[kGlyphTop + r] |= static_cast<unsigned char>(0x40 >> col);
      return;
    }
  // A small box for a character without a drawn glyph.
  out[4] = out[8] = 0x38;
  out[5] = out[6] = out[7] = 0x28;
}

} // namespace

unsigned char banner_row(unsigned char c, int row) {
  unsigned char rows[kRows];
  cell(c, rows);
  // A row outside 0 to 11 yields a blank row rather than an out-of-range read.
  return row >= 0 && row < kRows ? rows[row] : 0;
}

std::vector<std::string> big_letters(const std::string &text) {
  std::vector<std::string> lines;
  bool high = false;
  for (unsigned char c : text)
    high = high || c > 127;
  // With NLSon off, high bytes go on to the font below, where they are drawn with asterisks.
  if (NLSon && high) {
    // Text the font cannot draw stands in a box of asterisks.
    for (int r = 1; r <= kRows; ++r) {
      // Rows 1 to 4 and 9 to 12 are solid, and row 6 carries the text whole, without the
      // 15-character cut. The result is 12 lines, as many as the font path gives.
      if (r <= 4 || r >= 9)
        lines.emplace_back(kBoxWidth, '*');
      else if (r == 6)
        lines.push_back(text);
      else
        lines.emplace_back(kBoxWidth, ' ');
    }
    return lines;
  }
  const std::string t = text.substr(0, kBigMax);
  for (int r = 0; r < kRows; ++r) {
    std::string line;
    for (unsigned char c : t) {
      const unsigned char bits = banner_row(c, r);
      // Each letter is drawn with its own character, so 'a' has the shape of A but is filled with
      // 'a'. Control and high bytes use '*' to keep unprintable bytes out of the output.
      const char shown = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '*';
      for (int col = 0; col < 8; ++col)
        line += (bits & (0x80 >> col)) ? shown : ' ';
    }
    lines.push_back(line);
  }
  return lines;
}

// Each big text adds 12 lines, so the page has 12 + 3 + 12 + 3 + 12 + 6 + 3 = 51 lines, or 39 when
// the host name cannot be read.
std::vector<std::string> banner_lines(const std::string &document, int job_id) {
  std::vector<std::string> out;
  const char *full = velmora::getfulllogin();
  const std::string login = full ? full : "";
  const size_t slash = login.find('\\');
  // Only the part after the first backslash is drawn big, so DOM\ann shows as ann; the account
  // line below keeps the full login.
  const std::string user = slash == std::string::npos ? login : login.substr(slash + 1);
  auto add_big = [&](const std::string &t) {
    for (std::string &l : big_letters(t))
      out.push_back(std::move(l));
  };
  add_big(user);
  out.insert(out.end(), 3, "");
  add_big(document);
  out.insert(out.end(), 3, "");
  // Zero filling and passing one byte less than the size keep the name terminated even if it is
  // cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    std::string h = host;
    for (char &c : h)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    add_big(h);
  }
  out.insert(out.end(), 6, "");
  char id[16];
  // The width is a minimum: 42 prints as 00042, while a longer number keeps all its digits.
  std::snprintf(id, sizeof id, "%05d", job_id);
  const time_t now = std::time(nullptr);
  char when[64] = {};
  ctime_r(&now, when);
  std::string date = when;
  // ctime_r ends its text with a line feed, which would add an extra line because the caller ends
  // each line itself.
  if (!date.empty() && date.back() == '\n') date.pop_back();
  const std::string pad(30, ' ');
  out.push_back(pad + "Spool job id: " + id);
  out.push_back(pad + "Account name: " + login);
  out.push_back(pad + "Date printed: " + date);
  return out;
}

} // namespace velmora::print
