// The query blocks of a compiled statement, its file references and its
// table references: made as the parser meets SELECTs, sub-queries, UNION
// members and FROM-clause tables, and released with everything hung on
// them when the statement ends.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_file.h"
#include "catalog_hooks.h"
#include "query_text.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/query_catalog.h"
#include "velmora/select.h"
#include "velmora/sica.h"
#include "velmora/sql_views.h"

namespace {

using velmora::qcat::engine;
using velmora::qcat::owned;
using velmora::qcat::release;
using velmora::qcat::text;

// Sub-blocks of the statement being compiled are numbered 1, 2, ... in the
// order they are made.
int g_block_number = 0;

template <class T> T *zeroed() {
  auto *p = static_cast<T *>(KQmalloc(sizeof(T)));
  std::memset(p, 0, sizeof(T));
  return p;
}

// Closes a descriptor; frees it when no other open shares it.
void close_shared(fdesc *&fd) {
  if (fd == nullptr) return;
  if (fd->fd_isopen) DBclose(fd);
  if (fd->fd_opencount <= 0) KQfree(fd);
  fd = nullptr;
}

// Field 9 of a pending file pointer when it names an unnested item: set
// and not the SQL null.
bool unnest_field(STR record, std::string *item) {
  if (record.length <= 0) return false;
  *item = velmora::qcat::field(text(record), 9);
  return !item->empty() && !velmora::qcat::is_sqlnull(*item);
}

// Every block of the statement: the chain from the top and every block
// listed as a child, each once.
std::vector<queryblock *> blocks_of(queryblock *top) {
  std::vector<queryblock *> out;
  std::vector<queryblock *> to_visit{top};
  while (!to_visit.empty()) {
    queryblock *b = to_visit.back();
    to_visit.pop_back();
    if (b == nullptr || std::find(out.begin(), out.end(), b) != out.end()) continue;
    out.push_back(b);
    to_visit.push_back(b->next);
    for (int i = 0; i < b->child_count && i < QB_CHILD_MAX; ++i)
      to_visit.push_back(b->children[i]);
  }
  return out;
}

void free_columns(outcol *c) {
  while (c != nullptr) {
    outcol *next = c->next;
    FreeColumnRef(c->ref);
    for (STR *t : {&c->association, &c->conversion, &c->heading, &c->format, &c->name})
      release(*t);
    // The report layout's texts and accumulators.
    release(c->formatted_heading);
    release(c->total_format);
    for (int k = 0; c->level_totals != nullptr && k < c->total_kinds; ++k)
      KQfree(c->level_totals[k]);
    KQfree(c->level_totals);
    KQfree(c->level_counts);
    KQfree(c->level_values);
    KQfree(c);
    c = next;
  }
}

void free_block(queryblock *b) {
  if (engine().release_block != nullptr) engine().release_block(b);
  for (int i = 0; i < b->assoc_count && i < QB_ASSOC_MAX; ++i) {
    assocslot &a = b->assocs[i];
    release(a.name);
    release(a.row_flags);
    for (assocmember *m = a.members; m != nullptr;) {
      assocmember *next = m->next;
      KQfree(m);
      m = next;
    }
  }
  FreeTableRefs(b->tables);
  if (b->prev_tables != b->tables) FreeTableRefs(b->prev_tables);
  free_columns(b->outcols);
  free_columns(b->sortkeys);
  for (STR &s : b->owned)
    release(s);
  for (STR *s : {&b->xml_xsl, &b->xml_mapping, &b->xml_output})
    release(*s);
  if (b->header != nullptr) FreeStmtHeader(b->header);
  KQfree(b);
}

void close_table(tableref *t) {
  if (t->access == 'K') {
    KQfree(t->fd); // a copy of another reference's descriptor: never closed here
    t->fd = nullptr;
  } else {
    // A view's statement goes before its file.
    if (t->fd != nullptr && t->fd->fd_type == FT_TYPE41 && t->fd->fd_stmt != nullptr &&
        velmora::views::view_engine().free_statement != nullptr)
      velmora::views::view_engine().free_statement(t->fd);
    close_shared(t->fd);
  }
  if (t->temp_items != nullptr) DeleteTempItems(t->temp_items, t->dict, t->keep_marks);
  // Items the statement wrote into the dictionary (an AS name's
  // placeholder in a query-language sentence, an EVAL item the compiler
  // wrote) are cached with an empty text: they go with the statement.
  if (t->cache_names != nullptr) DeleteTempItems(t->cache_names, TableDict(t), t->cache_texts);
  close_shared(t->using_dict);
}

} // namespace

extern "C" {

KQ_EXPORT queryblock *NewQueryBlock(queryblock *parent) {
  queryblock *b = zeroed<queryblock>();
  if (parent == nullptr) {
    g_block_number = 0;
    b->header = zeroed<stmthdr>();
    if (StmtDate == 0) {
      todaytime(&StmtDate, &StmtTime);
      b->header->start_date = StmtDate; // this header filled the statement's date
    }
  } else {
    b->number = static_cast<int16_t>(++g_block_number);
    b->parent = parent;
    if (parent->child_count >= QB_CHILD_MAX) {
      warning(KQMSG_TOO_MANY_BLOCKS, static_cast<int>(parent->number));
      KQfree(b);
      return nullptr;
    }
    parent->children[parent->child_count++] = b;
  }
  b->active = 1;
  // A top block begins a statement of its own: it joins no other chain.
  if (parent != nullptr && Curstmt != nullptr) {
    queryblock *last = Curstmt;
    while (last->next != nullptr)
      last = last->next;
    last->next = b;
  }
  return b;
}

KQ_EXPORT fileref *FindOrAddFileRef(queryblock *top, STR name, uint16_t dict_flag, STR record) {
  std::string n = text(name);
  std::string item;
  if (unnest_field(record, &item) && n.size() > item.size() + 1 &&
      n.compare(n.size() - item.size() - 1, std::string::npos, "_" + item) == 0)
    n.resize(n.size() - item.size() - 1);

  stmthdr *h = top->header;
  fileref **tail = &h->files;
  for (fileref *f = h->files; f != nullptr; f = f->next) {
    if (f->dict_flag == dict_flag && text(f->name) == n) {
      ++f->use_count;
      return f;
    }
    tail = &f->next;
  }
  fileref *f = zeroed<fileref>();
  f->name = owned(n);
  if (dict_flag != 0) {
    f->data_path = owned(velmora::qcat::voc_file_path(n, true));
    f->dict_path = owned(velmora::sqlcatalog::home_path("DICT.DICT"));
    f->dict_flag = 1;
  } else if (record.length > 0) {
    const std::string rec = text(record);
    f->data_path = owned(velmora::qcat::field(rec, 2));
    f->dict_path = owned(velmora::qcat::field(rec, 3));
  } else {
    f->data_path = owned(velmora::qcat::voc_file_path(n, false));
    f->dict_path = owned(velmora::qcat::voc_file_path(n, true));
  }
  *tail = f;
  return f;
}

KQ_EXPORT tableref *NewTableRef(fileref *file, char *dict_path, int use_correlation, exprnode *keys,
                                uint16_t inquire, int select_number, STR unnest, STR *pending, STR dict_name) {
  queryblock *block = Curqblock;
  if (inquire != 0 && block != nullptr) {
    for (tableref *t = block->tables; t != nullptr; t = t->next)
      if (t->inquire) {
        warning(KQMSG_TWO_INQUIRE);
        KQfree(dict_path);
        return nullptr;
      }
  }
  tableref *t = zeroed<tableref>();
  t->file = file;
  t->read = DBread;
  t->key_separator = TM;

  std::string item;
  const bool pointer_item = pending != nullptr && unnest_field(*pending, &item);
  if (use_correlation)
    t->name = owned(LexCatalog.word);
  else if (pointer_item)
    t->name = owned(text(file->name) + "_" + item);
  else
    t->name = owned(file->name);

  if (dict_path != nullptr) {
    t->dict_path = owned(std::string_view(dict_path));
    KQfree(dict_path);
    t->dict_name = owned(dict_name);
  }
  t->keys = keys;
  t->inquire = static_cast<int16_t>(inquire != 0);

  const stmthdr *h = Curstmt != nullptr ? Curstmt->header : nullptr;
  const bool view_compile = h != nullptr && h->kind == STMT_CREATE_VIEW;
  if (select_number != -1 && !view_compile) {
    int n = select_number;
    if (!SQLmode && (n < 0 || n >= SEL_NUMBERED)) n = 0;
    sellist *list = engine().numbered_list != nullptr ? engine().numbered_list(n) : nullptr;
    if (SQLmode && (list == nullptr || list->sl_state == SEL_EMPTY)) {
      warning(KQMSG_LIST_NOT_ACTIVE, n);
      t->keys = nullptr; // the caller keeps its key list
      FreeTableRefs(t);
      return nullptr;
    }
    t->select_number = static_cast<int16_t>(n);
    t->list = list;
    if (unnest.length > 0 && list != nullptr && engine().next_id_exploded != nullptr &&
        engine().next_id_exploded(list)) {
      t->keys = nullptr;
      FreeTableRefs(t);
      fatal(KQMSG_EXPLODED_LIST);
      return nullptr;
    }
  }
  if (unnest.length > 0) t->unnest = owned(unnest);

  if (pending != nullptr && pending->length > 0) {
    const std::string f9 = velmora::qcat::field(text(*pending), 9);
    if (pointer_item) {
      t->pointer_unnest = owned(item);
      release(t->unnest);
      t->unnest = owned(item);
    } else if (velmora::qcat::is_sqlnull(f9)) {
      // The pseudo tables: "@TMP" reads the statement's own records ('K'),
      // "@OLD" and "@NEW" a trigger's rows ('O', 'N').
      const std::string name = text(t->name);
      if (name.size() >= 2) t->access = name[1] == 'T' ? 'K' : static_cast<unsigned char>(name[1]);
    }
    if (pointer_item || velmora::qcat::is_sqlnull(f9)) release(*pending);
  }

  if (block != nullptr) {
    ++block->table_count;
    tableref **tail = &block->tables;
    while (*tail != nullptr)
      tail = &(*tail)->next;
    *tail = t;
  }
  return t;
}

KQ_EXPORT void FreeStmtContext(queryblock *top) {
  if (top == nullptr) return;
  if (top->union_tree != nullptr) {
    // A UNION's members are statements of their own: only this block goes
    // (the query layer's release frees the union tree).
    free_block(top);
    return;
  }
  CloseTableFiles(top);
  if (top->header != nullptr && top->header->files != nullptr) FreeFileRefs(top);
  // The inner blocks first: their release still reaches the statement's
  // header, which goes with the top block.
  const std::vector<queryblock *> blocks = blocks_of(top);
  for (auto b = blocks.rbegin(); b != blocks.rend(); ++b)
    free_block(*b);
}

KQ_EXPORT void CloseTableFiles(queryblock *top) {
  if (top == nullptr) return;
  if (top->prev_tables != nullptr && top->prev_tables != top->tables) close_shared(top->prev_tables->fd);
  for (queryblock *b : blocks_of(top))
    for (tableref *t = b->tables; t != nullptr; t = t->next)
      close_table(t);
}

KQ_EXPORT void FreeFileRefs(queryblock *top) {
  if (top == nullptr || top->header == nullptr) return;
  for (fileref *f = top->header->files; f != nullptr;) {
    fileref *next = f->next;
    close_shared(f->dict_fd);
    release(f->name);
    release(f->data_path);
    release(f->dict_path);
    KQfree(f);
    f = next;
  }
  top->header->files = nullptr;
}

KQ_EXPORT void FreeStmtHeader(stmthdr *h) {
  if (h == nullptr) return;
  if (h->start_date != 0 && h->start_date == StmtDate) StmtDate = StmtTime = 0;
  release(h->insert_names);
  release(h->heading);
  release(h->typed_text);
  release(h->footing);
  // The report layout's texts, the list name and the label rows.
  release(h->page_heading);
  release(h->list_name);
  // The layout line is a buffer whose length counts only what is in use.
  KQfree(h->layout_line.data);
  h->layout_line = STR{0, nullptr};
  for (int i = 0; h->label_rows != nullptr && i < h->label_row_count; ++i)
    KQfree(h->label_rows[i].data);
  KQfree(h->label_rows);
  KQfree(h);
}

KQ_EXPORT void FreeTableRefs(tableref *t) {
  while (t != nullptr) {
    tableref *next = t->next;
    if (SQLmode && t->list != nullptr && engine().close_list != nullptr)
      engine().close_list(t->list, t->select_number == TR_TEMP_LIST);
    for (STR *s : {&t->name, &t->view_tables, &t->unnest, &t->dict_path, &t->key_phrase, &t->pointer_unnest,
                   &t->dict_name, &t->saved_unnest, &t->assoc_table})
      release(*s);
    FreeLiteralList(t->keys);
    FreeNameList(t->temp_items);
    FreeNameList(t->keep_marks);
    FreeNameList(t->cache_names);
    FreeNameList(t->cache_texts);
    if (t->assoc != nullptr) DBfree_sica_assoc(t->assoc);
    KQfree(t);
    t = next;
  }
}

KQ_EXPORT void DeleteTempItems(namenode *list, fdesc *dict, namenode *keep) {
  for (; list != nullptr; list = list->next) {
    const bool kept = keep != nullptr && keep->name.length > 0;
    if (keep != nullptr) keep = keep->next;
    if (kept || dict == nullptr || !dict->fd_isopen) continue;
    DBdelete(dict, list->name, 0);
  }
}

KQ_EXPORT void FreeNameList(namenode *list) {
  while (list != nullptr) {
    namenode *next = list->next;
    release(list->name);
    KQfree(list);
    list = next;
  }
}

KQ_EXPORT void FreeColumnRef(colref *ref) {
  while (ref != nullptr) {
    colref *next = ref->next;
    release(ref->name);
    release(ref->item);
    release(ref->assoc);
    release(ref->keyword);
    KQfree(ref);
    ref = next;
  }
}

} // extern "C"
