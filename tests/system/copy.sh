# A disposable copy of this machine with a real systemd as its PID 1, for tests that must run
# the package under its own unit. Sourced by the scenarios; needs root.
#
#   copy_start          boots the copy; sets COPY_PID (its PID 1, as the host sees it) and
#                       COPY_ROOT (its file system, reachable from the host)
#   copy_run CMD...     runs a command inside the copy (its mounts and processes)
#   copy_stop           ends the copy and removes what it left on the host (an EXIT trap
#                       calls it too)
#
# The copy is an overlay over / whose writes go to a tmpfs in a private mount namespace, with
# its own PID and cgroup namespaces: dpkg, /etc, /var and everything systemd does in it vanish
# with it.

COPY_PID=""
COPY_ROOT=""
copy_cgroup=""
copy_work=""
copy_launcher=""

# Why the copy cannot run here, or nothing when it can.
copy_unavailable() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root"; return; }
  [ -x /lib/systemd/systemd ] || { echo "systemd is not installed"; return; }
  local tool
  for tool in unshare nsenter setpriv curl jq; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; return; }
  done
  grep -qw overlay /proc/filesystems || { echo "the kernel has no overlay file system"; return; }
  [ -n "$(copy_host_cgroup2)" ] || { echo "no cgroup2 hierarchy is mounted"; return; }
}

copy_host_cgroup2() {
  findmnt -n -t cgroup2 -o TARGET | head -n 1
}

copy_start() {
  local here unit_text cgroup2
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  cgroup2=$(copy_host_cgroup2)
  # A group of the test's own below the one this shell is in: the copy's systemd sees it as its
  # root and creates its slices inside it, never beside the host's.
  copy_cgroup="$cgroup2$(sed -n 's/^0:://p' /proc/self/cgroup)"
  copy_cgroup="${copy_cgroup%/}/zel-system-$$"
  mkdir "$copy_cgroup"
  copy_work=$(mktemp -d /tmp/zel-system.XXXXXX)
  unit_text='[Unit]
Description=zel-module system test
DefaultDependencies=no
Wants=systemd-journald.socket systemd-journald.service'
  trap copy_stop EXIT
  (
    echo "$BASHPID" >"$copy_cgroup/cgroup.procs"
    exec unshare --pid --mount --cgroup --fork --propagation private \
      "$here/boot" "$copy_work" "$unit_text"
  ) </dev/null >"$copy_work.console" 2>&1 &
  copy_launcher=$!
  local _
  for _ in $(seq 1 200); do
    kill -0 "$copy_launcher" 2>/dev/null || break
    COPY_PID=$(cut -d' ' -f1 "/proc/$copy_launcher/task/$copy_launcher/children" 2>/dev/null || true)
    if [ -n "$COPY_PID" ] &&
      [ "$(copy_run systemctl is-system-running 2>/dev/null)" = running ]; then
      COPY_ROOT=/proc/$COPY_PID/root
      return 0
    fi
    sleep 0.1
  done
  echo "copy: systemd did not come up; its console said:" >&2
  cat "$copy_work.console" >&2
  return 1
}

copy_run() {
  nsenter -t "$COPY_PID" -m -p -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

copy_stop() {
  trap - EXIT
  # Killing its PID 1 ends every process of the copy, and with them its mounts.
  [ -n "$COPY_PID" ] && kill -KILL "$COPY_PID" 2>/dev/null
  [ -n "$copy_launcher" ] && wait "$copy_launcher" 2>/dev/null
  if [ -n "$copy_cgroup" ] && [ -d "$copy_cgroup" ]; then
    local _
    for _ in $(seq 1 50); do
      find "$copy_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
      [ -d "$copy_cgroup" ] || break
      sleep 0.1
    done
  fi
  [ -n "$copy_work" ] && rmdir "$copy_work" 2>/dev/null && rm -f "$copy_work.console"
  COPY_PID=""
  COPY_ROOT=""
  copy_cgroup=""
  copy_launcher=""
  copy_work=""
}
