// What the command processor's files share among themselves (and with
// their tests): the line source, the in-line prompt sources, the sentence
// words of the internal verbs, the internal verb table and the message
// numbers.
#pragma once

#include "velmora/command.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::command {

// Longest sentence or answer read at the prompt.
constexpr int kSentenceMax = 1000;

// Reads one line after printing prompt on the terminal channel; nothing at
// the end of the input. Every line the command processor reads (sentences
// at the command prompt, answers to in-line prompts) comes through here.
std::optional<std::string> read_line(std::string_view prompt, int maxlen);
// The sentence at the command prompt.
std::optional<std::string> read_sentence(std::string_view prompt);

// Where in-line prompts take their values from and show their questions.
struct PromptIO {
  // Asks the question text, reading the answer (nothing at end of input).
  std::function<std::optional<std::string>(const std::string &question)> ask;
  // Shows screen controls on the terminal.
  std::function<void(const std::string &controls)> show;
  // @PARASENTENCE and @COMMAND.
  std::function<std::string()> parasentence;
  std::function<std::string()> command;
  // Element (field, value, subvalue) of record id of the file with that VOC
  // name; nothing when the file or record cannot be read.
  std::function<std::optional<std::string>(const std::string &file, const std::string &id, int field,
                                           int value, int subvalue)>
      read_element;
  // Terminal strings of the screen controls.
  std::function<std::string()> clear_screen;
  std::function<std::string(int column, int row)> cursor;
};
// The sources a session uses: the terminal, the @-variables, the files.
PromptIO session_prompt_io();
// ilprompt_expand with the given sources.
void expand_prompts(STR *text, int mode, const PromptIO &io);

constexpr int kMenuStop = 2; // the menu driver's result code of a stop word
// How deep sentences may nest (paragraph lines, PROC sentences, EXECUTE).
constexpr int kSentenceNestingMax = 64;

// Upper-cases a sentence outside its quoted text (CASE mode).
void case_sentence(STR *sentence);

// Counted strings and the text of records.
std::string text_of(STR s);
std::string field_text(const std::string &record, int field);
// The record of id in the account's VOC (opened when it is not open), or
// nothing when there is none.
std::optional<std::string> voc_record(const std::string &id);
// Replaces the sentence's text (the old text is freed).
void set_sentence(STR *sentence, const std::string &text);
// Whether the PROC interpreter's innermost context was made at the given
// overall nesting level (a PROC runs the sentence at that level).
bool proc_context_at_level(int level);
// Sets an @-variable to a text or a number.
void set_at_text(int index, const std::string &text);
void set_at_number(int index, double value);

// The state of one clexec call that its roads share.
struct SentenceCall {
  STR *sentence = nullptr;
  STR record{};       // the current VOC record (owned by the call)
  std::string word;   // the first word, as looked up
  int rc = -1;        // the verb's return code
  bool rerun = false; // a sentence handed back runs next
  bool from_program = false;
  bool has_set_aside = false; // a K synonym set the caller's sentence aside
  STR set_aside{};
  int pending = 0; // a caught code to raise again at the exit
  bool tx_at_entry = false;
  int mode = 0; // the clexec mode the call was made in
  // The sentence was typed at the command level: the outermost clexec of
  // mode 0, before any sentence was handed on.
  bool typed = false;
  // The call is the outermost one at the command level (kept for the
  // whole call): a sentence it completes replaces the newest entry of the
  // command stack.
  bool top = false;
  // The K and S records expanded one after the other since the last
  // sentence that something else handed on: one met again is a loop.
  std::vector<std::string> expanded;
  bool just_expanded = false;
  // The road put a record in call.record to be dispatched in its place.
  bool redispatch = false;
};
// What the security subroutine of a remote command answered.
enum class RemoteCheck { Allowed, Refused, HandedBack };
// Runs the security subroutine `name` of a remote command whose VOC record
// is `record`; a sentence it hands back is the call's next sentence.
RemoteCheck run_remote_security(SentenceCall &call, const std::string &name, const std::string &record);
// The nesting level of the active transaction, 0 outside one.
int transaction_level();
// Puts a sentence set aside by a K synonym back (the synonym text is freed).
void restore_set_aside(SentenceCall &call);
// The V road: runs the verb of call.record; true when a sentence handed
// back runs next.
bool run_verb(SentenceCall &call);
// Where a BASIC program lies: its object path and directory, the name it
// runs under, and what the catalogue look-up gave (offset of the code in
// the object, kind, image in the catalogued-program segment).
struct ProgramTarget {
  std::string path, directory, name;
  uint32_t offset = 0;
  int kind = 0;
  const unsigned char *image = nullptr;
};
// Loads the program as a main program and runs it at the current level (a
// GCI function is called); a sentence it hands back becomes the caller's
// and runs next. With account_flavour, a session without a flavour runs it
// under the account's own. 0 when it ran, -1 when it could not be loaded.
int run_program_target(SentenceCall &call, const ProgramTarget &t, bool account_flavour);
// The B dispatch of the V road: field 2 is an object path (home in front
// when not empty) or a catalogued name, field 9 the object's directory.
int run_basic_verb(SentenceCall &call, const std::string &f2, const std::string &f9, const std::string &home);
// A lone word beginning with "*" that VOC does not have: runs the globally
// catalogued program of that name; true when a sentence handed back runs
// next.
bool run_catalogued_word(SentenceCall &call);
// The unknown-word road of a client's command: the first word, as typed,
// names a program of the account's "BP" file, run as a main program (or,
// for an SQL CALL, as a subroutine with its arguments). A program that
// cannot be had ends the command with a fatal error.
void run_client_program(SentenceCall &call);
// The I dispatch of the V road.
int run_internal_verb(SentenceCall &call, const std::string &name, bool raw);
// The statement driver as the Q dispatch calls it.
int run_statement(SentenceCall &call, const std::string &verb_name, const std::string &typed, bool aflag);

// Commands run for an SQL client's statement. The statement layer sets the
// client-statement flag of the per-process flags word while the statement
// runs a command; the command processor sets the verb-started flag when the
// first verb, paragraph, PROC, menu or program of that command begins.
// Client mode: the first flag without the second.
constexpr uint32_t kClientStatement = 0x80u;
constexpr uint32_t kVerbStarted = 0x100u;
bool client_statement();
bool client_mode();
// Sets the verb-started flag when in client mode.
void note_verb_started();
// The client-statement check of a verb (its word, whether it carries the
// option letter G, its dispatch character): true when it may run; false
// after a warning, when the verb goes to its end without running. A quit
// word unwinds.
bool client_verb_allowed(const std::string &word, bool g_letter, char dispatch);
// The paragraph-line check: a keyword other than the few a client's
// paragraph may begin a line with is fatal.
void client_paragraph_line(const std::string &word, int keyword);

} // namespace velmora::command
