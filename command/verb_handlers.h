// The internal verbs: the table entry, the three calling forms, and every
// handler the table names.
#pragma once

#include "command_internal.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::command {

// The words of a sentence after its verb word, read in turn: what a verb of
// the first or third calling form is handed.
class SentenceWords {
public:
  SentenceWords() = default;
  // The words of sentence; its first word (the verb's) has been read.
  explicit SentenceWords(STR sentence);
  std::optional<std::string> next();
  // The next word with quote handling: a word that begins with a double
  // quote, a single quote or a backslash runs to the next same character
  // and comes back without its quotes, with *quoted set.
  std::optional<std::string> next_token(bool *quoted);
  // The rest of the sentence as typed, from its next word on; the words
  // are used up.
  std::string rest_of_words();
  // The rest of the sentence as typed (one leading blank dropped); the
  // words are used up.
  std::string rest_of_sentence();

private:
  std::string text_;
  size_t pos_ = 0;
};

// Calling forms: the sentence's words, an argument vector, or the
// sentence's words and a slot for a sentence to run next.
constexpr int32_t KQ_VERB_NONE = '0';
constexpr int32_t KQ_VERB_ARGV = 'A';
constexpr int32_t KQ_VERB_HANDBACK = 'R';

union verb_handler {
  int (*none)(SentenceWords &words);
  int (*argv)(int argc, char **argv);
  int (*handback)(SentenceWords &words, STR *handback);
};

// What the dispatch gives instead of calling a handler whose word count is
// out of bounds: a message or a warning, with no argument, the verb's word
// as typed, or a fixed text, and the verb's return code.
enum class RefusalKind : uint8_t { Message, Warning };
enum class RefusalArgument : uint8_t { None, VerbWord, Text };
struct verb_refusal {
  RefusalKind kind;
  int32_t msgno;
  int32_t result;
  RefusalArgument argument;
  const char *text; // the fixed text of RefusalArgument::Text
};

// How many words a verb takes after its name. A lead word (matched
// exactly) standing first is an option and is not counted.
constexpr int16_t kNoMostWords = -1;
struct verb_arity {
  int16_t least;
  int16_t most; // kNoMostWords: no bound
  const char *lead;
  verb_refusal refusal; // unused when least is 0 and most is kNoMostWords
};

// One entry of the table; the name is not NUL-terminated for the search,
// which compares the stored length first.
struct verbent {
  int32_t name_length;
  const char *name;
  verb_handler handler;
  int32_t call_type;
  verb_arity arity;
};

extern const verbent verb_table[];
extern const int32_t verb_count;

// The entry whose name equals name exactly, or null.
const verbent *find_internal_verb(std::string_view name);

// Calls entry v on the call's sentence: its words counted against the
// entry's arity first (a count out of bounds gives the entry's refusal and
// its return code without calling the handler), then the handler in its
// calling form; a handed-back sentence replaces the call's sentence.
int call_internal_verb(SentenceCall &call, const verbent &v, bool raw);

// The words a verb of entry v is given after its name (the lead word
// discounted), when its count is out of the entry's bounds: the refusal is
// given and its return code comes back; otherwise nothing is given.
std::optional<int> refuse_word_count(const verbent &v, std::span<const std::string_view> words,
                                     std::string_view verb_word);

// The words of a sentence the command processor reads itself (not a
// verb's): restart_words starts on a sentence, its first word read.
void restart_words(STR sentence);
std::optional<std::string> next_word();

// The line DATE prints for day number day and seconds past midnight.
std::string date_line(int32_t day, int32_t seconds);

// What CATALOG hands the cataloguing program, gathered from the sentence.
struct CatalogRequest {
  std::string verb_word;
  int flavour = 0;
  bool gci = false, all_records = false, list_mode = false;
  bool force = false, complete = false, local = false, no_xref = false;
  std::string list_path; // list 0's spill file (list or all-records mode)
  std::string who, catalogue_name, object_path;
  std::vector<std::string> programs;
};
// The cataloguing program's argument vector (without the end marker).
std::vector<std::string> catalog_arguments(const CatalogRequest &r);

// A verb refused in this build: warning 909900 with its name; returns -1.
// No verb of the internal verb table is refused now.
int not_supported_verb(const char *name);

int verb_abort(SentenceWords &words);
int verb_abort_login(SentenceWords &words);
int verb_autologout(SentenceWords &words);
int verb_assign(SentenceWords &words);
int verb_bell(SentenceWords &words);
int verb_break(SentenceWords &words);
int verb_case(int argc, char **argv);
int verb_catalog(int argc, char **argv);
int verb_century_pivot(SentenceWords &words);
int verb_chap(SentenceWords &words);
int verb_chdir(SentenceWords &words);
int verb_clear_locks(SentenceWords &words);
int verb_clearcommon(SentenceWords &words);
int verb_cleardata(SentenceWords &words);
int verb_clearprompts(SentenceWords &words);
int verb_clearselect(SentenceWords &words);
int verb_core(SentenceWords &words);
int verb_cs(SentenceWords &words);
int verb_date(SentenceWords &words);
int verb_date_format(SentenceWords &words);
int verb_delete_list(SentenceWords &words);
int verb_display(SentenceWords &words);
int verb_divert_out(SentenceWords &words);
int verb_environment(SentenceWords &words);
int verb_form_list(SentenceWords &words);
int verb_get_convert_term_euro(SentenceWords &words);
int verb_get_sqlnull(SentenceWords &words);
int verb_get_term_euro(int argc, char **argv);
int verb_get_system_euro(int argc, char **argv);
int verb_get_list(SentenceWords &words);
int verb_get_stack(SentenceWords &words);
int verb_hush(SentenceWords &words);
int verb_iam(SentenceWords &words);
int verb_jobs(SentenceWords &words);
int verb_limit(SentenceWords &words);
int verb_list_diff(SentenceWords &words);
int verb_list_inter(SentenceWords &words);
int verb_list_locks(SentenceWords &words);
int verb_list_union(SentenceWords &words);
int verb_lock(SentenceWords &words);
int verb_logon(SentenceWords &words);
int verb_logout(SentenceWords &words);
int verb_logto(SentenceWords &words);
int verb_merge_list(SentenceWords &words);
int verb_logto_abort(SentenceWords &words);
int verb_notify(SentenceWords &words);
int verb_nselect(SentenceWords &words);
int verb_page_message(SentenceWords &words);
int verb_phantom(SentenceWords &words);
int verb_prepare_xml(int argc, char **argv);
int verb_ptime(SentenceWords &words);
int verb_qselect(SentenceWords &words);
int verb_quit(SentenceWords &words);
int verb_raid(SentenceWords &words, STR *handback);
int verb_release_xml(int argc, char **argv);
int verb_release(SentenceWords &words);
int verb_run(SentenceWords &words, STR *handback);
int verb_save_list(SentenceWords &words);
int verb_save_stack(SentenceWords &words);
int verb_set_convert_term_euro(int argc, char **argv);
int verb_set_term_euro(int argc, char **argv);
int verb_set_system_euro(int argc, char **argv);
int verb_set_telnet(SentenceWords &words);
int verb_setptr(SentenceWords &words);
int verb_setptr_default(SentenceWords &words);
int verb_set_remote_id(SentenceWords &words);
int verb_sleep(SentenceWords &words);
int verb_sp_tape(SentenceWords &words);
int verb_t_bck(SentenceWords &words);
int verb_t_eod(SentenceWords &words);
int verb_t_fwd(SentenceWords &words);
int verb_t_rdlbl(SentenceWords &words);
int verb_t_read(SentenceWords &words);
int verb_t_rew(SentenceWords &words);
int verb_t_unload(SentenceWords &words);
int verb_t_weof(SentenceWords &words);
int verb_t_wtlbl(SentenceWords &words);
int verb_term(SentenceWords &words);
int verb_time(SentenceWords &words);
int verb_umask(SentenceWords &words);
int verb_unassign(SentenceWords &words);
int verb_kqprompt(SentenceWords &words);
int verb_warnings(int argc, char **argv);
int verb_who(SentenceWords &words);
int verb_create_encryption_key(int argc, char **argv);
int verb_delete_encryption_key(int argc, char **argv);
int verb_list_encryption_file(int argc, char **argv);
int verb_activate_encryption_key(int argc, char **argv);
int verb_disable_decryption(int argc, char **argv);
int verb_enable_decryption(int argc, char **argv);
int verb_grant_encryption_key(int argc, char **argv);
int verb_revoke_encryption_key(int argc, char **argv);
int verb_create_encryption_wallet(int argc, char **argv);
int verb_delete_encryption_wallet(int argc, char **argv);
int verb_wallet_add_key(int argc, char **argv);
int verb_wallet_remove_key(int argc, char **argv);
int verb_listu(SentenceWords &words);
int verb_passwd(SentenceWords &words);

} // namespace velmora::command
