#!/usr/bin/env bash
# Runs the engine in a working home inside the checkout, or stops it.
#
#   run-engine.sh <build> <rundir>          start the service, then open the shell
#                                           kqsh in the demo account <rundir>/demo;
#                                           when kqsh ends (QUIT), the service stops
#                                           (and says so); the terminal's interrupt
#                                           key (Ctrl-C) is the session's break key
#                                           and never stops the service
#   run-engine.sh --stop <build> <rundir>   stop a service started as above;
#                                           its kqsh session sees the service
#                                           go and ends, and the run ends
#
# The run folder holds the home (home/, with bin/ links to the built
# programs, a commented .kqconfig, msg.text, duvezuze.config, the SQL user
# catalog sql/catalog/KQ_USERS, the access-control file KQ.ACCESS and the
# terminals' key bindings SYS.TERMINALS), the registry store (registry),
# the event log (events.log, which also receives what the service and its
# daemons print; the service runs in a session of its own, away from the
# terminal), the service's
# process id (service.pid), the process id of the run itself (run.pid: it
# waits for its kqsh and cleans up after it) and the mark of a running service
# (service.running, left behind by a stop that was not clean, which makes
# the next start roll the transaction log forward with kqrollfwd, from the
# logs in home/logs and the log records the killed service's shared objects
# still held: those objects stay until then); the demo
# account (demo/, with its VOC, VOCLIB and D_VOCLIB) is made on first use,
# and the home's vocabularies DICT.DICT and NEWACC at every start. Its shared objects live in a namespace of their own,
# so that tests running at the same time never meet them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
STOP=0
if [ "${1:-}" = "--stop" ]; then
  STOP=1
  shift
fi
BUILD="$1"
RUNDIR="$2"
HOME_DIR="$RUNDIR/home"
PIDFILE="$RUNDIR/service.pid"
RUNPIDFILE="$RUNDIR/run.pid"
# Present from the service's start until it stopped cleanly: found at a
# start, it says the last stop was not clean and the logs are rolled forward.
RUNNING_MARK="$RUNDIR/service.running"
NS="run$(printf '%s' "$(cd "$(dirname "$RUNDIR")" && pwd)/$(basename "$RUNDIR")" | cksum | cut -d' ' -f1)"

say() { printf 'velmora: %s\n' "$*"; }

running_pid() {
  [ -f "$PIDFILE" ] || return 1
  local pid
  pid="$(cat "$PIDFILE")"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# Removes what a service that did not stop cleanly left in /dev/shm.
purge_leftovers() {
  local left=(/dev/shm/velmora."$NS".*)
  if [ -e "${left[0]}" ]; then
    say "removing ${#left[@]} shared object(s) left behind"
    rm -f -- "${left[@]}"
  fi
}

if [ "$STOP" = 1 ]; then
  if pid="$(running_pid)"; then
    say "stopping the service (pid $pid)"
    kill -TERM "$pid"
    for _ in $(seq 1 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      say "the service did not stop within 15 seconds"
      exit 1
    fi
    rm -f "$RUNNING_MARK"
  else
    say "no service is running from $RUNDIR"
  fi
  # The session ends once its service has gone; the run that opened it
  # then stops and cleans up. Waited for, so that nothing is purged while
  # the session still ends.
  if [ -f "$RUNPIDFILE" ] && run_pid="$(cat "$RUNPIDFILE")" && [ -n "$run_pid" ]; then
    for _ in $(seq 1 150); do
      kill -0 "$run_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$run_pid" 2>/dev/null && say "the session of pid $run_pid did not end within 15 seconds"
  fi
  rm -f "$PIDFILE"
  purge_leftovers
  exit 0
fi

if pid="$(running_pid)"; then
  say "a service is already running (pid $pid); stop it with ./velmora stop"
  exit 1
fi

mkdir -p "$HOME_DIR/bin"
for prog in hosts/kqbootd hosts/kqlogd hosts/kqdlockd hosts/kqdrlogd hosts/kqdrrepd hosts/load_shm_cat \
  hosts/kqservice hosts/kqsh tools/create.file tools/kqcatalog tools/plock_set tools/kqrollfwd tools/kqlogsetup tools/kqencfile tools/cdict tools/sdml helpers/q7zqi helpers/q7ymxproxy; do
  if [ ! -x "$BUILD/$prog" ]; then
    say "missing program $BUILD/$prog: build first"
    exit 1
  fi
  ln -sfn "$BUILD/$prog" "$HOME_DIR/bin/$(basename "$prog")"
done
[ -f "$HOME_DIR/.kqconfig" ] || cp "$ROOT/platform/kqconfig.default" "$HOME_DIR/.kqconfig"
cp "$ROOT/platform/msg.text" "$HOME_DIR/msg.text"
# The help program (built as kqhelp) and its texts.
ln -sfn "$BUILD/tools/kqhelp" "$HOME_DIR/bin/help"
[ -f "$HOME_DIR/help.text" ] || cp "$ROOT/tools/help.text" "$HOME_DIR/help.text"
rm -rf "$HOME_DIR/SYS.MESSAGE" "$HOME_DIR/SYS.TERMINALS"
cp -r "$ROOT/platform/SYS.MESSAGE" "$HOME_DIR/SYS.MESSAGE"
# The key sequences of the terminals, which the line editor decodes (the
# demo account's VOC points to them).
cp -r "$ROOT/command/entries/SYS.TERMINALS" "$HOME_DIR/SYS.TERMINALS"
# The SQL user catalog and the access-control file, empty until an
# administrator fills them (no SQL administrators, no access lists); only
# their owner may change them.
mkdir -p "$HOME_DIR/sql/catalog"
for f in "$HOME_DIR/sql/catalog/KQ_USERS" "$HOME_DIR/KQ.ACCESS"; do
  if [ ! -e "$f" ]; then
    "$BUILD/hosts/kqmkvoc" "$f" </dev/null >/dev/null
    chmod 0644 "$f"
  fi
done
# The account register (the demo account and its folder, field 11) and the
# registrations of files for transaction logging with their dictionary,
# whose CURR.COUNT record keeps the last number issued. A register made
# before the transaction log was set up held the folder in field 10.
if [ ! -e "$HOME_DIR/KQ.ACCOUNT" ] || [ ! -e "$HOME_DIR/D_KQ_LOGS" ]; then
  rm -f "$HOME_DIR/KQ.ACCOUNT"
  printf 'DEMO\t\t\t\t\t\t\t\t\t\t\t%s\n' "$RUNDIR/demo" | "$BUILD/hosts/kqmkvoc" "$HOME_DIR/KQ.ACCOUNT" >/dev/null
fi
[ -e "$HOME_DIR/KQ.TRANS" ] || "$BUILD/hosts/kqmkvoc" "$HOME_DIR/KQ.TRANS" </dev/null >/dev/null
if [ ! -e "$HOME_DIR/D_KQ.TRANS" ]; then
  printf 'CURR.COUNT\tX Last registration number issued\t0\n' | "$BUILD/hosts/kqmkvoc" "$HOME_DIR/D_KQ.TRANS" >/dev/null
fi
# The NLS locales the build generated, and the folder of installed maps.
mkdir -p "$HOME_DIR/nls/maps/install" "$HOME_DIR/nls/locales"
rm -rf "$HOME_DIR/nls/locales/install"
[ -d "$BUILD/nls/locales/install" ] && cp -r "$BUILD/nls/locales/install" "$HOME_DIR/nls/locales/install"
# The compiled terminal entries the build converted (TERM picks one).
rm -rf "$HOME_DIR/terminfo"
[ -d "$BUILD/terminfo" ] && cp -r "$BUILD/terminfo" "$HOME_DIR/terminfo"
if [ ! -f "$HOME_DIR/duvezuze.config" ]; then
  printf '%s\n' '# Lock daemon settings (first letter, "=", value).' \
    '# s: 1 starts the lock daemon with the service; t: seconds between deadlock scans (at least 15);' \
    '# r: victim of a deadlock: 0 youngest process, 1 oldest, 2 fewest record locks; l: log file.' \
    's=1' 't=15' 'r=0' 'l=kqdlockd.log' > "$HOME_DIR/duvezuze.config"
fi
cat > "$RUNDIR/registry" <<REG
# Registry store of the engine started by ./velmora run.
[SOFTWARE\\Orvik\\Velmora\\CurrentVersion]
KqHome=$HOME_DIR
EventLog=$RUNDIR/events.log
REG

export VELMORA_REGISTRY="$RUNDIR/registry"
export VELMORA_IPC_NAMESPACE="$NS"
# The stand-in messaging libraries keep their queues here.
export VELMORA_QUEUE_DIR="${VELMORA_QUEUE_DIR:-$RUNDIR/queues}"
# What a killed service left is removed after the roll-forward, which
# reads the log records its log buffer still held.
[ -e "$RUNNING_MARK" ] || purge_leftovers
if [ -e "$RUNNING_MARK" ]; then
  # The last service did not stop cleanly (killed, or the machine went
  # down): finish what the log says before any session uses the files.
  say "the last stop was not clean: rolling the transaction log forward"
  rf_out="$("$HOME_DIR/bin/kqrollfwd" 2>&1)" && rf_status=0 || rf_status=$?
  [ -z "$rf_out" ] || printf '%s\n' "$rf_out" | sed 's/^/velmora: /'
  if [ "$rf_status" -ne 0 ]; then
    say "the roll-forward did not finish (status $rf_status); see above and the event log"
  fi
  purge_leftovers
fi
# The transaction log (home/logs): logged transactions (TXMODE 1, set when
# the log is first set up) and fresh logs for the log daemon. The used logs
# go, unless a roll-forward did not finish: it can be run again on them.
[ -e "$HOME_DIR/D_KQ_LOGS" ] || sed -i 's/^TXMODE 0$/TXMODE 1/' "$HOME_DIR/.kqconfig"
keep_logs=()
[ "${rf_status:-0}" -eq 0 ] || keep_logs=(-keep)
if ! log_out="$("$HOME_DIR/bin/kqlogsetup" logs "$HOME_DIR/logs" $((16 << 20)) 2 "${keep_logs[@]}" 2>&1)"; then
  printf '%s\n' "$log_out" | sed 's/^/velmora: /'
  say "the transaction log could not be set up; the service is not started"
  exit 1
fi
# What the log set-up did is a start-up detail: it goes to the event log,
# which only its owner may read, with what the service prints.
(umask 077 && : >>"$RUNDIR/events.log")
printf 'velmora: %s\n' "$log_out" >>"$RUNDIR/events.log"

: > "$RUNNING_MARK"
echo "$$" > "$RUNPIDFILE"
# The service and its daemons run in a session of their own: the
# terminal's interrupt and suspend keys reach the shell session only.
setsid "$HOME_DIR/bin/kqservice" >>"$RUNDIR/events.log" 2>&1 </dev/null &
SVC=$!
echo "$SVC" > "$PIDFILE"
stop_service() {
  kill -0 "$SVC" 2>/dev/null && say "stopping the service (pid $SVC) that ./velmora run started"
  kill -TERM "$SVC" 2>/dev/null || true
  local status=0
  # The first wait also collects a service that had died already.
  wait "$SVC" && status=0 || status=$?
  while kill -0 "$SVC" 2>/dev/null; do
    wait "$SVC" && status=0 || status=$?
  done
  rm -f "$PIDFILE"
  # A service that did not stop cleanly leaves its shared objects to the
  # next start's roll-forward (the log records its log buffer still held).
  if [ "$status" -eq 0 ]; then
    rm -f "$RUNNING_MARK"
    purge_leftovers
    say "service stopped"
  else
    say "the service ended with status $status; see $RUNDIR/events.log"
  fi
  rm -f "$RUNPIDFILE"
  return "$status"
}
# Until the session opens, an interrupt, a stop request or a hang-up ends
# the run and stops the service.
trap 'stop_service; exit 130' INT TERM HUP

# The service is up once its main segment exists.
for _ in $(seq 1 100); do
  [ -e "/dev/shm/velmora.$NS.kACECA300" ] && break
  kill -0 "$SVC" 2>/dev/null || { say "the service did not start"; rm -f "$PIDFILE"; exit 1; }
  sleep 0.1
done

# The demo account: a folder with its VOC, a hashed file that the engine's
# file creation makes and kqmkvoc fills from the home's VOC template (one
# record a line: the id, then the fields, separated by tabs: a V record for
# every internal verb, the shell command SH, the query verbs, the VOC's own F
# pointer), and a dynamic file DEMO that the home's create.file makes with
# its dictionary D_DEMO and its VOC pointer. A VOC made from another
# template (or left as a folder of records by an earlier version) is made
# again. The home's template adds the pointer to the home's SYS.TERMINALS.
{
  cat "$ROOT/command/voc_template.tsv"
  printf 'SYS.TERMINALS\tF\t%s\t%s\n' "$HOME_DIR/SYS.TERMINALS" "$HOME_DIR/D_SYS.TERMINALS"
} > "$HOME_DIR/voc.template"
# The home's vocabularies: the dictionary of dictionaries DICT.DICT and the
# template vocabulary NEWACC (scripts/home-files.sh); home.records holds the
# VOC records an account of this home points to them with.
sh "$ROOT/scripts/home-files.sh" "$HOME_DIR" "$BUILD/hosts/kqmkvoc" "$HOME_DIR/voc.template" > "$HOME_DIR/home.records"
DEMO="$RUNDIR/demo"
mkdir -p "$DEMO"
[ -d "$DEMO/VOC" ] && rm -rf "$DEMO/VOC"
cat "$HOME_DIR/voc.template" "$HOME_DIR/home.records" > "$HOME_DIR/account.template"
if [ -f "$DEMO/VOC" ] && ! cmp -s "$HOME_DIR/account.template" "$DEMO/.voc.template"; then
  rm -rf "$DEMO/VOC" "$DEMO/DEMO" "$DEMO/D_DEMO"
fi
if [ ! -f "$DEMO/VOC" ]; then
  # The query demo files (D_VOC, CUST and D_CUST) come with the VOC that
  # points to them, and to the home's vocabularies.
  { cat "$HOME_DIR/account.template"; sh "$ROOT/scripts/demo-files.sh" "$DEMO"; } |
    "$BUILD/hosts/kqmkvoc" "$DEMO/VOC" >/dev/null
  cp "$HOME_DIR/account.template" "$DEMO/.voc.template"
fi
# The library vocabulary and its dictionary, which an SQL client's logon
# opens beside VOC and D_VOC.
for f in VOCLIB D_VOCLIB; do
  [ -e "$DEMO/$f" ] || "$BUILD/hosts/kqmkvoc" "$DEMO/$f" </dev/null >/dev/null
done
[ -e "$DEMO/DEMO" ] || (cd "$DEMO" && "$HOME_DIR/bin/create.file" NO_P DEMO 30 1 >/dev/null)
# The demo SQL table ORDERS, made by the DDL processor in the account made
# the schema DEMO (an account that is a schema already keeps its name).
if [ ! -e "$DEMO/ORDERS" ]; then
  (cd "$DEMO" && { "$HOME_DIR/bin/sdml" CREATE SCHEMA DEMO >/dev/null || true; } &&
    "$HOME_DIR/bin/sdml" "$(cat "$ROOT/scripts/demo-orders.sql")" >/dev/null) ||
    say "the demo table ORDERS could not be made"
fi
# The demo account's files are logged (a file registered already stays so).
(cd "$DEMO" && "$HOME_DIR/bin/kqlogsetup" register DEMO DEMO ORDERS >/dev/null) ||
  say "the demo files could not be registered for transaction logging"
say "home $HOME_DIR (start-up details in $RUNDIR/events.log); QUIT ends the session and stops the service;" \
  "typed letters change case (type in lower case for upper-case verbs, hold Shift for lower case)"
# The interrupt key belongs to the session now (its break key): the run
# lets it pass; a stop request or a hang-up still stops the service once
# the session has ended.
trap ':' INT
shell_status=0
(cd "$DEMO" && "$HOME_DIR/bin/kqsh") || shell_status=$?
trap - INT TERM HUP
stop_service || true
exit "$shell_status"
