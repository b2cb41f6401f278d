// What sdml does with a statement it has read, in the account folder (the
// current directory) with the engine attached and the VOC open: a schema
// made of the account, a table made (file, dictionary, table descriptor,
// VOC pointer, catalog entries) or dropped. Each throws Refused before it
// changes anything it cannot finish.
#pragma once

#include "ddl_statement.h"

namespace velmora::sdml {

void create_schema(const Statement &st);
void create_table(const Statement &st);
void drop_table(const Statement &st);
// ALTER TABLE (alter_table.cpp).
void alter_table(const Statement &st);
// GRANT and REVOKE (table_grants.cpp).
void grant_privileges(const Statement &st);
void revoke_privileges(const Statement &st);
// CREATE TRIGGER and DROP TRIGGER (table_triggers.cpp).
void create_trigger(const Statement &st);
void drop_trigger(const Statement &st);

} // namespace velmora::sdml
