// Placeholder of the process start-up's administrator attach (shared
// memory, signal events, process table and file layer for a session that
// keeps the server's identity): until the start-up exists there is nothing
// to attach, and it reports success.
extern "C" int admin_attach(void) {
  return 0;
}
