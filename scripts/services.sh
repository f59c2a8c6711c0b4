# Services that the tests need, started by scripts/test and stopped when it
# ends. Each later subsystem adds its own (X display, D-Bus, Avahi, sound).

SERVICE_PIDS=()

stop_services() {
    local pid
    for pid in "${SERVICE_PIDS[@]:-}"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
}

start_services() {
    trap stop_services EXIT
}
