#!/usr/bin/env bash
# End to end, unattended-install: `quorvin install` with its answers as options and the key on
# standard input, systemd through a stand-in systemctl: a wrong key exits 1 and leaves config.json
# as it was; the platform's key enrols and installs the service; then doctor passes every check and
# status --json shows the enrolment.
#
# usage: tests/e2e/unattended-install.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

# A stand-in systemctl first on the agent's PATH: it records its arguments and succeeds, or
# fails for a command named in $QV_WORK/systemctl-fails.
fake_systemctl() {
  cat >"$QV_FAKEBIN/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$QV_WORK/systemctl.calls"
grep -qx "\$1" "$QV_WORK/systemctl-fails" 2>/dev/null && exit 3
exit 0
EOF
  chmod 0755 "$QV_FAKEBIN/systemctl"
  : >"$QV_WORK/systemctl.calls"
}

# `quorvin install ARGS...` in the agent's sandbox, booted with systemd, the key on standard
# input; output in install.out and install.err. KEY ARGS...
install_unattended() {
  local key=$1
  shift
  printf '%s\n' "$key" | qv_ns "$QV_SANDBOX" --systemd "$QV_SANDBOX_STATE" -- \
    env PATH="$QV_FAKEBIN:$PATH" "$QV_EXE_INSIDE" install \
    --api-url "https://localhost:$QV_API_PORT" --install-key-file - \
    --company-name "Example Widgets Ltd" --contact-name "Dana Example" \
    --contact-email it@example.test --non-interactive "$@" \
    >"$QV_WORK/install.out" 2>"$QV_WORK/install.err"
}

unattended_install() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  qv_agent_prepare "$KEY" 60 60
  fake_systemctl
  local unit=$QV_UPPER/systemd/system/orlimo-quorvin.service status

  step "a wrong key: status 1, config.json as it was, no service"
  cp "$QV_DATA/config.json" "$QV_WORK/config.before"
  status=0
  install_unattended "wrong-$KEY" || status=$?
  [ "$status" = 1 ] ||
    fail "status $status for a wrong key: $(cat "$QV_WORK/install.out" "$QV_WORK/install.err")"
  qv_check cmp -s "$QV_DATA/config.json" "$QV_WORK/config.before" -- "config.json changed"
  qv_check [ ! -e "$QV_DATA/device_id" ] -- "a device id written for a refused enrolment"
  qv_check [ ! -e "$QV_DATA/mqtt/client.key" ] -- "a key written for a refused enrolment"
  qv_check [ ! -e "$unit" ] -- "a unit written for a refused enrolment"
  qv_check [ ! -s "$QV_WORK/systemctl.calls" ] -- "systemctl called for a refused enrolment"
  qv_check grep -q "Registration failed (HTTP 403)" "$QV_WORK/install.err" -- "the refusal named"

  step "a fresh machine, the platform's key: enrolled, service installed, status 0"
  rm "$QV_DATA/config.json"
  install_unattended "$KEY" ||
    fail "status $? for the right key: $(cat "$QV_WORK/install.out" "$QV_WORK/install.err")"
  cat "$QV_WORK/install.out"
  qv_check [ "$(stat -c %a "$QV_DATA/mqtt/client.key")" = 600 ] -- "the enrolment's key, mode 0600"
  qv_check [ "$(stat -c %a "$QV_DATA/config.json")" = 600 ] -- "config.json, mode 0600"
  qv_check jq -e --arg key "$KEY" --arg api "https://localhost:$QV_API_PORT" \
    '.install_key == $key and .api_url == $api and .company_name == "Example Widgets Ltd"
     and .contact_email == "it@example.test" and .mqtt_endpoint == "localhost"
     and .device_id != ""' "$QV_DATA/config.json" -- "config.json holds the answers and enrolment"
  qv_check grep -qx "ExecStart=\"$QV_EXE_INSIDE\" run" "$unit" -- "the unit runs the installed executable"
  qv_check [ "$(cat "$QV_WORK/systemctl.calls")" = "$(printf 'daemon-reload\nenable orlimo-quorvin\nrestart orlimo-quorvin')" ] \
    -- "systemctl enabled and started the service"
  ! grep -qF -- "$KEY" "$QV_WORK/install.out" "$QV_WORK/install.err" || fail "the install key was printed"

  step "doctor: every check holds against the platform and its broker"
  local report
  report=$(qv_ns "$QV_SANDBOX" --systemd "$QV_SANDBOX_STATE" -- \
    env PATH="$QV_FAKEBIN:$PATH" "$QV_EXE_INSIDE" doctor) || fail "doctor failed: $report"
  echo "$report"
  ! grep -q "✗" <<<"$report" || fail "a doctor check failed"
  qv_check grep -q "✓ Broker accepts the device certificate (mutual TLS)" <<<"$report" -- \
    "doctor shook hands with the broker"
  report=$(qv_agent_once status --json) || fail "status --json failed"
  qv_check jq -e '.mqtt_certs_on_disk and .mqtt_endpoint == "localhost" and .config_exists' \
    <<<"$report" -- "status --json: $report"

  step "the service step failing: status 1"
  echo enable >"$QV_WORK/systemctl-fails"
  status=0
  install_unattended "$KEY" || status=$?
  [ "$status" = 1 ] || fail "status $status when systemctl enable fails"
  rm "$QV_WORK/systemctl-fails"
}

e2e_run unattended_install
