// The internal verbs: the table entry, the three calling forms, and every
// handler the table names.
#pragma once

#include "command_internal.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::command {

// Calling forms: no arguments (the verb reads its words from the sentence
// tokenizer), an argument vector, or a slot for a sentence to run next.
constexpr int32_t KQ_VERB_NONE = '0';
constexpr int32_t KQ_VERB_ARGV = 'A';
constexpr int32_t KQ_VERB_HANDBACK = 'R';

union verb_handler {
  int (*none)(void);
  int (*argv)(int argc, char **argv);
  int (*handback)(STR *handback);
};

// One entry of the table; the name is not NUL-terminated for the search,
// which compares the stored length first.
struct verbent {
  int32_t name_length;
  const char *name;
  verb_handler handler;
  int32_t call_type;
};

extern const verbent verb_table[];
extern const int32_t verb_count;

// The entry whose name equals name exactly, or null.
const verbent *find_internal_verb(std::string_view name);

// The words of the sentence being run, for the verbs of the first form: the
// first word has been read already.
void restart_words(STR sentence);
std::optional<std::string> next_word();
// The next word with quote handling: a word that begins with a double
// quote, a single quote or a backslash runs to the next same character and
// comes back without its quotes, with *quoted set.
std::optional<std::string> next_token(bool *quoted);
// The rest of the sentence as typed, from its next word on; the words are
// used up.
std::string rest_of_words();

// The rest of the sentence as typed (one leading blank dropped); the
// words are used up.
std::string rest_of_sentence();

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

// The rest of the sentence after the words taken so far, as typed (the
// words are used up).
std::string rest_of_sentence();

// A verb refused in this build: warning 909900 with its name; returns -1.
// No verb of the internal verb table is refused now.
int not_supported_verb(const char *name);

int verb_abort(void);
int verb_abort_login(void);
int verb_autologout(void);
int verb_assign(void);
int verb_bell(void);
int verb_break(void);
int verb_case(int argc, char **argv);
int verb_catalog(int argc, char **argv);
int verb_century_pivot(void);
int verb_chap(void);
int verb_chdir(void);
int verb_clear_locks(void);
int verb_clearprompts(void);
int verb_clearselect(void);
int verb_core(void);
int verb_cs(void);
int verb_date(void);
int verb_date_format(void);
int verb_delete_list(void);
int verb_display(void);
int verb_divert_out(void);
int verb_environment(void);
int verb_form_list(void);
int verb_get_convert_term_euro(void);
int verb_get_sqlnull(void);
int verb_get_term_euro(int argc, char **argv);
int verb_get_system_euro(int argc, char **argv);
int verb_get_list(void);
int verb_get_stack(void);
int verb_hush(void);
int verb_iam(void);
int verb_jobs(void);
int verb_limit(void);
int verb_list_diff(void);
int verb_list_inter(void);
int verb_list_locks(void);
int verb_list_union(void);
int verb_lock(void);
int verb_logon(void);
int verb_logout(void);
int verb_logto(void);
int verb_merge_list(void);
int verb_logto_abort(void);
int verb_notify(void);
int verb_nselect(void);
int verb_page_message(void);
int verb_phantom(void);
int verb_prepare_xml(int argc, char **argv);
int verb_ptime(void);
int verb_qselect(void);
int verb_quit(void);
int verb_raid(STR *handback);
int verb_release_xml(int argc, char **argv);
int verb_release(void);
int verb_run(STR *handback);
int verb_save_list(void);
int verb_save_stack(void);
int verb_set_convert_term_euro(int argc, char **argv);
int verb_set_term_euro(int argc, char **argv);
int verb_set_system_euro(int argc, char **argv);
int verb_set_telnet(void);
int verb_setptr(void);
int verb_setptr_default(void);
int verb_set_remote_id(void);
int verb_sleep(void);
int verb_sp_tape(void);
int verb_t_bck(void);
int verb_t_eod(void);
int verb_t_fwd(void);
int verb_t_rdlbl(void);
int verb_t_read(void);
int verb_t_rew(void);
int verb_t_unload(void);
int verb_t_weof(void);
int verb_t_wtlbl(void);
int verb_term(void);
int verb_time(void);
int verb_umask(void);
int verb_unassign(void);
int verb_kqprompt(void);
int verb_warnings(int argc, char **argv);
int verb_who(void);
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
int verb_listu(void);
int verb_passwd(void);

} // namespace velmora::command
