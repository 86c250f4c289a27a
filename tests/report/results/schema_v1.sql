-- The results database as the first version of the schema made it: the fixture of the
-- migration tests. {key} stands for each database's generated key.
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL PRIMARY KEY,
    applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS stations (
    id {key},
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS runs (
    id {key},
    station_id BIGINT NOT NULL REFERENCES stations (id),
    program_version TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    options TEXT NOT NULL,
    bench TEXT NOT NULL,
    verdict TEXT,
    exit_code INTEGER,
    interrupted INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS runs_by_start ON runs (started_at);
CREATE INDEX IF NOT EXISTS runs_by_station ON runs (station_id, started_at);
CREATE TABLE IF NOT EXISTS adapters (
    id {key},
    run_id BIGINT NOT NULL REFERENCES runs (id),
    mac TEXT NOT NULL,
    base INTEGER NOT NULL,
    width TEXT NOT NULL,
    serial TEXT NOT NULL,
    UNIQUE (run_id, mac)
);
CREATE INDEX IF NOT EXISTS adapters_by_mac ON adapters (mac);
CREATE TABLE IF NOT EXISTS steps (
    id {key},
    run_id BIGINT NOT NULL REFERENCES runs (id),
    adapter_id BIGINT NOT NULL REFERENCES adapters (id),
    iteration INTEGER NOT NULL,
    test TEXT NOT NULL,
    mode INTEGER NOT NULL,
    size_start INTEGER NOT NULL,
    size_end INTEGER NOT NULL,
    size_step INTEGER NOT NULL,
    verdict TEXT NOT NULL,
    message TEXT NOT NULL,
    max_errors BIGINT NOT NULL,
    min_ratio DOUBLE PRECISION NOT NULL,
    in_flight INTEGER NOT NULL,
    soft_crc INTEGER NOT NULL,
    tx_bytes BIGINT NOT NULL,
    rx_bytes BIGINT NOT NULL,
    elapsed_ms BIGINT NOT NULL,
    bytes_per_s DOUBLE PRECISION NOT NULL,
    ratio DOUBLE PRECISION NOT NULL,
    exit_bits INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS steps_by_run ON steps (run_id);
CREATE INDEX IF NOT EXISTS steps_by_adapter ON steps (adapter_id, verdict);
CREATE INDEX IF NOT EXISTS steps_by_test ON steps (test, mode, verdict);
CREATE TABLE IF NOT EXISTS step_counters (
    step_id BIGINT NOT NULL REFERENCES steps (id),
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    value BIGINT NOT NULL,
    PRIMARY KEY (step_id, position)
);
