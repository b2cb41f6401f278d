/*
 * Conversion codes (ICONV/OCONV), day numbers and the calendar, the default
 * conventions, date and time conversions and the date @-variables.
 *
 * oconv turns an internal value into its external form, iconv the reverse.
 * Both take a value, a code or a chain of codes separated by value marks,
 * and a status out-parameter: 0 converted; 1 the value is not valid for the
 * code; 2 the code is invalid; 3 converted with a doubt. Results live in
 * scratch buffers (or are the value passed in, or the empty string): callers
 * never free them and copy them before the scratch pool recycles them. On a
 * failed code oconv returns the value that code received, iconv the empty
 * string.
 *
 * Day numbers are signed counts of days with day 0 = 31 December 1967;
 * years up to the calendar reform are Julian, later years Gregorian (with
 * _KQD3Date set in the environment, Gregorian throughout). Times are
 * seconds since midnight.
 */
#ifndef VELMORA_CONV_H
#define VELMORA_CONV_H

#include <stdint.h>

#include "velmora/kqstr.h"
#include "velmora/vdesc.h"

/* Account flavours (values of Flavor). */
#define FLAVOR_IDEAL 1
#define FLAVOR_PICK 2
#define FLAVOR_INFORMATION 4
#define FLAVOR_REALITY 8
#define FLAVOR_IN2 16
#define FLAVOR_RXOPEN 64

/* Conversion status values. */
#define CONV_OK 0
#define CONV_BADVALUE 1
#define CONV_BADCODE 2
#define CONV_DOUBT 3

KQ_EXTERN_C_BEGIN

/* The account flavour, set when an account is entered (IDEAL until then). */
KQ_EXPORT extern int Flavor;
/* The account's own flavour, recorded when the session attaches to the
 * account (the time codes' wrap at 24 hours follows it). */
KQ_EXPORT extern int VFlavor;

/* The dispatch. */
KQ_EXPORT STR oconv(STR value, STR code, int32_t *status);
KQ_EXPORT STR kq_iconv(STR value, STR code, int32_t *status);

/* Day numbers and the calendar. */
KQ_EXPORT int32_t today(void);
KQ_EXPORT void todaytime(int32_t *day, int32_t *seconds);
KQ_EXPORT int32_t leapdays(int32_t year);
KQ_EXPORT int32_t leapdays_reform(int32_t year, int32_t day);
KQ_EXPORT int leapyear(int32_t year);
KQ_EXPORT void dayyear(int32_t day, int32_t *day_of_year, int32_t *year);
KQ_EXPORT void calendar_init(void);
KQ_EXPORT int32_t thisyear(void);
KQ_EXPORT int32_t thismonth(void);

/* The time now and the date as text (time, blanks, date); the local date
 * and time of a moment given in seconds since 1970 (empty for 0 or less).
 * Both are new strings the caller frees. */
KQ_EXPORT STR timedate(void);
KQ_EXPORT STR datetime(int32_t moment);
/* Decimal to octal text and back; status 1 (and the input, or the empty
 * string) when the input is not an integer or not octal. The results stay
 * valid until the next call. */
KQ_EXPORT STR dto(STR s, int32_t *status);
KQ_EXPORT STR otd(STR s, int32_t *status);
/* 1 when s is not empty and holds only octal (binary) digits. */
KQ_EXPORT int octform(STR s);
KQ_EXPORT int binform(STR s);

/* A parsed date code. Field texts point into the code they were read from. */
typedef struct DATECODE {
  char order[6];       /* field letters D M Y J N O Q W Z, NUL-terminated */
  int norder;          /* letters in order */
  int year_digits;     /* trailing digits of the year shown (default 4) */
  int year_digits_set; /* the code gave the year digits */
  unsigned char sep[4];
  int sep_len; /* 0: no separator */
  unsigned char skip[4];
  int skip_len; /* 0: no skip part */
  int32_t skip_count;
  int european; /* number of E letters */
  int keep_case;
  int day_width, day_zs;
  int month_width, month_zs;
  char month_form; /* 'N' number, 'A' full name, 'B' short name, 'R' Roman */
  char weekday_form;
  int weekday_width; /* -1: none */
  char year_form;    /* 'N' number, 'A' zodiac name */
  int year_zs;
  int era_width; /* -1: none */
  const unsigned char *text[5];
  int32_t text_len[5]; /* -1: no text for that position */
} DATECODE;

/* Parses a date code beginning with "D" or "XD": 0 when the whole code was
 * read, -1 for an invalid code, a positive count of characters left over. */
KQ_EXPORT int date_code_parse(STR code, DATECODE *out);
KQ_EXPORT STR date_oc(STR value, STR code, int32_t *status);
KQ_EXPORT STR date_ic(STR value, STR code, int32_t *status);
KQ_EXPORT int32_t century_year(int32_t n);
KQ_EXPORT int32_t century_expand(int32_t year, int digits);

/* Masked decimal and money (MD, MM), format-mask codes (ML, MR, Q, QX).
 * Output status 1 is a value that is not a number, 2 a bad code. */
KQ_EXPORT STR md_oc(STR value, STR code, int32_t *status);
KQ_EXPORT STR md_ic(STR value, STR code, int32_t *status);
KQ_EXPORT STR mm_oc(STR value, STR code, int32_t *status);
KQ_EXPORT STR mm_ic(STR value, STR code, int32_t *status);
KQ_EXPORT STR fmt_oc(STR value, STR code, int32_t *status);
KQ_EXPORT STR fmt_ic(STR value, STR code, int32_t *status);
/* The statement in progress is SQL (a negative zero reads as 0). */
KQ_EXPORT extern int SQLmode;

/* Times, date and time forms. */
KQ_EXPORT STR time_oc(STR value, STR code, int32_t *status);
KQ_EXPORT STR time_ic(STR value, STR code, int32_t *status);
KQ_EXPORT int dateform(STR text);
KQ_EXPORT int timeform(STR text);

/* Sleeping and element deletion. */
KQ_EXPORT int kqsleep(int32_t seconds);
KQ_EXPORT STR dyn_delete(STR array, int32_t field, int32_t value, int32_t subvalue);
KQ_EXPORT STR dyn_xdelete(STR array, int32_t field, int32_t value, int32_t subvalue);
KQ_EXPORT void objload_nop(void);
KQ_EXPORT void objload_nop2(void);
KQ_EXPORT int objload_zero(void *header);

/* The date and time @-variables. */
KQ_EXPORT int timeset(void);

/* The default conventions for numbers and money. */
struct nlsconv {
  char *decimal_point;
  char *thousands_sep;
  char *grouping;
  char *currency_symbol;
  char *mon_decimal_point;
  char *mon_thousands_sep;
  char *mon_grouping;
  char *positive_sign;
  char *negative_sign;
  char p_cs_precedes;
  char p_sep_by_space;
  char n_cs_precedes;
  char n_sep_by_space;
  char p_sign_posn;
  char n_sign_posn;
};
KQ_EXPORT extern struct nlsconv nlsconv;
KQ_EXPORT void kq_setlocale(void);

/* Hook wrappers of the NLS layer offered ICONV and OCONV calls made on
 * behalf of BASIC. code: -1 not handled, 0 the result is the answer, 1 the
 * result replaces the value, 2..4 status 1..3, other values a failure. */
KQ_EXPORT STR NLSHKoconv(STR text, STR code, int *rc);
KQ_EXPORT STR NLSHKiconv(STR text, STR code, int *rc);
/* The same for FMT (hook slot 3). */
KQ_EXPORT STR NLSHKfmt(STR text, STR mask, int *rc);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <vector>

struct kqconfig_rec;

namespace velmora {

// The configuration words the conversions read. Process start-up installs
// them from the configuration record (conv_configure); until then the
// configuration defaults hold.
struct ConvSettings {
  int32_t century_pivot = 1930; // CENTURYPIVOT
  int ocvdate = 0;              // OCVDATE
  int pickdate = 0;             // PICKDATE
  int pick_mt = 0;              // PICK_MT
  int picknull = 0;             // PICKNULL: an empty value is not a number to FMT
  int wide0 = 0;                // WIDE0: the numeric tolerance of compare
  int vdivdef = 0;              // VDIVDEF: a correlative's non-numeric divisor counts as 1
  int fmt_textmark = 0;         // FMT_TEXTMARK: BASIC FMT keeps a result longer than its width
  int pi_matchfield = 0;        // PI_MATCHFIELD: MATCHFIELD uses the second pattern dialect
};
void conv_configure(const kqconfig_rec &rec);
void conv_set_settings(const ConvSettings &s);
const ConvSettings &conv_settings();

// The session's European date setting: 1 day before month, 0 not, -1 unset.
int european_date();
void set_european_date(int on);
// The DATE.FORMAT text of the process (empty: none), read for a bare "D".
const std::string &date_format_text();
void set_date_format_text(const std::string &code);

// The date and time words of the default conventions.
struct Era {
  std::string text; // name, "%", kind character, suffix
  int32_t first_day;
};
struct DateWords {
  std::vector<std::string> day_full, day_short, month_full, month_short, month_roman, zodiac;
  std::string bc, am, pm;
  std::vector<Era> eras; // newest first
};
const DateWords &default_date_words();

// The current locale's time category, when one is in force (NLS and the
// locale mode on and the category active); null otherwise.
struct LocaleTime {
  DateWords words;
  int32_t reform_day = -140607;
  int32_t dropped_days = 10;
  std::string date_order; // letters such as "MDY"
  std::string date_sep;
  std::string time_sep;
  std::string date_code, input_date_code, time_code, time_code2;
};
const LocaleTime *locale_time();

// The current locale's NUMERIC and MONETARY items, when both categories are
// in force (NLS and the locale mode on, both active); null otherwise.
struct LocaleMoney {
  std::string decimal, thousands; // NUMERIC separators
  int leading_zero = 0;           // NUMERIC leading-zero number
  std::string mon_decimal, mon_thousands, currency, intl_currency;
  int frac_digits = 2, intl_frac_digits = 2;
  std::string positive_format, negative_format; // "$" currency, "1" number
};
const LocaleMoney *locale_money();

// The clock that today, todaytime, thisyear and thismonth read: seconds
// since 1970. Null puts back the system clock (the default); tests put in
// a fixed time.
using ClockSource = int64_t (*)();
void set_clock_source(ClockSource source);
// Seconds since local midnight with the milliseconds as a fraction (whole
// seconds when a test clock is in place).
double seconds_of_day();

// Reform settings computed by calendar_init (for diagnostics and tests).
struct ReformSettings {
  int32_t year = 0;         // R: the reform year
  int32_t first_julian = 0; // J
  int32_t dropped = 0;      // N
};
ReformSettings reform_settings();
// Day number of a year, month (1-12) and day of month (may run past the
// month); day of year when month is 0. The reform year is read so that
// input is the inverse of output.
int64_t day_from_ymd(int64_t year, int month, int64_t day);
// Month (1-12) and day of month of a day of year.
void month_day(int32_t year, int32_t day_of_year, int *month, int *day);

// The six values timeset writes: @DATE, @TIME, @YEAR, @YEAR4, @MONTH and
// @DAY. They point at values of this library until the BASIC run time
// points them at its @-variables.
struct DateVariables {
  vdesc *date, *time, *year, *year4, *month, *day;
};
void set_date_variables(const DateVariables &v);
DateVariables date_variables();

} // namespace velmora
#endif

#endif
