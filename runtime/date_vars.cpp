// The date and time @-variables: timeset reads the clock once and stores
// @DATE (day number), @TIME (seconds since local midnight), @YEAR (two
// characters), @YEAR4, @MONTH and @DAY, so that they keep one value for a
// whole sentence or program step.
//
// The six values belong to the BASIC run time's @-variable table; until it
// points them there (set_date_variables), they are values of this library.
#include <time.h>

#include "conv_internal.h"

namespace {
vdesc g_own[6] = {};
velmora::DateVariables g_vars{&g_own[0], &g_own[1], &g_own[2], &g_own[3], &g_own[4], &g_own[5]};
} // namespace

namespace velmora {

void set_date_variables(const DateVariables &v) {
  g_vars = v;
}

DateVariables date_variables() {
  return g_vars;
}

} // namespace velmora

extern "C" KQ_EXPORT int timeset(void) {
  time_t now = ::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  int32_t year = t.tm_year + 1900;
  int32_t day = t.tm_year * 365 + leapdays(year) + t.tm_yday - 24819;
  int32_t yy = ((year % 100) + 100) % 100;
  char two[3] = {static_cast<char>('0' + yy / 10), static_cast<char>('0' + yy % 10), '\0'};

  velmora::DateVariables v = g_vars;
  rel_var(v.date);
  num_store(day, v.date);
  rel_var(v.time);
  num_store(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec, v.time);
  rel_var(v.year);
  str_store(STR{2, reinterpret_cast<unsigned char *>(two)}, v.year, 0);
  rel_var(v.year4);
  num_store(year, v.year4);
  rel_var(v.month);
  num_store(t.tm_mon + 1, v.month);
  rel_var(v.day);
  num_store(t.tm_mday, v.day);
  return 0;
}
