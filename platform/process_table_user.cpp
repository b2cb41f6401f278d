// Placeholder of the process table's refresh of the own entry (user id,
// tty type and login name): until the process table exists there is no
// entry to write, and it reports that the refresh took place.
extern "C" int update_user_pte_info(void) {
  return 1;
}
