#!/bin/sh
# Starts, restarts or stops the ferrow stand-in server for Quorvel.
#
#   launch.sh --no-open             start unless a server already answers
#   launch.sh --restart --no-open   stop ours, then start a fresh one
#   launch.sh --stop                stop ours
#
# The app waits only for this script's exit status, and keeps only the end
# of its output for its log (when the script fails). So the server is fully
# detached: a session of its own, stdin from /dev/null, output appended to
# ferrow-server.log (never the script's own output) and no other inherited
# descriptors. No browser is ever opened; --no-open is accepted because the
# app always passes it. A port that another user's program holds is never
# taken for the server: the script fails and says so.

set -u

restart=0
stop=0
for arg in "$@"; do
    case "$arg" in
        --no-open) ;;
        --restart) restart=1 ;;
        --stop) stop=1 ;;
        *) echo "launch.sh: unknown argument: $arg" >&2
           echo "usage: launch.sh [--restart] --no-open | --stop" >&2
           exit 2 ;;
    esac
done
if [ "$stop" = 1 ] && [ "$restart" = 1 ]; then
    echo "launch.sh: --stop and --restart cannot be combined" >&2
    exit 2
fi

# In the app bundle the server sits in ferrow/ beside this script; in the
# source tree it sits right beside it.
# (Parameter expansion rather than dirname: the app runs this script at every
# start, and each program it runs counts.)
case $0 in
    */*) here=${0%/*} ;;
    *) here=. ;;
esac
here=$(CDPATH='' cd -- "${here:-/}" && pwd) || exit 1
if [ -f "$here/ferrow/server.py" ]; then
    server="$here/ferrow/server.py"
elif [ -f "$here/server.py" ]; then
    server="$here/server.py"
else
    echo "launch.sh: server.py not found next to $here" >&2
    exit 1
fi
www="${server%/*}/www"

if [ -n "${FERROW_CONFIG_DIR:-}" ]; then
    dir=$FERROW_CONFIG_DIR
elif [ -n "${HOME:-}" ]; then
    dir="$HOME/.config/ferrow"
else
    echo "launch.sh: neither FERROW_CONFIG_DIR nor HOME is set" >&2
    exit 1
fi
[ -d "$dir" ] || mkdir -p -- "$dir" || exit 1
pidfile="$dir/ferrow.pid"
log="$dir/ferrow-server.log"

# The common case costs no interpreter: the app runs this script at every
# start and the server usually answers already. Only a config.json of the
# plain form {"port": N} is read here, by the shell itself (anything else is
# left to the JSON reader below), curl answers whether anything speaks
# HTTP on the port, and ss whose it is (port_is_ours below).
blanks=$(printf ' \t\r')
skip_blanks() {
    while :; do
        case $rest in
            ["$blanks"]*) rest=${rest#?} ;;
            *) return 0 ;;
        esac
    done
}
# Takes $1 off the front of $rest after any blanks; fails if it is not there.
take() {
    skip_blanks
    case $rest in
        "$1"*) rest=${rest#"$1"} ;;
        *) return 1 ;;
    esac
}
plain_port() {
    [ -f "$dir/config.json" ] || { echo 7777; return 0; }
    rest=
    while IFS= read -r line || [ -n "$line" ]; do
        rest="$rest$line "
    done <"$dir/config.json" 2>/dev/null || return 1
    take '{' && take '"port"' && take ':' || return 1
    skip_blanks
    p=${rest%%[!0-9]*}
    rest=${rest#"$p"}
    take '}' || return 1
    skip_blanks
    [ -z "$rest" ] || return 1
    case $p in
        [1-9] | [1-9][0-9] | [1-9][0-9][0-9] | [1-9][0-9][0-9][0-9] | [1-9][0-9][0-9][0-9][0-9]) ;;
        *) return 1 ;;
    esac
    [ "$p" -le 65535 ] || return 1
    echo "$p"
}
# Whether every listening socket on port $1 is this user's, as the kernel
# tells their owners: on a machine with several users, another user's
# program may hold the port, and it is no server of ours. ss asks the kernel
# about that port's listeners alone (sock_diag); it leaves the owner out for
# root ("uid:N" otherwise). Stricter than the full path below, which looks
# only at the sockets that a connection to 127.0.0.1 may reach: anything else
# on the port takes that path. Reading the kernel's tables here instead
# costs 12 ms (they list every socket).
port_is_ours() {
    command -v ss >/dev/null 2>&1 || return 1
    me=
    while read -r key value rest; do
        [ "$key" = Uid: ] && { me=$value; break; }
    done </proc/self/status
    [ -n "$me" ] || return 1
    listeners=$(ss -Htlne "sport = :$1") && [ -n "$listeners" ] || return 1
    printf '%s\n' "$listeners" | {
        while read -r line; do
            case $line in
                *" uid:"*) uid=${line#* uid:}; uid=${uid%% *} ;;
                *) uid=0 ;;
            esac
            [ "$uid" = "$me" ] || exit 1
        done
    }
}
if [ "$restart" = 0 ] && [ "$stop" = 0 ] && command -v curl >/dev/null 2>&1 &&
    fast_port=$(plain_port) &&
    curl --silent --output /dev/null --head --max-time 0.5 --noproxy '*' \
        "http://127.0.0.1:$fast_port/" &&
    port_is_ours "$fast_port"; then
    exit 0
fi

# The system interpreter first: a user's virtualenv or version manager on
# PATH may be broken or half-configured, the Debian one is not.
if [ -x /usr/bin/python3 ]; then
    py=/usr/bin/python3
elif command -v python3 >/dev/null 2>&1; then
    py=python3
else
    echo "launch.sh: python3 not found" >&2
    exit 1
fi

# Everything else that needs timing, JSON or /proc is done in Python rather than
# in sh: fractional sleeps and HTTP probes are not portable shell. Kept free
# of single quotes so it can live in this single-quoted string.
helper='
import http.client, json, os, signal, sys, time

def answers(port):
    # HEAD rather than GET, so that probes are told apart from page loads
    # in the request log.
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=0.5)
        conn.request("HEAD", "/")
        conn.getresponse()
        conn.close()
        return True
    except (OSError, http.client.HTTPException):
        return False

LOOPBACK = ("0100007F", "7F000001", "00000000", "0" * 32, "0000000000000000FFFF00000100007F",
            "0000000000000000FFFF000000000000", "00000000000000000000FFFF7F000001",
            "00000000000000000000FFFF00000000")

def foreign(port):
    # The other users that own a listener that a connection to
    # 127.0.0.1:port may reach, as the tables of the kernel list them: bound to
    # 127.0.0.1, 0.0.0.0, [::] (the table does not say which are IPv6-only)
    # or the IPv4-mapped 127.0.0.1 and 0.0.0.0, each 32-bit word of the
    # address in the byte order of the machine.
    others = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) < 8 or fields[3] != "0A":
                        continue
                    address, _, hexport = fields[1].partition(":")
                    if address in LOOPBACK and hexport == "%04X" % port and fields[7] != str(os.getuid()):
                        others.add(fields[7])
        except OSError:
            pass
    return sorted(others)

def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:  # a zombie nobody has reaped yet is as good as gone
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return True

def ours(pid):
    # The pid file may be stale and the number reused by an unrelated
    # process: only signal something that runs server.py.
    if not alive(pid):
        return False
    if not os.path.isdir("/proc/self"):
        return True
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"server.py" in f.read()
    except OSError:
        return False

def wait_for(cond, seconds):
    end = time.monotonic() + seconds
    while not cond():
        if time.monotonic() >= end:
            return False
        time.sleep(0.1)
    return True

def signal_pid(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass

cmd, args = sys.argv[1], sys.argv[2:]
if cmd == "port":  # CONFIG_JSON -> the port to use
    try:
        with open(args[0], encoding="utf-8") as f:
            port = json.load(f).get("port")
    except (OSError, ValueError, AttributeError):
        port = None
    valid = isinstance(port, int) and not isinstance(port, bool) and 0 < port < 65536
    print(port if valid else 7777)
elif cmd == "answers":  # PORT: 0 ours answers, 1 nothing answers, 3 another user holds it (printed)
    port = int(args[0])
    others = foreign(port)
    if others:
        print(" ".join(others))
        sys.exit(3)
    sys.exit(0 if answers(port) else 1)
elif cmd == "wait-up":  # PORT PID: fails early if the server dies; 3 as above
    port, pid = int(args[0]), int(args[1])
    end = time.monotonic() + 10
    while True:
        others = foreign(port)
        if others:
            print(" ".join(others))
            sys.exit(3)
        if answers(port):
            break
        if not alive(pid) or time.monotonic() >= end:
            sys.exit(1)
        time.sleep(0.1)
elif cmd == "stop":  # PIDFILE PORT
    try:
        with open(args[0]) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        sys.exit(0)
    port = int(args[1])
    if pid <= 1 or not ours(pid):
        sys.exit(0)
    signal_pid(pid, signal.SIGTERM)
    if not wait_for(lambda: not alive(pid) and not answers(port), 5) and alive(pid):
        signal_pid(pid, signal.SIGKILL)
        wait_for(lambda: not alive(pid), 2)
elif cmd == "detach":  # ARGV...: exec ARGV in a session of its own
    try:
        os.setsid()
    except OSError:
        pass  # already leads a process group (shell job control): detached enough
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    # An inherited pipe would keep whoever reads it waiting for EOF.
    os.closerange(3, 65536)
    os.execvp(args[0], args)
'

# Runs that may start, restart or stop the server take turns. Overlapping,
# a start could stop the server that a restart had just started (its pid is
# in the pid file), and each would then wait for a server the other had
# stopped: an update's restart and the app's next start do overlap. The lock
# lasts until this script exits; the server does not inherit it (detach
# closes every other descriptor). Where flock is missing, runs overlap as
# before.
if command -v flock >/dev/null 2>&1; then
    exec 9>>"$dir/ferrow.lock" || exit 1
    if ! flock -w 30 9; then
        echo "launch.sh: another run of launch.sh still holds $dir/ferrow.lock" >&2
        exit 1
    fi
fi

port=$("$py" -c "$helper" port "$dir/config.json") || exit 1

stop_server() {
    "$py" -c "$helper" stop "$pidfile" "$port"
    rm -f -- "$pidfile"
}

refuse_foreign_port() {
    echo "launch.sh: port $port of 127.0.0.1 belongs to another user's program (user id $1);" \
        "ferrow is not started there" >&2
    exit 1
}

start_server() {
    # A server of ours that holds the pid file but does not answer would
    # keep the port busy; clear it first.
    stop_server
    "$py" -c "$helper" detach "$py" "$server" \
        --config-dir "$dir" --port "$port" --www "$www" \
        </dev/null >>"$log" 2>&1 &
    pid=$!
    echo "$pid" >"$pidfile"
    status=0
    others=$("$py" -c "$helper" wait-up "$port" "$pid") || status=$?
    [ "$status" = 0 ] && exit 0
    stop_server
    [ "$status" = 3 ] && refuse_foreign_port "$others"
    echo "launch.sh: server did not answer on http://127.0.0.1:$port/ (see $log)" >&2
    exit 1
}

if [ "$stop" = 1 ]; then
    stop_server
    exit 0
fi
if [ "$restart" = 1 ]; then
    stop_server
else
    status=0
    others=$("$py" -c "$helper" answers "$port") || status=$?
    [ "$status" = 0 ] && exit 0
    [ "$status" = 3 ] && refuse_foreign_port "$others"
fi
start_server
