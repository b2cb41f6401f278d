// The compile-view statement typed at kqsh, as the data-definition program
// runs it to create a view: the engine compiles the view's query over the
// demo SQL table ORDERS without running it and writes the compiled-view
// text into the file named after INTO (shown with SH cat): a view showing
// the key with WITH CHECK OPTION, one showing the association's columns
// without it, and a query of a file without an SQL definition (950099
// written as the failure). The screen must match
// sql_view_compile_session.expected.
#include "sql_tables.h"

using namespace velmora::test;

TEST(SqlViewCompileSession, TranscriptMatches) {
  expect_transcript("sql_view_compile_session", [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    make_orders_table(home, account);
  });
}
