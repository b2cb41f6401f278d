// Placeholder of the user-to-user message slots of process-group leaders:
// until messages between users exist, no leader gets a slot, so its
// process-table entry says it has none (message state 0).
extern "C" {
int create_user_mailslot(int pid) {
  (void)pid;
  return 0;
}
void close_user_mailslot(void) {}
}
