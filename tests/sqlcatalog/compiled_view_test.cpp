// The compiled-view text against golden lines (a two-part key shown whole,
// a column selected twice, a heading with a double quote, a check option
// refused on a two-table view and a table without SICA), and the output
// path: honoured inside the temporary directory or for the administrator,
// never through a symbolic link.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"
#include "velmora/kqconfig.h"
#include "view_fixture.h"

using namespace velmora::test;

namespace {

// A file that can't be opened reads as an empty string, the same as an empty file, so a test that
// needs to know whether a file exists must ask separately.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process id keeps test processes running at the same time from sharing a file. The directory
// is asked for on each call, so call this inside the engine whose configuration is meant.
std::string temp_path(const std::string &name) {
  return velmora::config_temp_dir() + "/" + name + std::to_string(getpid());
}

// Compiles the statement's view text into a fresh file and reads it back.
std::string compiled(const std::string &option, const std::string &name) {
  const std::string out = temp_path(name);
  ::unlink(out.c_str());
  // Any old file is gone by now, so if nothing is written here the result is empty and the
  // comparison fails, rather than passing on text left by an earlier run.
  WriteCompiledView(Curstmt, view_of(option), view_of(out));
  std::string text = read_file(out);
  ::unlink(out.c_str());
  return text;
}

} // namespace

TEST(CompiledView, TwoPartKeyDuplicateColumnAndQuotedHeading) {
  in_engine([](AttachedEngine &eng) {
    AsUser owner(kPartsOwner);
    PartsFiles files(eng);
    // Locals are destroyed in reverse order, so the statement is released before the files and the
    // user guard declared above it.
    Statement st;
    Curstmt->header->kind = STMT_CREATE_VIEW;
    // Both codes start at -1, so a step that never stores its result can't be mistaken for a
    // success.
    int open_rc = -1, bind_rc = -1;
    tableref *t = bound_ref("PARTS", files.path, files.dict, &open_rc, &bind_rc);
    ASSERT_EQ(open_rc, 0) << last_msgno();
    ASSERT_EQ(bind_rc, 0);
    EXPECT_EQ(t->key_parts, 2);
    OutputColumns cols;
    // The two numbers are the field and the key part. Key columns have field 0 and part 1 or 2,
    // while data columns have their field number and part 0.
    cols.add(Curstmt, t, "ORD", 0, 1);
    cols.add(Curstmt, t, "LINE", 0, 2);
    cols.add(Curstmt, t, "NAME", 1, 0);
    cols.add(Curstmt, t, "QTY", 2, 0, "Q\"ty");
    cols.add(Curstmt, t, "NAME", 1, 0);
    // Both parts of the key are among the columns, which makes the view symmetric and not merely
    // updatable.
    EXPECT_EQ(CheckViewUpdatable(Curstmt, 0), VIEW_SYMMETRIC);
    // Key parts are numbered from 30001, so LINE, the second part, is 30002. The second NAME gets
    // no FOR clause and is listed once after FROM, and the quote inside the heading is doubled.
    EXPECT_EQ(compiled("NOCHECK", "cv_golden"), "COMPILED VIEW NOCHECK SUCCESS ("
                                                "\"ORD\" CHAR(10) NOT NULL FOR '30001-1-30001', "
                                                "\"LINE\" INT FOR '30002-1-30002', "
                                                "\"NAME\" VARCHAR NOT NULL FOR '1-1-1', "
                                                "\"Q\"\"ty\" INT DEFAULT 1 FOR '2-1-2', "
                                                "\"NAME\" VARCHAR NOT NULL , "
                                                "PRIMARY KEY (\"ORD\", \"LINE\"), "
                                                "FROM \"PARTS\"(\"ORD\", \"LINE\", \"NAME\", \"QTY\"))");
  });
}

TEST(CompiledView, AViewWithoutTheWholeKeyNumbersItsColumnsAsData) {
  in_engine([](AttachedEngine &eng) {
    AsUser owner(kPartsOwner);
    PartsFiles files(eng);
    Statement st;
    Curstmt->header->kind = STMT_CREATE_VIEW;
    tableref *t = bound_ref("PARTS", files.path, files.dict);
    OutputColumns cols;
    cols.add(Curstmt, t, "ORD", 0, 1);
    cols.add(Curstmt, t, "NAME", 1, 0);
    // LINE is neither shown nor fixed by a condition yet, so the key is incomplete and the view is
    // only updatable.
    EXPECT_EQ(CheckViewUpdatable(Curstmt, 0), VIEW_UPDATABLE);
    // The first number is now the column's place in the view and the last one its place in the
    // table: ORD is column 1 over key part 30001, NAME column 2 over field 1. With half the key
    // there is no PRIMARY KEY clause.
    EXPECT_EQ(compiled("NOCHECK", "cv_partial"), "COMPILED VIEW NOCHECK SUCCESS ("
                                                 "\"ORD\" CHAR(10) NOT NULL FOR '1-1-30001', "
                                                 "\"NAME\" VARCHAR NOT NULL FOR '2-1-1', "
                                                 "FROM \"PARTS\"(\"ORD\", \"NAME\"))");
    // A key part the condition fixes counts as present: LINE = 3.
    coldesc line{};
    line.tref = t;
    line.kind = COL_FIELD;
    // Part 2 of the key is LINE, the one the view leaves out.
    line.keypart = 2;
    // ORD is shown and LINE is held to a constant, so both parts of the key are known and the same
    // columns now give a symmetric view.
    Curstmt->where = equals(column_node(&line), constant_node("3"));
    EXPECT_EQ(CheckViewUpdatable(Curstmt, 0), VIEW_SYMMETRIC);
  });
}

TEST(CompiledView, RefusedTextsCarryTheirMessageNumbers) {
  in_engine([](AttachedEngine &eng) {
    AsUser owner(kPartsOwner);
    PartsFiles parts(eng);
    PartsFiles more(eng, "MORE");
    {
      // A check option on a view over two tables: two blanks before the number.
      Statement st;
      tableref *a = bound_ref("PARTS", parts.path, parts.dict);
      // The returned reference isn't needed: being bound to the current block is enough to make
      // this a view over two tables, even though no column of MORE is selected.
      bound_ref("MORE", more.path, more.dict);
      OutputColumns cols;
      cols.add(Curstmt, a, "NAME", 1, 0);
      // The option word is repeated in the text as it was passed in, and the message number takes
      // the place of the column list.
      EXPECT_EQ(compiled(VIEW_CHECK_WORD, "cv_two"), "COMPILED VIEW WiThChEcK FAILURE  950659");
      EXPECT_EQ(last_msgno(), KQMSG_VIEW_SEVERAL_TABLES);
      // Without the check option the same view compiles, not updatable, and
      // no warning is given.
      EXPECT_EQ(CheckViewUpdatable(Curstmt, 0), VIEW_NOT_UPDATABLE);
    }
    {
      // A table without a SICA.
      records_file(parts.root + "/PLAIN", {});
      // Statement sets the global current block and clears it when destroyed, so two must not be
      // alive at once; the inner scopes end the first before this one starts.
      Statement st;
      // The dictionary is the one PARTS uses, so the missing SICA is what sets this table apart.
      tableref *p = bound_ref("PLAIN", parts.root + "/PLAIN", parts.dict);
      OutputColumns cols;
      cols.add(Curstmt, p, "NAME", 1, 0);
      EXPECT_EQ(compiled("NOCHECK", "cv_plain"), "COMPILED VIEW NOCHECK FAILURE  950099");
      EXPECT_EQ(last_msgno(), KQMSG_NOT_SQL_TABLE);
    }
  });
}

TEST(CompiledView, TheOutputPathIsHonouredOnlyWhereItIsSafe) {
  // The temporary directory of its own, apart from the account's folder.
  TempDir tmp("velmora-cvtemp");
  // The directory is made before the engine starts, because its path goes into the configuration
  // text at the end of this call, and it outlives the engine.
  in_engine(
      [](AttachedEngine &eng) {
        AsUser owner(kPartsOwner);
        PartsFiles files(eng);
        Statement st;
        tableref *t = bound_ref("PARTS", files.path, files.dict);
        OutputColumns cols;
        cols.add(Curstmt, t, "NAME", 1, 0);
        // Outside the temporary directory an ordinary user writes nothing.
        const std::string outside = files.root + "/cv_outside";
        // The path lies in the folder of the tables, which the owner uses for the files
        // themselves; owning the tables gives no right to write output there.
        WriteCompiledView(Curstmt, view_of("NOCHECK"), view_of(outside));
        EXPECT_EQ(last_msgno(), KQMSG_VIEW_OUTPUT_OPEN);
        // The file's absence is checked directly, since a message alone would not show that
        // nothing was created.
        EXPECT_NE(::access(outside.c_str(), F_OK), 0);
        // A symbolic link inside it is not followed.
        const std::string target = files.root + "/cv_target";
        { std::ofstream(target) << "untouched"; }
        // The link's own name is inside the temporary directory, so a check of the path text alone
        // would accept it.
        const std::string link = temp_path("cv_link");
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        Warnmode = 1;
        WriteCompiledView(Curstmt, view_of("NOCHECK"), view_of(link));
        EXPECT_EQ(last_msgno(), KQMSG_VIEW_OUTPUT_OPEN);
        // Unchanged text shows that the file behind the link was neither truncated nor written.
        EXPECT_EQ(read_file(target), "untouched");
        ::unlink(link.c_str());
        // Inside it the text is written.
        EXPECT_EQ(compiled("NOCHECK", "cv_inside").rfind("COMPILED VIEW NOCHECK SUCCESS (", 0), 0u);
        // The administrator may name any path.
        AsUser admin(SQL_ADMIN_ID);
        // This is the path refused above, with the same statement and option; only the user has
        // changed.
        WriteCompiledView(Curstmt, view_of("NOCHECK"), view_of(outside));
        EXPECT_EQ(read_file(outside).rfind("COMPILED VIEW ", 0), 0u);
      },
      "KQTEMP " + tmp.str() + "\n");
}

TEST(CompiledView, AnAssociationShownWholeIsListedWithItsKeyMember) {
  in_engine([](AttachedEngine &eng) {
    AsUser owner(kPartsOwner);
    // LINES: a positional association (INSERT LAST) of QTY, its key, and PRICE.
    Sica rec(DBcreate_sica(kPartsOwner, "S1", "ORD2"));
    sicacol id = column("ID", SICA_COL_KEY | SICA_COL_NOTNULL, SQLT_CHAR, 10, nullptr, "10L");
    sicacol qty = column("QTY", SICA_COL_MULTI, SQLT_INT, 0, nullptr, "5R", "LINES");
    sicacol price = column("PRICE", SICA_COL_MULTI, SQLT_INT, 0, nullptr, "5R", "LINES");
    // The columns are added in this order before the association that refers to them, with ID as
    // the key and QTY and PRICE as the data columns after it.
    for (sicacol *c : {&id, &qty, &price})
      rec.apply(DBadd_sica_column(rec.get(), c), c->name);
    sicaassoc lines{const_cast<char *>("LINES"), const_cast<char *>("1 2"), const_cast<char *>("10"), 1u, 0};
    rec.apply(DBadd_sica_assoc(rec.get(), &lines), "LINES");
    // Sealing follows the last addition and comes before the files are made from the record.
    rec.seal();
    PartsFiles files(eng, "ORD2", &rec);
    Statement st;
    tableref *t = bound_ref("ORD2", files.path, files.dict);
    OutputColumns cols;
    // The literal is split after some field marks because a hexadecimal escape takes in every hex
    // digit that follows, so a 1 or 5 written directly after the mark would become part of the
    // escape. M and LINES mark the column as multivalued and name its association.
    const std::string mv_item = "D\xFE"
                                "1\xFE\xFEQTY\xFE"
                                "5R\xFEM\xFELINES";
    cols.add(Curstmt, t, "ID", 0, 1);
    cols.add(Curstmt, t, "QTY", 1, 0, "", mv_item);
    cols.add(Curstmt, t, "PRICE", 2, 0, "",
             "D\xFE"
             "2\xFE\xFEPRICE\xFE"
             "5R\xFEM\xFELINES");
    // ID is the whole key, so it takes number 30001 and a PRIMARY KEY clause. QTY and PRICE
    // together are all of LINES, so the association is listed too, with QTY as its key.
    EXPECT_EQ(compiled("NOCHECK", "cv_assoc"), "COMPILED VIEW NOCHECK SUCCESS ("
                                               "\"ID\" CHAR(10) NOT NULL FOR '30001-1-30001', "
                                               "\"QTY\" INT MULTIVALUED FOR '1-1-1', "
                                               "\"PRICE\" INT MULTIVALUED FOR '2-1-2', "
                                               "PRIMARY KEY (\"ID\"), "
                                               "FROM \"ORD2\"(\"ID\", \"QTY\", \"PRICE\"), "
                                               "ASSOC \"LINES\" INSERT LAST (\"QTY\" KEY, \"PRICE\"))");
  });
}

TEST(CompiledView, AComputedColumnHasNoBaseColumnButItsOperandsAreListed) {
  in_engine([](AttachedEngine &eng) {
    AsUser owner(kPartsOwner);
    PartsFiles files(eng);
    Statement st;
    tableref *t = bound_ref("PARTS", files.path, files.dict);
    OutputColumns cols;
    cols.add(Curstmt, t, "ORD", 0, 1);
    // QTY * 2 AS TWICE.
    coldesc qty{};
    // This describes QTY, field 2, only as an operand; it is never added to the output columns.
    qty.tref = t;
    qty.kind = COL_FIELD;
    qty.loc = 2;
    // The node is zero-filled, so the members not set below start out null or zero.
    auto *times = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
    times->node_class = EXPR_CLASS_OPERATOR;
    times->sqltype = 'I';
    times->left = column_node(&qty);
    times->right = constant_node("2");
    auto *twice = static_cast<outcol *>(KQcalloc(1, sizeof(outcol)));
    twice->expression = times;
    twice->heading = velmora::strtext::owned(std::string("TWICE"));
    // ORD is the only output column so far, so linking behind the head appends TWICE as the second
    // one; with more columns this would cut off the rest of the list.
    Curstmt->outcols->next = twice;
    // The computed column doesn't stop the view from being updatable; it falls short of symmetric
    // because LINE is missing from the key.
    EXPECT_EQ(CheckViewUpdatable(Curstmt, 0), VIEW_UPDATABLE);
    // TWICE has no FOR clause, since no single field stands behind it, and a blank remains before
    // its comma. QTY still appears after FROM because the expression reads it.
    EXPECT_EQ(compiled("NOCHECK", "cv_computed"), "COMPILED VIEW NOCHECK SUCCESS ("
                                                  "\"ORD\" CHAR(10) NOT NULL FOR '1-1-30001', "
                                                  "\"TWICE\" INT , "
                                                  "FROM \"PARTS\"(\"ORD\", \"QTY\"))");
  });
}
