// Option letters in parentheses rewritten by a verb record's fields 7 and 8.
#include "velmora/command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs one rewrite and returns the resulting sentence. The sentence is copied to the heap because
// the call may change or replace its text.
std::string expand(const std::string &sentence, const std::string &letters, const std::string &texts) {
  // Fields 1 to 6 of the verb record, then the letters and their texts.
  const std::string rec = "V\xFEPROG\xFEQ\xFEP\xFE\xFE\xFE" + letters + "\xFE" + texts;
  // The extra byte keeps the request above zero for an empty sentence; the length leaves it out.
  STR s{static_cast<int32_t>(sentence.size()), static_cast<unsigned char *>(KQmalloc(sentence.size() + 1))};
  std::memcpy(s.data, sentence.data(), sentence.size());
  expand_option_letters(&s, STR{static_cast<int32_t>(rec.size()),
                                reinterpret_cast<unsigned char *>(const_cast<char *>(rec.data()))});
  // Pointer and length are read again after the call, and the text is taken by length because no
  // terminator is promised.
  std::string out(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length));
  KQfree(s.data);
  return out;
}

TEST(OptionLetters, GroupsBecomeWords) {
  // Letters and texts pair up by position: P with LPTR, % with SAMPLE, # with FROM. FROM is a
  // literal of its own because its F would otherwise be read as part of the hex escape.
  const std::string letters = "P\xFDN\xFD%\xFD#", texts = "LPTR\xFDNOPAGE\xFDSAMPLE\xFD"
                                                          "FROM";
  struct Case {
    std::string in, out;
  };
  // A group is rewritten whole or left alone. (3-5) uses # for 3 and % for 5, while one unknown
  // letter, a third number or a blank inside keeps the parentheses.
  const Case cases[] = {
      {"LIST VOC (PN)", "LIST VOC  LPTR NOPAGE"},
      {"LIST VOC (P", "LIST VOC  LPTR"},
      {"LIST VOC (P  ", "LIST VOC  LPTR  "},
      {"LIST VOC (Q)", "LIST VOC (Q)"},
      {"LIST VOC (5)", "LIST VOC  SAMPLE 5"},
      {"LIST VOC (3-5)", "LIST VOC  FROM 3 SAMPLE 5"},
      {"LIST VOC (3,5)", "LIST VOC  FROM 3 SAMPLE 5"},
      {"LIST VOC (3-5-7)", "LIST VOC (3-5-7)"},
      {"LIST \"(P)\" '(N)' (N)", "LIST \"(P)\" '(N)'  NOPAGE"},
      {"LIST VOC ()", "LIST VOC ()"},
      {"LIST VOC (,)", "LIST VOC (,)"},
      {"LIST VOC (P N)", "LIST VOC (P N)"},
      {"LIST VOC (P,N) X", "LIST VOC  LPTR NOPAGE X"},
      {"   ", "   "},
      // A number longer than the digit bound abandons its group.
      {"LIST VOC (1234567890)", "LIST VOC (1234567890)"},
      {"LIST VOC (123456789)", "LIST VOC  SAMPLE 123456789"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(expand(c.in, letters, texts), c.out) << c.in;
}

// With no % entry a lone number takes the # text, so 7 becomes FIRST 7. With neither entry the
// group stays as typed.
TEST(OptionLetters, SingleNumberFallsBackToThePairEntry) {
  EXPECT_EQ(expand("X (7)", "#", "FIRST"), "X  FIRST 7");
  EXPECT_EQ(expand("X (7)", "P", "LPTR"), "X (7)");
}

} // namespace
