// sdml: the data-definition processor the statement layer and the command
// processor start (from the home's "bin" folder) for CREATE, DROP, ALTER,
// GRANT and REVOKE (tables, views, indexes and triggers). Its
// words are the statement's words; it runs in the account folder with the
// engine attached and prints "sdml: " and the reason when it refuses a
// statement, changing nothing. Exit status 0 done, 1 refused, 2 no engine.
#include <cstdio>
#include <optional>
#include <string>

#include "ddl_statement.h"
#include "sql_tables.h"
#include "table_indexes.h"
#include "sql_views.h"
#include "velmora/dbclose.h"
#include "velmora/kqprocess.h"
#include "velmora/service.h"
#include "velmora/session.h"

using namespace velmora::sdml;

namespace {

void run_table_statement(const Statement &st) {
  switch (st.kind) {
  case Statement::Kind::CreateSchema:
    create_schema(st);
    std::printf("Schema %s created.\n", st.name.c_str());
    break;
  case Statement::Kind::CreateTable:
    create_table(st);
    std::printf("Table %s created.\n", st.name.c_str());
    break;
  case Statement::Kind::DropTable:
    drop_table(st);
    std::printf("Table %s dropped.\n", st.name.c_str());
    break;
  case Statement::Kind::AlterTable:
    alter_table(st);
    std::printf("Table %s altered.\n", st.name.c_str());
    break;
  case Statement::Kind::Grant:
    grant_privileges(st);
    std::printf("Privileges on %s granted.\n", st.name.c_str());
    break;
  case Statement::Kind::Revoke:
    revoke_privileges(st);
    std::printf("Privileges on %s revoked.\n", st.name.c_str());
    break;
  case Statement::Kind::CreateIndex:
    create_index(st);
    std::printf("Index %s created.\n", st.index.name.c_str());
    break;
  case Statement::Kind::DropIndex:
    drop_index(st);
    std::printf("Index %s dropped.\n", st.index.name.c_str());
    break;
  case Statement::Kind::CreateTrigger:
    create_trigger(st);
    std::printf("Trigger %s created.\n", st.trigger.name.c_str());
    break;
  case Statement::Kind::DropTrigger:
    drop_trigger(st);
    std::printf("Trigger %s dropped.\n", st.trigger.name.c_str());
    break;
  }
}

} // namespace

int main(int argc, char **argv) {
  // The engine hands the statement's words with the verb (CREATE, DROP ...)
  // as argv[0]; started by its path, the words follow it.
  std::string text;
  for (int i = 0; i < argc; ++i) {
    if (i == 0 && std::string(argv[0]).find('/') != std::string::npos) continue;
    if (!text.empty()) text += ' ';
    text += argv[i];
  }
  Statement st;
  std::optional<ViewStatement> vst;
  try {
    vst = parse_view_statement(text);
    if (!vst) st = parse_statement(text);
  } catch (const Refused &e) {
    std::printf("sdml: %s\n", e.what());
    return 1;
  }
  velmora::setppid();
  velmora::start_new_group();
  if (velmora_attach() != 1) {
    std::printf("sdml: the engine is not running\n");
    return 2;
  }
  struct Detach {
    ~Detach() { velmora_detach(); }
  } detach;
  if (shminit(1) != 0 || !DBopenvoc(&VOC)) {
    std::printf("sdml: the account's VOC cannot be opened\n");
    return 2;
  }
  int rc = 0;
  try {
    if (vst && vst->kind == ViewStatement::Kind::Create) {
      create_view(*vst);
      std::printf("View %s created.\n", vst->name.c_str());
    } else if (vst) {
      drop_view(*vst);
      std::printf("View %s dropped.\n", vst->name.c_str());
    } else {
      run_table_statement(st);
    }
  } catch (const Refused &e) {
    std::printf("sdml: %s\n", e.what());
    rc = 1;
  }
  DBclose(&VOC);
  return rc;
}
