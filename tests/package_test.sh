#!/usr/bin/env bash
# The Debian package as an owner meets it: built with dpkg-buildpackage and
# checked with lintian, installed with apt-get, enabled in the stock
# configuration of Apache, lighttpd and nginx with fcgiwrap (one at a time, each
# moved to a free loopback port and started by its init script), a form
# submitted to each and found stored, then removed and purged.
#
# It changes this machine's web server configuration while it runs and puts
# every file back when it ends, however it ends. Exit status 77: it cannot run
# here (not root, a tool missing, formspool or a web server already in use);
# in CI that is a failure instead.
# Usage: tests/package_test.sh SOURCE-DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: package_test.sh SOURCE-DIR}" && pwd)

readonly libexec=/usr/libexec/formspool
readonly spool=/var/spool/formspool
readonly store_dir=/var/lib/formspool
readonly store=$store_dir/formspool.db
readonly conffile=/etc/formspool/formspool.conf
readonly apache_conf=/etc/apache2/conf-available/formspool.conf
readonly lighttpd_conf=/etc/lighttpd/conf-available/50-formspool.conf
readonly lighttpd_link=/etc/lighttpd/conf-enabled/50-formspool.conf
readonly nginx_example=/usr/share/doc/formspool/examples/nginx.conf
readonly nginx_snippet=/etc/nginx/snippets/formspool.conf
readonly timer_link=/etc/systemd/system/timers.target.wants/formspool.timer
# How long a submission may take to reach the store, and a server to answer.
readonly deadline_seconds=60

say() { echo "package test: $*"; }
fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
skip() {
  if [ -n "${CI:-}" ]; then
    fail "$1 (CI must run this test)"
  fi
  echo "package test: skipped: $1" >&2
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "it needs root: it installs the package and runs the system's web servers"
for tool in dpkg-buildpackage lintian apt-get curl sqlite3 runuser a2enmod a2enconf \
            lighty-enable-mod nginx fcgiwrap spawn-fcgi; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (./test installs it when run as root)"
done
for script in apache2 lighttpd nginx fcgiwrap; do
  [ -x "/etc/init.d/$script" ] || skip "/etc/init.d/$script is missing"
done

# One run at a time on a machine, from any checkout.
exec 9>/var/lock/formspool-package-test
flock -w 900 9 || fail "another package test holds /var/lock/formspool-package-test"

if dpkg-query -W -f='${Status}' formspool 2>/dev/null | grep -qv 'not-installed'; then
  skip "the formspool package is installed here; this test would replace it"
fi
for path in "$spool" "$store_dir" /etc/formspool; do
  [ ! -e "$path" ] || skip "$path exists; this test would replace it"
done
for pidfile in /run/apache2/apache2.pid /run/lighttpd.pid /run/nginx.pid /run/fcgiwrap.pid; do
  if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    skip "a system web server runs here ($pidfile); this test would restart it"
  fi
done

work=$(mktemp -d)
backups=$work/backups
mkdir -p "$backups"
started=()
# State files that a2enmod and a2enconf keep; those the test adds go again.
apache_marks() { find /var/lib/apache2 -type f \( -name cgid -o -name formspool \) 2>/dev/null | sort; }
apache_marks >"$work/apache-marks"
cgid_was_enabled=no
a2query -q -m cgid && cgid_was_enabled=yes

# Copies a file aside before the test edits it; restore puts it back.
keep() {
  mkdir -p "$backups$(dirname "$1")"
  cp -p "$1" "$backups$1"
}

restore() {
  local status=$?
  set +e
  for script in "${started[@]}"; do
    "/etc/init.d/$script" stop >/dev/null 2>&1
  done
  (cd "$backups" && find . -type f) | while read -r file; do
    cp -p "$backups/$file" "/$file"
  done
  rm -f "$nginx_snippet"
  if [ "$cgid_was_enabled" = no ] && a2query -q -m cgid; then
    a2dismod -q cgid >/dev/null
  fi
  [ -L /etc/apache2/conf-enabled/formspool.conf ] && a2disconf -q formspool >/dev/null
  [ -L "$lighttpd_link" ] && rm -f "$lighttpd_link"
  if dpkg-query -W -f='${Status}' formspool 2>/dev/null | grep -qv 'not-installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=600 formspool >/dev/null
  fi
  apache_marks | comm -13 "$work/apache-marks" - | xargs -r rm -f
  rm -rf "$spool" "$store_dir" "$work"
  exit "$status"
}
trap restore EXIT

# A port below the kernel's range for outgoing connections, where the other
# suites' servers and clients take theirs.
free_port() {
  local port low=32768 first=10000
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range || true
  [ "$low" -gt $((first + 1000)) ] || low=60000
  for _ in $(seq 100); do
    port=$((first + RANDOM % (low - first)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  fail "no free port on 127.0.0.1"
}

# Polls `command` until it prints `expected`, for up to the deadline.
wait_for() {
  local expected=$1 got=""
  shift
  for _ in $(seq $((deadline_seconds * 4))); do
    got=$("$@" 2>/dev/null || true)
    [ "$got" = "$expected" ] && return 0
    sleep 0.25
  done
  echo "$got"
  return 1
}

as_server_user() { runuser -u www-data -- "$@"; }

# Runs an init script's action, its output kept for a failure's report.
init() {
  "/etc/init.d/$1" "$2" >>"$work/$1.log" 2>&1 || {
    cat "$work/$1.log" >&2
    fail "/etc/init.d/$1 $2 failed"
  }
}

# The store as the server's user reads it (a root reader could leave files
# that www-data cannot open); nothing before the delivery stage made it.
query() {
  [ -f "$store" ] || return 0
  as_server_user sqlite3 "$store" "$1"
}

apt() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"; }

# Posts a form through the server on `port` and checks that it is answered,
# stored with its fields, archived, and that `check` then finds nothing wrong.
submit_and_find() {
  local server=$1 port=$2 marker="package-test-$1-$RANDOM$RANDOM" page status
  page=$(curl -sS --max-time "$deadline_seconds" -e "http://127.0.0.1:$port/contact.html" \
              --data-urlencode "server=$server" --data-urlencode "marker=$marker" \
              "http://127.0.0.1:$port/cgi-bin/formspool") ||
    fail "$server: the request failed"
  case "$page" in
    *"<TITLE>Submitted OK</TITLE>"*) ;;
    *) fail "$server: not the accepted page: $page" ;;
  esac
  if ! status=$(wait_for "127.0.0.1 ok" query \
       "SELECT remote_addr || ' ' || status FROM submissions
        WHERE instr(fields, CAST('$marker' AS BLOB)) > 0"); then
    ls -lR "$spool" >&2
    fail "$server: the submission is not in the store (found: '$status')"
  fi
  grep -qs "marker=$marker" "$spool"/done/* || fail "$server: the record is not archived in done/"
  local report
  report=$(as_server_user "$libexec/formspool-post" check) ||
    fail "$server: formspool-post check: $report"
  say "$server: accepted, stored and archived; check: ok"
}

# --- Build, check and install the package -----------------------------------

say "building the package"
mkdir -p "$work/src"
tar -C "$source_dir" --exclude=./build --exclude=./var --exclude=./.git \
    --exclude=node_modules -cf - . | tar -C "$work/src" -xf -
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
      >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  fail "dpkg-buildpackage failed"
fi
lintian --fail-on error,warning "$work"/formspool_*.changes >"$work/lintian.log" 2>&1 ||
  { grep -v 'root privileges' "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }

say "installing it"
(cd "$work" && apt install ./formspool_*.deb) >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install failed"; }
for program in formspool formspool-post; do
  [ -x "$libexec/$program" ] || fail "$libexec/$program is not installed"
done
for dir in "$spool" "$store_dir"; do
  [ "$(stat -c '%U:%G %a' "$dir")" = "www-data:www-data 750" ] ||
    fail "$dir is $(stat -c '%U:%G %a' "$dir"), not www-data:www-data 750"
done
dpkg-query -W -f='${Conffiles}\n' formspool | grep -q " $conffile " ||
  fail "$conffile is not a conffile"
grep -qx "database = $store" "$conffile" || fail "$conffile does not set the store"
for file in "$apache_conf" "$lighttpd_conf" "$nginx_example" /etc/cron.d/formspool \
            /lib/systemd/system/formspool.service /lib/systemd/system/formspool.timer \
            /usr/share/man/man8/formspool.8.gz /usr/share/man/man8/formspool-post.8.gz \
            /usr/share/man/man8/formspool-fcgi.8.gz \
            /usr/share/man/man5/formspool.conf.5.gz; do
  [ -f "$file" ] || fail "$file is not installed"
done
[ ! -e /etc/apache2/conf-enabled/formspool.conf ] && [ ! -e "$lighttpd_link" ] ||
  fail "installing the package enabled it in a web server"
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify /lib/systemd/system/formspool.timer 2>&1) ||
    fail "systemd-analyze verify formspool.timer: $out"
fi
/usr/sbin/formspool-post --version | grep -q '^formspool-post ' ||
  fail "formspool-post is not in /usr/sbin"

# --- Apache httpd ----------------------------------------------------------

port=$(free_port)
keep /etc/apache2/ports.conf
sed -i "s/^Listen 80\$/Listen 127.0.0.1:$port/" /etc/apache2/ports.conf
grep -qx "Listen 127.0.0.1:$port" /etc/apache2/ports.conf || fail "ports.conf has no 'Listen 80' to move"
started+=(apache2)
init apache2 start
# The owner enables the snippet but forgets the CGI module: the program must
# not be sent as a file.
a2enconf -q formspool >/dev/null
init apache2 reload
code=$(curl -sS -o "$work/answer" -w '%{http_code}' --max-time "$deadline_seconds" \
            -d 'a=1' "http://127.0.0.1:$port/cgi-bin/formspool")
[ "$code" = 503 ] && ! grep -q ELF "$work/answer" ||
  fail "Apache without a CGI module answered $code (not 503)"
a2enmod -q cgid >/dev/null
init apache2 restart
submit_and_find apache "$port"
init apache2 stop

# --- lighttpd --------------------------------------------------------------

port=$(free_port)
keep /etc/lighttpd/lighttpd.conf
# Only on the loopback address: the stock file also listens on [::].
sed -i -e "s/^server.port *= *80\$/server.port = $port\nserver.bind = \"127.0.0.1\"/" \
       -e 's|^include_shell "/usr/share/lighttpd/use-ipv6.pl.*|# &|' /etc/lighttpd/lighttpd.conf
grep -qx "server.port = $port" /etc/lighttpd/lighttpd.conf || fail "lighttpd.conf has no port 80 to move"
lighty-enable-mod formspool >/dev/null
started+=(lighttpd)
init lighttpd start
submit_and_find lighttpd "$port"
init lighttpd stop

# --- nginx with fcgiwrap ---------------------------------------------------

port=$(free_port)
keep /etc/nginx/sites-available/default
sed -i -e "s/^\tlisten 80 default_server;\$/\tlisten 127.0.0.1:$port default_server;\n\tinclude snippets\/formspool.conf;/" \
       -e '/^\tlisten \[::\]:80 default_server;$/d' /etc/nginx/sites-available/default
grep -q "listen 127.0.0.1:$port" /etc/nginx/sites-available/default ||
  fail "nginx's default site has no port 80 to move"
cp "$nginx_example" "$nginx_snippet"
started+=(fcgiwrap nginx)
init fcgiwrap start
init nginx start
submit_and_find nginx "$port"
init nginx stop
init fcgiwrap stop
started=()

# --- Cron, on a host without systemd ----------------------------------------

# Each line as cron runs it for www-data: now quiet (nothing waits, nothing is
# wrong), and quiet too once the package is removed.
awk -F'\t' 'NF == 3 && $2 == "www-data" { print $3 }' /etc/cron.d/formspool >"$work/cron"
[ "$(wc -l <"$work/cron")" -ge 2 ] || fail "no sweep and check lines for www-data in /etc/cron.d/formspool"
run_cron_lines() {
  local line out
  while read -r line; do
    out=$(as_server_user sh -c "$line" 2>&1 || true)
    [ -z "$out" ] || fail "$1: a cron line says: $out"
  done <"$work/cron"
}
run_cron_lines "installed"

# --- Remove, then purge ----------------------------------------------------

count_stored() { query "SELECT count(*) FROM submissions"; }
archived() { find "$spool/done" -type f | wc -l; }

apt remove formspool >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "apt-get remove failed"; }
[ ! -e "$libexec/formspool" ] || fail "remove left the programs"
[ -f "$conffile" ] || fail "remove took the configuration"
[ "$(count_stored)" = 3 ] && [ "$(archived)" = 3 ] ||
  fail "remove lost submissions: $(count_stored) stored, $(archived) archived, not 3"
[ ! -e /etc/apache2/conf-enabled/formspool.conf ] ||
  fail "remove left Apache's snippet enabled without its program"
run_cron_lines "removed"
say "removed: the configuration and the 3 submissions stay"

apt purge formspool >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
for path in /etc/formspool "$apache_conf" "$lighttpd_conf" "$lighttpd_link" /etc/cron.d/formspool \
            "$timer_link"; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "purge left $path"
done
[ "$(count_stored)" = 3 ] && [ "$(archived)" = 3 ] ||
  fail "purge lost submissions: $(count_stored) stored, $(archived) archived, not 3"
grep -q "formspool: $spool is kept" "$work/purge.log" ||
  fail "purge does not say that it keeps $spool"
say "purged: the configuration is gone, the submissions stay in $spool and $store_dir"
