#!/usr/bin/env bash
# A private MariaDB server for the tests.
#   mariadb-server.sh start DIR   data in DIR/data, socket path in DIR/socket, TCP on 127.0.0.1 at a
#                                 free port written to DIR/port; database audit and user qor
#                                 (password in DIR/passwd) for 127.0.0.1 and localhost. Waits until
#                                 the server answers. A watchdog stops it after 60 minutes.
#   mariadb-server.sh stop DIR    stops the server (by its pid) and the watchdog, and waits.
#   mariadb-server.sh restart DIR stops the server and starts it again on the same data and port.
set -euo pipefail

usage() { echo "usage: $0 start|stop|restart DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
dir=$(realpath -m "$2")
pidfile=$dir/mysqld.pid
sock=$dir/mysqld.sock
# A Unix socket path holds at most 107 bytes; a deep build tree gets a short link instead.
if [ ${#sock} -gt 100 ]; then
  sock=/tmp/qor-mariadb-$(printf '%s' "$dir" | md5sum | cut -c1-12).sock
fi
passwd=qor-test-pw

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# A TCP port on 127.0.0.1 that nobody listens on, below the kernel's range of ephemeral ports:
# while the server is down (restart), a client connecting to a port in that range can be given
# the very same port as its own source and connect to itself, and the port is then taken.
free_port() {
  local p low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] 2>/dev/null || low=32768
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

stop_server() {
  if alive "$pidfile"; then
    local pid
    pid=$(cat "$pidfile")
    kill -TERM "$pid"
    for _ in $(seq 1 600); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "mariadb $pid did not stop in 60 s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
  if alive "$dir/watchdog.pid"; then
    kill -TERM "$(cat "$dir/watchdog.pid")" 2>/dev/null || true
  fi
  rm -f "$dir/watchdog.pid"
}

# Runs mariadbd on the data in DIR/data at TCP port $1 and waits until it answers.
launch() {
  local port=$1
  echo "$sock" >"$dir/socket"
  # setsid and redirected output: the server must not hold CTest's pipes open.
  setsid mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$sock" \
    --port="$port" --bind-address=127.0.0.1 --skip-networking=0 --pid-file="$pidfile" \
    --log-error="$dir/mysqld.err" --innodb-buffer-pool-size=64M --skip-log-bin \
    </dev/null >/dev/null 2>&1 &

  for _ in $(seq 1 600); do
    if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 && [ -f "$pidfile" ]; then
      break
    fi
    sleep 0.1
  done
  if ! mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
    echo "mariadb did not come up; see $dir/mysqld.err" >&2
    tail -20 "$dir/mysqld.err" >&2 || true
    exit 1
  fi

  # Stops the server by its pid if nobody did within an hour.
  local pid
  pid=$(cat "$pidfile")
  setsid bash -c "sleep 3600; kill -TERM $pid 2>/dev/null" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/watchdog.pid"
}

start_server() {
  stop_server  # a server left over from an interrupted run
  rm -rf "$dir/data" "$dir/port"
  mkdir -p "$dir"
  mariadb-install-db --no-defaults --user=root --datadir="$dir/data" --skip-test-db \
    --auth-root-authentication-method=socket >"$dir/install.log" 2>&1 ||
    { cat "$dir/install.log" >&2; exit 1; }

  local port
  port=$(free_port)
  launch "$port"

  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS audit;
CREATE USER IF NOT EXISTS 'qor'@'127.0.0.1' IDENTIFIED BY '$passwd';
CREATE USER IF NOT EXISTS 'qor'@'localhost' IDENTIFIED BY '$passwd';
GRANT ALL ON audit.* TO 'qor'@'127.0.0.1';
GRANT ALL ON audit.* TO 'qor'@'localhost';
FLUSH PRIVILEGES;
SQL
  echo "$passwd" >"$dir/passwd"
  echo "$port" >"$dir/port"
  echo "mariadb up on 127.0.0.1:$port (pid $(cat "$pidfile"))"
}

case $cmd in
  start) start_server ;;
  stop) stop_server ;;
  restart)
    [ -f "$dir/port" ] || { echo "no server was started in $dir" >&2; exit 1; }
    stop_server
    launch "$(cat "$dir/port")"
    ;;
  *) usage ;;
esac
