// The frame the select-list statements share, and their handlers.
//
// Contract of every handler here (as for the file statements):
//   - It takes all its operand slots first; operands are then converted in
//     order, and a fatal error that the ON ERROR clause took ends the
//     statement with the remaining operands passed over.
//   - A list operand is a select-list variable (type 5, which owns its
//     list) or a list number from 0 to 10 of the session's lists (Select);
//     any other number is fatal 40002 with the number.
//   - The variable forms build their list in one process-wide scratch
//     list and then move it into the variable, which receives a list
//     descriptor of its own.
//   - Results go into STATUS(), the condition flag and the targets; texts
//     an operand conversion made are freed on every way out.
#pragma once

#include <cstdint>

#include "file_statements.h"
#include "velmora/select.h"

namespace velmora::basic {


// The process-wide scratch list of the variable forms.
sellist &scratch_list();
// Session list n when n is a list number; null after fatal 40002 with the
// number (a deferred error included).
sellist *numbered_list(int32_t n);
// The list a list-number operand names (the integer operand rule); null
// after a deferred error.
sellist *list_number_operand(vdesc *v);
// A select-list variable's list, else the list its number names.
sellist *list_operand(vdesc *v);
// Moves list into target (released first) as a select-list value.
void store_list(vdesc *target, sellist *list);
// @SELECTED becomes n.
void set_selected(int32_t n);

// Handlers.
void op_select();
void op_select_to_variable();
void op_selecte();
void op_readnext();
void op_clearselect();
void op_selectinfo();
void op_selectindex();
void op_selectindex_value();
void op_indices();
void op_bscan();
void op_getlist();
void op_deletelist();
void op_writelist();
void op_readlist();

} // namespace velmora::basic
