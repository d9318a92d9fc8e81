# pcscd reads reader.conf.d only when it starts, and its hot-plug signal does not read it again:
# a running pcscd is restarted to take the change in, one that does not run sees it when it
# next starts. Whether it runs is told by its pid file, so a pcscd of another mount namespace
# (another root) is never taken for ours.
pcscd_runs() {
  pid=$(tr -cd '0-9' 2>/dev/null < @SLOTRW_PCSCD_RUN_DIR@/pcscd.pid || true)
  [ -n "$pid" ] && [ "$(cat /proc/"$pid"/comm 2>/dev/null || true)" = pcscd ]
}

reload_pcscd() {
  pcscd_runs || return 0
  if [ -d /run/systemd/system ]; then
    deb-systemd-invoke restart pcscd.service || true
  elif [ -x /etc/init.d/pcscd ]; then
    invoke-rc.d pcscd restart || true
  fi
}
