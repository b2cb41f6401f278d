// The built-in profiles of the data-source kinds: the key lines a data
// source starts from before its configuration file's own, GENERIC's for
// every kind and then those of its kind (VELMORA, ODBC or TARNIS), in this
// order, for a later line of a key overrides an earlier one. The SQL
// client's connect and the client call interface read the same lines.
#pragma once

namespace velmora::dsn {

inline constexpr const char *kGenericProfile[] = {
    "MAXCHAR = 255",   "MAXVARCHAR = 255",     "MAXLONGVARCHAR = 4096", "SMINTPREC = 5",    "INTPREC = 10",
    "BIGINTPREC = 20", "FLOATPREC = 15",       "REALPREC = 7",          "DBLPREC = 15",     "DATEFORM = D2",
    "PRECISION = YES", "SCALE = NO",           "NULLABLE = NO",         "DSPSIZE = NO",     "UNSIGNED = NO",
    "MONEY = NO",      "UPDATE = NO",          "AUTOINC = NO",          "CASE = NO",        "SEARCH = NO",
    "TYPENAME = NO",   "MARKERNAME = NO",      "TXSTART = NONE",        "TXROLL = NONE",    "TXCOMMIT = NONE",
    "TXBEHAVIOR = 0",  "SSPPORTNUMBER = 2000", "USETGITX = YES",        "DESCB4EXEC = YES", "EODCODE = -1",
    "DATEPREC = 10",   "DATEFETCH = 10",
};
inline constexpr const char *kVelmoraProfile[] = {
    "MAXFETCHBUFF = 8192", "MAXFETCHCOLS = 400", "DATEFORM = D-YMD[4,2,2]",
    "EODCODE = 930115",    "PRECISION = YES",    "SCALE = YES",
    "NULLABLE = YES",      "DSPSIZE = YES",      "UNSIGNED = YES",
    "MONEY = YES",         "UPDATE = YES",       "AUTOINC = NO",
    "CASE = YES",          "SEARCH = YES",       "TXBEHAVIOR = 1",
    "TYPENAME = YES",
};
inline constexpr const char *kOdbcProfile[] = {
    "SCALE = YES",    "DESCB4EXEC = YES", "EODCODE = -1",    "DATEFORM = D4/", "TXBEHAVIOR = 1",
    "USETGITX = NO",  "PRECISION = YES",  "SCALE = YES",     "NULLABLE = YES", "DSPSIZE = YES",
    "UNSIGNED = YES", "MONEY = YES",      "UPDATE = YES",    "AUTOINC = YES",  "CASE = YES",
    "SEARCH = YES",   "TYPENAME = YES",   "SMINTPREC = 38",  "INTPREC = 38",   "FLOATPREC = 38",
    "REALPREC = 38",  "DBLPREC = 38",     "BIGINTPREC = 38", "DATEPREC = 30",
};
inline constexpr const char *kTarnisProfile[] = {
    "MAXFETCHBUFF = 8192", "MAXFETCHCOLS = 400", "DATEFORM = D-YMD[4,2,2]",
    "EODCODE = -1",        "PRECISION = YES",    "SCALE = YES",
    "NULLABLE = YES",      "DSPSIZE = YES",      "UNSIGNED = YES",
    "MONEY = YES",         "UPDATE = YES",       "AUTOINC = NO",
    "CASE = YES",          "SEARCH = YES",       "TXBEHAVIOR = 1",
    "TYPENAME = YES",
};

} // namespace velmora::dsn
