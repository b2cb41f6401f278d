// The engine's socket error numbers: what each system error becomes, and
// the text of every number (socket conditions 0 to 41, SSL conditions 101
// to 108; 42 stands for any other system error).
#include <netdb.h>

#include <cerrno>

#include "socket_internal.h"
#include "velmora/netsocket.h"
#include "velmora/protolog.h"

namespace {

// Turns failures reported by the system into the engine's own error numbers, and those numbers
// into fixed English texts. Values of errno go through a search of a pair table; getaddrinfo codes
// go through a switch that falls back on the errno path when the look-up failed inside a system
// call. The exported wrapper reads errno at the moment it is called, so it must run before another
// call can change errno. A text is found by position, which makes a string's place in its array
// its number. Nothing here sets g_socketError; that is left to the callers.
constexpr const char *kSocketTexts[] = {
    "No error",                                                                                  // 0
    "(NT)A successful WSAStartup() call must occur before using this function.",                 // 1
    "The network subsystem has failed.",                                                         // 2
    "The addrlen parameter is too small or addr is not a valid part of the user address space.", // 3
    "The socket is not connected.",                                                              // 4
    "The (blocking) call was canceled (NT: through WSACancelBlockingCall).",                     // 5
    "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still processing a "
    "callback function.", // 6
    "The listen function was not invoked prior to accept, or the socket has not been bound with bind, or an "
    "unknown flag was specified, or MSG_OOB was specified for a socket with SO_OOBINLINE enabled or (for "
    "byte stream sockets only) len was zero or negative.",                                 // 7
    "The queue is nonempty upon entry to accept and there are no descriptors available. ", // 8
    "No buffer space is available.",                                                       // 9
    "The descriptor is not a socket.",                                                     // 10
    "The referenced socket is not a type that supports connection-oriented service.",      // 11
    "The socket is marked as nonblocking and the requested operation would block.",        // 12
    "The connection has been broken due to the keep-alive activity detecting a failure while the operation "
    "was in progress.", // 13
    "The socket has been shut down; it is not possible to receive on a socket after shutdown has been "
    "invoked with how set to SD_RECEIVE or SD_BOTH.", // 14
    "(for recv()) The message was too large to fit into the specified buffer and was truncated, or (for "
    "send()) the socket is message oriented, and the message is larger than the maximum supported by the "
    "underlying transport.", // 15
    "The virtual circuit was terminated due to a time-out or other failure. The application should close the "
    "socket as it is no longer usable.", // 16
    "The connection has been dropped, because of a network failure or because the system on the other end "
    "went down without notice.", // 17
    "The virtual circuit was reset by the remote side executing a hard or abortive close. For UPD sockets, "
    "the remote host was unable to deliver a previously sent UDP datagram and responded with a \"Port "
    "Unreachable\" ICMP packet. The application should close the socket as it is no longer usable.", // 18
    "The requested address is a broadcast address, but the appropriate flag was not set. Call setsockopt "
    "with the SO_BROADCAST parameter to allow the use of the broadcast address.",              // 19
    "The remote host cannot be reached from this host at this time.",                          // 20
    "the option is unknown or unsupported for the specified provider or socket.",              // 21
    "Indicates that the underlying network subsystem is not ready for network communication.", // 22
    "The version of Windows Sockets support requested is not provided by this particular Windows Sockets "
    "implementation.",                                                                                // 23
    "Limit on the number of tasks supported by the Windows Sockets implementation has been reached.", // 24
    "The specified address family is not supported.",                                                 // 25
    "The specified protocol is not supported.",                                                       // 26
    "The specified protocol is the wrong type for this socket.",                                      // 27
    "The specified socket type is not supported in this address family.",                             // 28
    "Socket descriptor is not valid.",                                                                // 29
    "Authoritative Answer Host not found.",                                                           // 30
    "Operation should be retried due to SSL I/O, or Nonauthoritative Host not found, or server failure.", // 31
    "A nonrecoverable error occurred.",              // 32
    "Valid name, no data record of requested type.", // 33
    "Attempt to connect datagram socket to broadcast address failed because setsockopt option SO_BROADCAST "
    "is not enabled.", // 34
    "A process on the machine is already bound to the same fully-qualified address and the socket has not "
    "been marked to allow address re-use with SO_REUSEADDR. For example, the IP address and port are bound "
    "in the af_inet case). (See the SO_REUSEADDR socket option under setsockopt.)", // 35
    "The specified address is not a valid address for this machine.",               // 36
    "THe socket is already connected.",                                             // 37
    "A nonblocking connect call is in progress on the specified socket.",           // 38
    "The attempt to connect was forcefully rejected.",                              // 39
    "Memory allocation error.",                                                     // 40
    "NLS map not found or unmapped characters encountered.",                        // 41
};
// Counted from the array itself, so the range check in socketErrorText follows the table when a
// text is added.
constexpr int kSocketTextCount = static_cast<int>(sizeof kSocketTexts / sizeof kSocketTexts[0]);
// The first number past the table must be the one for unlisted errors. With texts 0 to 41 the
// count is 42; adding or dropping a string without moving SOCKERR_OTHER stops the build instead of
// shifting the meaning of the numbers.
static_assert(kSocketTextCount == SOCKERR_OTHER);

// SSL numbers start here, well clear of the socket numbers, so 43 to 100 belong to neither table.
// Entry i of the table below is number 101 + i.
constexpr int kFirstSslError = 101;
constexpr const char *kSslTexts[] = {
    "Invalid security context handle.", // 101
    "SSL handshake failure.",           // 102
    "No client certificate.",           // 103
    "Server authentication failure.",   // 104
    "Client authentication failure.",   // 105
    "Peer does not speak SSL.",         // 106
    "SSL encryption error.",            // 107
    "SSL decryption error.",            // 108
};
// Eight texts give the valid range 101 to 108.
constexpr int kSslTextCount = static_cast<int>(sizeof kSslTexts / sizeof kSslTexts[0]);
// Returned for a number outside both tables, SOCKERR_OTHER included, so callers can print the
// result without a null check.
constexpr const char *kInvalidText = "Invalid socket error code.";

// One pair of the errno table. Several system codes may share an engine number, as EMFILE and
// ENFILE both give 8, so the table cannot be read backwards to recover errno.
struct ErrnoNumber {
  int system;
  int engine;
};

// The system errors that have a number of their own.
constexpr ErrnoNumber kErrnoNumbers[] = {
    {0, SOCKERR_NONE},
    {ENETDOWN, 2},
    {EFAULT, SOCKERR_BAD_ARGUMENT},
    {ENOTCONN, 4},
    {EINTR, 5},
    {EINVAL, SOCKERR_INVALID},
    {EMFILE, 8},
    {ENFILE, 8},
    {ENOBUFS, 9},
    {ENOTSOCK, 10},
    {EOPNOTSUPP, 11},
    {EAGAIN, SOCKERR_WOULD_BLOCK},
    {EINPROGRESS, SOCKERR_WOULD_BLOCK},
    {ENETRESET, 13},
    {EPIPE, SOCKERR_SHUT_DOWN},
    {ESHUTDOWN, SOCKERR_SHUT_DOWN},
    {EMSGSIZE, 15},
    {ETIMEDOUT, SOCKERR_TIMED_OUT},
    {ECONNABORTED, 17},
    {ECONNRESET, SOCKERR_RESET},
    {EHOSTUNREACH, 20},
    {ENOPROTOOPT, SOCKERR_UNKNOWN_OPTION},
    {EAFNOSUPPORT, 25},
    {EPROTONOSUPPORT, 26},
    {EPROTOTYPE, 27},
    {ESOCKTNOSUPPORT, 28},
    {EBADF, 29},
    {EACCES, 34},
    {EADDRINUSE, 35},
    {EADDRNOTAVAIL, 36},
    {EISCONN, 37},
    {EALREADY, 38},
    {ECONNREFUSED, SOCKERR_REFUSED},
    {ENOMEM, SOCKERR_NO_MEMORY},
};

} // namespace

namespace velmora::net {

// Searches the pairs from the top and takes the first match. ENOTCONN, for example, gives 4, whose
// text is "The socket is not connected."; errno 0 matches the first pair and gives SOCKERR_NONE
// without a log line.
int map_errno(int code) {
  for (const ErrnoNumber &e : kErrnoNumbers)
    if (e.system == code) return e.engine;
  // The original code survives only in this log line, since every unlisted error comes back as the
  // same number.
  U_logmsg(0, 3, "Unknown socket error : %d\n", code);
  return SOCKERR_OTHER;
}

// getaddrinfo codes are a number space of their own and must not be passed to map_errno, where an
// equal value would mean something else. The numbers returned do index the same text table.
int map_lookup_error(int code) {
  switch (code) {
  case EAI_NONAME:
    return 30;
  case EAI_AGAIN:
    // A temporary failure of the name server shares its number with an SSL call that has to be
    // repeated; both tell the caller to try again.
    return SOCKERR_RETRY;
  case EAI_FAIL:
    return 32;
  case EAI_NODATA:
    return 33;
  case EAI_MEMORY:
    return SOCKERR_NO_MEMORY;
  case EAI_SYSTEM:
    // For this one code getaddrinfo leaves the real cause in errno, so errno must still be
    // untouched when this runs.
    return map_errno(errno);
  default:
    U_logmsg(0, 3, "Unknown socket error : %d\n", code);
    return SOCKERR_OTHER;
  }
}

} // namespace velmora::net

extern "C" {

// Gives the number for the current errno and leaves errno as it was. It does not store the number,
// so callers assign the result or pass it to socket_failure.
KQ_EXPORT int mapSocketError(void) {
  // Taken first, because map_errno may write a log line and that can overwrite errno.
  const int code = errno;
  const int number = velmora::net::map_errno(code);
  // Puts back the value the caller saw, so a second look at errno after the mapping still finds
  // the same error.
  errno = code;
  return number;
}

// The returned string is a constant of the program: the caller must neither free nor change it,
// and it stays valid for the whole run.
KQ_EXPORT const char *socketErrorText(int number) {
  // The lower bound matters because number is signed; a negative value would otherwise index
  // before the table.
  if (number >= 0 && number < kSocketTextCount) return kSocketTexts[number];
  // Shifts an SSL number to its index: 102 passes the test 101 <= 102 < 109 and picks entry 1,
  // "SSL handshake failure."
  if (number >= kFirstSslError && number < kFirstSslError + kSslTextCount)
    return kSslTexts[number - kFirstSslError];
  return kInvalidText;
}
}
