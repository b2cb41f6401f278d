/*
 * The Linux layer: the operating-system services the engine and its
 * companion programs build on.
 *
 * Every shared object (segments, named mutexes, the published region
 * addresses) lives in an IPC namespace. The namespace is the environment
 * variable VELMORA_IPC_NAMESPACE when set, otherwise a name derived from
 * the registry store's path, so that two installations (or two test runs)
 * never share or collide. All objects of a namespace are POSIX shared
 * memory objects named "/velmora.<namespace>.<what>"; the namespace's
 * control table ("ctl") holds the region addresses, the segment records,
 * the named mutexes and the processes that use the namespace. When the last
 * of those processes leaves, every object of the namespace is removed.
 *
 * Objects are created with the mode and group of a SecurityAttributes
 * (0660 and the engine's group by default), never open to all users.
 */
#ifndef VELMORA_KQOS_H
#define VELMORA_KQOS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The layer is built into libkqutil.so and exported from it, so that a
// process holds one copy of its state whichever library calls it.
#pragma GCC visibility push(default)

namespace velmora::os {

// ---- Namespace ---------------------------------------------------------

// Access rights for a created object: its permission bits and its group
// (-1 keeps the creating process's group).
struct SecurityAttributes {
  mode_t mode = 0660;
  gid_t group = static_cast<gid_t>(-1);
};

// The namespace name for the current environment.
std::string ipc_namespace();
// The registry store's path: VELMORA_REGISTRY, default /etc/velmora/registry.
std::string registry_path();
// The POSIX shared-memory name of an object of the namespace.
std::string ipc_object_name(const std::string &what);
// Joins the namespace (creating its control table) if this process has not
// yet; returns false with errno set on failure.
bool ipc_join(const SecurityAttributes &sa);
// The sizes of a namespace's control table, fixed by the process that
// creates it: how many processes may use the namespace at once, and how
// many shared segments it may hold.
struct IpcCapacity {
  uint32_t users = 1088;
  uint32_t segments = 1109;
};
inline constexpr uint32_t kIpcCapacityMin = 16;
inline constexpr uint32_t kIpcCapacityMax = 1u << 20;
// Installs the routine that gives those sizes when this process is the one
// to create the control table (the engine sizes it from its configuration;
// without a routine the defaults above apply). It is called before the
// table is locked and must not use the namespace itself.
void ipc_set_capacity_source(IpcCapacity (*source)());
// The sizes of the joined namespace's table (zeros when not joined).
IpcCapacity ipc_capacity();
// Leaves the namespace: when no other live process uses it, removes every
// object of the namespace. Named-mutex handles become invalid.
void ipc_leave();
// Removes every object of the given namespace from /dev/shm, whoever uses
// it (tests and the stop script use this to leave nothing behind); returns
// how many were removed.
int ipc_purge(const std::string &ns);
// Lists the /dev/shm entries that belong to a namespace.
std::vector<std::string> ipc_objects(const std::string &ns);
// Texts for an administrator: the namespace's regions and segments, and
// its named mutexes.
std::string ipc_describe_segments();
std::string ipc_describe_mutexes();
// A read-only mapping of a segment of the namespace whose every user ended
// without leaving it (killed). The next process to join the namespace
// removes such segments, so a program that must read what they held maps
// it first. Null, errno set, when this process has joined the namespace or
// a live process still uses it (EBUSY), or no such segment is left
// (ENOENT).
class LeftSegment {
public:
  LeftSegment(const unsigned char *base, size_t size) : base_(base), size_(size) {}
  ~LeftSegment();
  LeftSegment(const LeftSegment &) = delete;
  LeftSegment &operator=(const LeftSegment &) = delete;
  std::span<const unsigned char> bytes() const { return {base_, size_}; }

private:
  const unsigned char *base_;
  size_t size_;
};
std::unique_ptr<LeftSegment> ipc_map_left_segment(uint32_t key);
// This process's id without a system call (learnt at start and again in a
// child made by fork()).
pid_t self_pid();
// True while the process exists and is not a zombie.
bool process_alive(pid_t pid);
// The kernel's start time of a running process (clock ticks since boot), 0
// when there is no such process or it is a zombie. A process id that was
// reused names a process with another start time.
uint64_t process_start_ticks(pid_t pid);
// True while the process that started at start_ticks still runs under pid.
bool process_alive_since(pid_t pid, uint64_t start_ticks);

// ---- Region addresses ---------------------------------------------------

// Size of each fixed-address region (slot) and the window they are placed in.
inline constexpr uint32_t kRegionSize = 0x04000000;
inline constexpr uint32_t kRegionStep = 0x01000000;
inline constexpr uint32_t kRegionFirst = 0x08000000;
inline constexpr uint32_t kRegionLimit = 0x1F000000;
inline constexpr int kRegionSlots = 4;
// The whole window lies below 0x7FFF8000, where AddressSanitizer's shadow of
// low memory begins on x86_64: a sanitizer build maps the regions at the
// same addresses as any other build.
static_assert(kRegionLimit + kRegionSize <= 0x7FFF8000u,
              "region window must stay below the sanitizer's shadow");

// Published region address of a slot (0 when none); requires ipc_join.
uint32_t region_address(int slot);
void set_region_address(int slot, uint32_t address);
// Reserves [address, address+size) with no access so that nothing else of
// the process is placed there; false when any part is already in use.
bool reserve_region(uint32_t address, uint32_t size);
void release_region(uint32_t address, uint32_t size);

// ---- Shared segments by key --------------------------------------------

struct SegmentInfo {
  uint32_t size = 0;
  pid_t creator_pid = 0;
  uint32_t key = 0;
  uid_t creator_uid = 0;
  uint32_t attaches = 0;
  uint32_t created = 0; // seconds since the epoch
  uid_t owner_uid = 0;
};

enum class SegmentMode { Open = 1, OpenOrCreate = 2, Create = 3 };

// Returns a process-local segment id (>= 0) or -1 with errno set: ENOENT
// when opening a missing segment, EEXIST when creating an existing one,
// EINVAL when an existing segment is smaller than size.
int segment_get(uint32_t key, uint32_t size, SegmentMode mode, bool *created, const SecurityAttributes &sa);
// Maps a segment read-only or read-write, at the given address (which must
// be free: a collision is an error, never a relocation) or anywhere for 0.
void *segment_attach(int id, uint32_t address, bool writable);
bool segment_detach(void *base);
bool segment_remove(int id);
// Marks a segment this process created as living only as long as processes
// use it (a session's own segment): once its creator has ended and no
// process holds it open, its record is reclaimed, and the object removed,
// when the namespace needs the room. A process holds a segment open from
// segment_get until it has detached every mapping of it, or removed it.
bool segment_set_transient(int id);
bool segment_info(int id, SegmentInfo *info);
bool segment_set_owner(int id, uid_t owner);
uint32_t segment_size(int id);

// ---- Named mutexes ------------------------------------------------------

// Results of a wait, in the values the engine's callers test.
enum class WaitResult : int { Signalled = 0, Abandoned = 128, Timeout = 258, Failed = -1 };
inline constexpr int kInfinite = -1;

// A process-shared robust mutex known by name in the namespace. Like the
// mutexes of the original platform it is recursive, owned by a thread, and
// a holder that dies leaves it "abandoned": the next waiter gets it with
// WaitResult::Abandoned.
class NamedMutex {
public:
  // Opens the mutex, creating it when missing; *existed tells which. With
  // initial_owner the creating caller holds it at once (not when it existed).
  // Returns null with errno set on failure (EINVAL for a name too long).
  static std::unique_ptr<NamedMutex> create(const std::string &name, bool initial_owner, bool *existed,
                                            const SecurityAttributes &sa);
  // Waits at most timeout_ms (kInfinite: no limit).
  WaitResult wait(int timeout_ms);
  // Releases one hold; false when the calling thread does not hold it.
  bool release();
  const std::string &name() const { return name_; }

  NamedMutex(std::string name, void *record) : name_(std::move(name)), record_(record) {}

private:
  std::string name_;
  void *record_;
};

// ---- Registry store -----------------------------------------------------

// The registry store: a text file of [key] sections and name=value lines;
// dword values are written "dword:<hex>". Key and value names compare
// without regard to case.
bool registry_key_exists(const std::string &key);
bool registry_get(const std::string &key, const std::string &name, std::string *value);
bool registry_set(const std::string &key, const std::string &name, const std::string &value);

// ---- Event log ----------------------------------------------------------

enum class EventType { Error, Warning, Information };
// Writes an event to syslog and, when the registry's product key has a
// value "EventLog", appends it to that file.
void event_log_write(EventType type, const std::string &source, int line, const std::string &text);

// ---- Processes ------------------------------------------------------------

struct SpawnOptions {
  std::string cwd;    // empty: inherit
  int stdout_fd = -1; // -1: inherit
  int stderr_fd = -1; // -1: inherit
  bool new_session = false;
  int stdin_fd = -1;            // -1: inherit
  std::string program;          // empty: argv[0]
  bool search_path = false;     // look a program without "/" up in PATH
  char *const *envp = nullptr;  // null: this process's environment
  bool close_other_fds = false; // the child keeps only descriptors 0-2
  bool new_process_group = false;
};
// Starts a program from an argument vector (never through a shell); returns
// its pid or -1 with errno set.
pid_t spawn(const std::vector<std::string> &argv, const SpawnOptions &opts);
// Waits for a child; returns its exit status (as waitpid) or -1.
int wait_child(pid_t pid);

// ---- Logons and credentials -----------------------------------------------

// Outcome of a password check through PAM (service "velmora").
enum class LogonResult { Ok, Refused, Expired, Disabled };
// Authenticates user with password and checks the account. The password is
// handed to PAM only through its conversation and never kept.
LogonResult pam_logon(const std::string &user, const char *password);
// Changes user's password from old_password to new_password; true on success.
bool pam_change_password(const std::string &user, const char *old_password, const char *new_password);

// The ids and supplementary groups of the process.
struct Credentials {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::vector<gid_t> groups;
};
Credentials current_credentials();
// Takes on a user's credentials for the whole process: real and effective
// ids and supplementary groups become the user's; the saved ids keep the
// caller's effective ids so that restore_credentials can return. On failure
// the process keeps exactly the credentials it had and false is returned.
bool take_on_user(uid_t uid, gid_t gid, const std::string &user_name, const Credentials &original);
// Puts back credentials captured before take_on_user; false when the
// kernel refused any step.
bool restore_credentials(const Credentials &original);

// ---- A process's published state ------------------------------------------

// The name, inside the namespace, of the object a process publishes under
// prefix: "<prefix>.<pid>".
std::string own_object_name(const char *prefix, pid_t pid);

// A shared object a process makes for itself, "<prefix>.<pid>" in the
// namespace, to publish a change while it runs; the process that releases
// what a dead process held reads it after that process's death. It is made
// on first use with the rights `rights` answers (asked only then), zero
// filled, grown on demand, and removed when the process exits; a child made
// by fork makes one of its own. Kept in a static of the publishing unit.
class OwnObject {
public:
  constexpr OwnObject(const char *prefix, std::size_t initial_size) : prefix_(prefix), initial_(initial_size) {}
  OwnObject(const OwnObject &) = delete;
  OwnObject &operator=(const OwnObject &) = delete;
  // This process's mapping, made now when it has none (*made true: every
  // byte is zero); null when it cannot be made.
  unsigned char *mapping(SecurityAttributes (*rights)(), bool *made);
  // This process's mapping if it has made one, else null. A child made by
  // fork forgets its parent's mapping as it starts, so that this asks for
  // no process id.
  unsigned char *current() const { return base_; }
  // Room for `need` bytes from the start: the object grows, doubling, and is
  // mapped again (its address may change). False when it cannot grow.
  bool reserve(std::size_t need) { return need <= size_ || grow(need); }
  // Unmaps and removes this process's object (nothing in another process).
  void forget();

private:
  static void forget_made();
  static void forget_inherited();
  bool map(std::size_t size);
  bool grow(std::size_t need);
  const char *prefix_;
  std::size_t initial_;
  pid_t pid_ = 0;
  int fd_ = -1;
  unsigned char *base_ = nullptr;
  std::size_t size_ = 0;
  bool at_exit_ = false;
  OwnObject *next_ = nullptr; // the objects forgotten at exit
};

// The object another process published under prefix, mapped for reading
// and writing while this lives. base() is null when there is none or it is
// shorter than min_size. remove() takes its name away.
class PublishedObject {
public:
  PublishedObject(const char *prefix, pid_t pid, std::size_t min_size);
  ~PublishedObject();
  PublishedObject(const PublishedObject &) = delete;
  PublishedObject &operator=(const PublishedObject &) = delete;
  unsigned char *base() const { return base_; }
  std::size_t size() const { return size_; }
  void remove() const;

private:
  std::string name_;
  unsigned char *base_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace velmora::os

#pragma GCC visibility pop

#endif
