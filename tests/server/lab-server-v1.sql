-- The lab server's schema as version 1 left it: a migration test starts from it.
-- The lab's database on PostgreSQL, shared by every bench of the lab.
--
-- The lab's administrator runs this once, as the owner of the lab's database
-- (the README, "A lab server"):
--     psql -v ON_ERROR_STOP=1 -d poverka -f labserver/lab-server.sql
-- Running it again changes nothing. It creates the tables and the role
-- poverka_bench, whose members may read and insert but never update, delete
-- or truncate: what a bench sent stays as it was sent. An annulment is a row
-- of its own, so annulling needs nothing more.
--
-- A bench whose own role may create tables (a single-bench trial) runs the
-- part between the two "poverka:schema" marks itself; keep that part to plain
-- statements, each ending with a semicolon at the end of a line.
\set ON_ERROR_STOP on
BEGIN;

-- poverka:schema-begin
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL
);
INSERT INTO schema_version (version)
    SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM schema_version);

-- One program run of one bench, as the bench began it.
CREATE TABLE IF NOT EXISTS runs (
    id TEXT PRIMARY KEY,
    bench TEXT NOT NULL,
    journal_name TEXT NOT NULL,
    began_utc_ms BIGINT NOT NULL,
    utc_offset_s INTEGER NOT NULL,
    ended_utc_ms BIGINT
);
-- A run's normal end: a row of its own, since the run's row is never updated.
CREATE TABLE IF NOT EXISTS run_ends (
    run_id TEXT PRIMARY KEY,
    ended_utc_ms BIGINT NOT NULL
);

-- seq is the order the server received them in; bench_seq the bench's own
-- order. A record sent twice is stored once: id is unique.
CREATE TABLE IF NOT EXISTS records (
    seq BIGSERIAL PRIMARY KEY,
    bench_seq BIGINT NOT NULL,
    id TEXT NOT NULL UNIQUE,
    run_id TEXT NOT NULL,
    journal_name TEXT NOT NULL,
    block_index INTEGER NOT NULL,
    bench TEXT NOT NULL,
    verifier TEXT NOT NULL DEFAULT '',
    taken_utc_ms BIGINT NOT NULL,
    utc_offset_s INTEGER NOT NULL,
    report_date TEXT NOT NULL,
    device_number TEXT NOT NULL,
    verdict INTEGER NOT NULL,
    sensor_base_text TEXT,
    sensor_base_bits BIGINT,
    cable_length_text TEXT,
    cable_length_bits BIGINT,
    measured_transit_time_text TEXT,
    measured_transit_time_bits BIGINT,
    water_temperature_text TEXT,
    water_temperature_bits BIGINT,
    indicator_flow_text TEXT,
    indicator_flow_bits BIGINT,
    measured_frequency_text TEXT,
    measured_frequency_bits BIGINT,
    measured_current_text TEXT,
    measured_current_bits BIGINT,
    volume_start_text TEXT,
    volume_start_bits BIGINT,
    volume_end_text TEXT,
    volume_end_bits BIGINT,
    measure_duration_text TEXT,
    measure_duration_bits BIGINT,
    calculated_transit_time_text TEXT,
    calculated_transit_time_bits BIGINT,
    transit_time_error_text TEXT,
    transit_time_error_bits BIGINT,
    calculated_flow_text TEXT,
    calculated_flow_bits BIGINT,
    calculated_frequency_text TEXT,
    calculated_frequency_bits BIGINT,
    calculated_current_text TEXT,
    calculated_current_bits BIGINT,
    calculated_volume_text TEXT,
    calculated_volume_bits BIGINT,
    volume_error_text TEXT,
    volume_error_bits BIGINT,
    flow_error_text TEXT,
    flow_error_bits BIGINT,
    frequency_error_text TEXT,
    frequency_error_bits BIGINT,
    current_error_text TEXT,
    current_error_bits BIGINT,
    calculated_base_text TEXT,
    calculated_base_bits BIGINT,
    current_range TEXT NOT NULL,
    frequency_divisor DOUBLE PRECISION NOT NULL,
    sound_speed_bits BIGINT NOT NULL,
    program_version TEXT NOT NULL,
    in_report INTEGER NOT NULL DEFAULT 1,
    restored INTEGER NOT NULL DEFAULT 0,
    received_utc TIMESTAMPTZ NOT NULL DEFAULT now()
);
-- The archive's search by the start of a device number, whatever the
-- database's collation, and its listing by the time taken. The prefix index
-- carries the time and seq, so the newest matches are found in the index
-- alone before any row is read.
CREATE INDEX IF NOT EXISTS records_device_number_prefix
    ON records (device_number text_pattern_ops) INCLUDE (taken_utc_ms, seq);
CREATE INDEX IF NOT EXISTS records_taken ON records (taken_utc_ms);
CREATE INDEX IF NOT EXISTS records_bench ON records (bench, bench_seq);

-- The same annulment sent twice is stored once.
CREATE TABLE IF NOT EXISTS annulments (
    seq BIGSERIAL PRIMARY KEY,
    record_id TEXT NOT NULL,
    annulled_by TEXT NOT NULL,
    annulled_utc_ms BIGINT NOT NULL,
    reason TEXT NOT NULL,
    received_utc TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (record_id, annulled_utc_ms, annulled_by)
);
-- poverka:schema-end

-- The benches' role: a login role for each bench or verifier is made a
-- member of it (the README shows how).
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'poverka_bench') THEN
        CREATE ROLE poverka_bench NOLOGIN;
    END IF;
END
$$;
REVOKE ALL ON schema_version, runs, run_ends, records, annulments FROM PUBLIC;
REVOKE ALL ON schema_version, runs, run_ends, records, annulments FROM poverka_bench;
GRANT SELECT ON schema_version TO poverka_bench;
GRANT SELECT, INSERT ON runs, run_ends, records, annulments TO poverka_bench;
REVOKE ALL ON SEQUENCE records_seq_seq, annulments_seq_seq FROM PUBLIC;
GRANT USAGE ON SEQUENCE records_seq_seq, annulments_seq_seq TO poverka_bench;
GRANT USAGE ON SCHEMA public TO poverka_bench;

COMMIT;
