-- The lab's database on PostgreSQL, shared by every bench of the lab.
--
-- The lab's administrator runs this once, as the owner of the lab's database
-- (the README, "A lab server"):
--     psql -v ON_ERROR_STOP=1 -d poverka -f labserver/lab-server.sql
-- Running it again changes nothing; running this version's script over an
-- older schema brings it to this version. It creates the tables, the role
-- poverka_bench, whose members may read and insert but never update, delete
-- or truncate, and the role poverka_lab_head, who may also annul any bench's
-- record. What a bench sent stays as it was sent: an annulment, a change of
-- a record and a run's end are rows of their own.
--
-- The server, not the bench, writes who sent a row (the login), when it
-- arrived and its place in the server's order; a bench's name belongs to the
-- first login that sent it, and only that login adds that bench's rows.
--
-- A bench whose own role may create tables (a single-bench trial) runs the
-- part between the two "poverka:schema" marks itself; keep that part to
-- statements each ending with a semicolon at the end of a line (a function's
-- body between $$ lines is one statement).
\set ON_ERROR_STOP on
BEGIN;

-- poverka:schema-begin
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL
);
INSERT INTO schema_version (version)
    SELECT 2 WHERE NOT EXISTS (SELECT 1 FROM schema_version);

-- Which server this is: a bench remembers what it sent by this identity, so a
-- rebuilt or another server receives everything again.
CREATE TABLE IF NOT EXISTS server_identity (
    id UUID NOT NULL
);
INSERT INTO server_identity (id)
    SELECT gen_random_uuid() WHERE NOT EXISTS (SELECT 1 FROM server_identity);

-- Which login a bench's name belongs to: the first one that sent it. The lab
-- head may move a name to another login.
CREATE TABLE IF NOT EXISTS bench_logins (
    bench TEXT PRIMARY KEY,
    login TEXT NOT NULL,
    claimed_utc TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- One program run of one bench, as the bench began it.
CREATE TABLE IF NOT EXISTS runs (
    id TEXT PRIMARY KEY,
    bench TEXT NOT NULL,
    journal_name TEXT NOT NULL,
    began_utc_ms BIGINT NOT NULL,
    utc_offset_s INTEGER NOT NULL,
    ended_utc_ms BIGINT
);
-- login: who sent the row, written by the server; empty on rows sent before
-- the server kept it.
ALTER TABLE runs ADD COLUMN IF NOT EXISTS login TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN IF NOT EXISTS received_utc TIMESTAMPTZ NOT NULL DEFAULT now();
-- A run's normal end: a row of its own, since the run's row is never updated.
CREATE TABLE IF NOT EXISTS run_ends (
    run_id TEXT PRIMARY KEY,
    ended_utc_ms BIGINT NOT NULL
);
ALTER TABLE run_ends ADD COLUMN IF NOT EXISTS login TEXT NOT NULL DEFAULT '';
ALTER TABLE run_ends ADD COLUMN IF NOT EXISTS received_utc TIMESTAMPTZ NOT NULL DEFAULT now();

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
ALTER TABLE records ADD COLUMN IF NOT EXISTS login TEXT NOT NULL DEFAULT '';
-- The server's order is taken by the trigger below, with the owner's rights:
-- a bench can neither name a number nor move the sequence.
ALTER TABLE records ALTER COLUMN seq DROP DEFAULT;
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
ALTER TABLE annulments ADD COLUMN IF NOT EXISTS login TEXT NOT NULL DEFAULT '';
ALTER TABLE annulments ALTER COLUMN seq DROP DEFAULT;

-- What a record keeps of the lab data, as the bench wrote it with the record.
CREATE TABLE IF NOT EXISTS record_lab (
    record_id TEXT PRIMARY KEY,
    organisation TEXT NOT NULL,
    type_number TEXT NOT NULL,
    modification TEXT NOT NULL,
    sign_cipher TEXT NOT NULL,
    doc_title TEXT NOT NULL,
    interval_months BIGINT NOT NULL,
    kind BIGINT NOT NULL,
    sign_pass BIGINT NOT NULL,
    sign_mi BIGINT NOT NULL,
    verifier TEXT NOT NULL,
    simulation BIGINT NOT NULL,
    temperature TEXT NOT NULL,
    pressure TEXT NOT NULL,
    humidity TEXT NOT NULL,
    login TEXT NOT NULL DEFAULT session_user,
    received_utc TIMESTAMPTZ NOT NULL DEFAULT now()
);
-- What a record keeps for the Fund beyond the lab data of the first schema:
-- the lab's accreditation number, the instrument's owner, its sticker number.
ALTER TABLE record_lab ADD COLUMN IF NOT EXISTS accreditation TEXT NOT NULL DEFAULT '';
ALTER TABLE record_lab ADD COLUMN IF NOT EXISTS owner TEXT NOT NULL DEFAULT '';
ALTER TABLE record_lab ADD COLUMN IF NOT EXISTS sticker TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS record_lab_means (
    record_id TEXT NOT NULL,
    position BIGINT NOT NULL,
    means_id TEXT NOT NULL,
    kind BIGINT NOT NULL,
    name TEXT NOT NULL,
    type_number TEXT NOT NULL,
    serial_number TEXT NOT NULL,
    standard_number TEXT NOT NULL,
    valid_until TEXT NOT NULL,
    login TEXT NOT NULL DEFAULT session_user,
    received_utc TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (record_id, position)
);
CREATE INDEX IF NOT EXISTS record_lab_means_number
    ON record_lab_means (kind, standard_number, serial_number);

-- A change of a record after it was sent (field, its new value), appended
-- like an annulment; id is the bench's own, so a change sent twice is stored
-- once. The newest change of a field holds.
CREATE TABLE IF NOT EXISTS record_changes (
    seq BIGSERIAL PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    record_id TEXT NOT NULL,
    field TEXT NOT NULL,
    value TEXT,
    changed_utc_ms BIGINT NOT NULL,
    login TEXT NOT NULL DEFAULT session_user,
    received_utc TIMESTAMPTZ NOT NULL DEFAULT now()
);
ALTER TABLE record_changes ALTER COLUMN seq DROP DEFAULT;
CREATE INDEX IF NOT EXISTS record_changes_record ON record_changes (record_id, seq);

-- Whether the session's login is the lab head's (the role exists only where
-- the administrator's script ran).
CREATE OR REPLACE FUNCTION poverka_is_lab_head() RETURNS BOOLEAN
    LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'poverka_lab_head') THEN
        RETURN false;
    END IF;
    RETURN pg_catalog.pg_has_role(session_user, 'poverka_lab_head', 'MEMBER');
END
$$;

-- The login a bench's name belongs to; the first login that sends a row of
-- that bench claims it.
CREATE OR REPLACE FUNCTION poverka_bench_login(bench_name TEXT) RETURNS TEXT
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    owner TEXT;
BEGIN
    SELECT login INTO owner FROM bench_logins WHERE bench = bench_name;
    IF owner IS NULL THEN
        INSERT INTO bench_logins (bench, login) VALUES (bench_name, session_user)
            ON CONFLICT (bench) DO NOTHING;
        SELECT login INTO owner FROM bench_logins WHERE bench = bench_name;
    END IF;
    RETURN owner;
END
$$;

-- A run or a record: the server writes the login, the time of receipt and
-- its own order, and the bench's name must be the login's own.
CREATE OR REPLACE FUNCTION poverka_bench_row() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    owner TEXT;
BEGIN
    NEW.login := session_user;
    NEW.received_utc := now();
    IF TG_TABLE_NAME = 'records' THEN
        NEW.seq := nextval('records_seq_seq');
    END IF;
    owner := poverka_bench_login(NEW.bench);
    IF owner IS DISTINCT FROM session_user THEN
        RAISE EXCEPTION 'permission denied: the bench "%" belongs to the login "%"', NEW.bench, owner
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    RETURN NEW;
END
$$;

-- A row about a record or a run already sent: only the login of its bench
-- adds one, or, for an annulment, the lab head. (By the bench, not by the
-- row's own login: rows sent before the server kept logins have none.)
CREATE OR REPLACE FUNCTION poverka_follow_row() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    owner TEXT;
    subject TEXT;
    bench_name TEXT;
BEGIN
    NEW.login := session_user;
    NEW.received_utc := now();
    IF TG_TABLE_NAME = 'run_ends' THEN
        subject := NEW.run_id;
        SELECT bench INTO bench_name FROM runs WHERE id = NEW.run_id;
    ELSE
        subject := NEW.record_id;
        SELECT bench INTO bench_name FROM records WHERE id = NEW.record_id;
    END IF;
    IF TG_TABLE_NAME = 'annulments' THEN
        NEW.seq := nextval('annulments_seq_seq');
    ELSIF TG_TABLE_NAME = 'record_changes' THEN
        NEW.seq := nextval('record_changes_seq_seq');
    END IF;
    IF bench_name IS NULL THEN
        RAISE EXCEPTION 'no such row on the server: %', subject USING ERRCODE = 'foreign_key_violation';
    END IF;
    IF TG_TABLE_NAME = 'annulments' AND poverka_is_lab_head() THEN
        RETURN NEW;
    END IF;
    owner := poverka_bench_login(bench_name);
    IF owner IS DISTINCT FROM session_user THEN
        RAISE EXCEPTION 'permission denied: % is of the bench "%", which belongs to the login "%"',
            subject, bench_name, owner USING ERRCODE = 'insufficient_privilege';
    END IF;
    RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS poverka_runs_insert ON runs;
CREATE TRIGGER poverka_runs_insert BEFORE INSERT ON runs
    FOR EACH ROW EXECUTE FUNCTION poverka_bench_row();
DROP TRIGGER IF EXISTS poverka_records_insert ON records;
CREATE TRIGGER poverka_records_insert BEFORE INSERT ON records
    FOR EACH ROW EXECUTE FUNCTION poverka_bench_row();
DROP TRIGGER IF EXISTS poverka_run_ends_insert ON run_ends;
CREATE TRIGGER poverka_run_ends_insert BEFORE INSERT ON run_ends
    FOR EACH ROW EXECUTE FUNCTION poverka_follow_row();
DROP TRIGGER IF EXISTS poverka_annulments_insert ON annulments;
CREATE TRIGGER poverka_annulments_insert BEFORE INSERT ON annulments
    FOR EACH ROW EXECUTE FUNCTION poverka_follow_row();
DROP TRIGGER IF EXISTS poverka_record_lab_insert ON record_lab;
CREATE TRIGGER poverka_record_lab_insert BEFORE INSERT ON record_lab
    FOR EACH ROW EXECUTE FUNCTION poverka_follow_row();
DROP TRIGGER IF EXISTS poverka_record_lab_means_insert ON record_lab_means;
CREATE TRIGGER poverka_record_lab_means_insert BEFORE INSERT ON record_lab_means
    FOR EACH ROW EXECUTE FUNCTION poverka_follow_row();
DROP TRIGGER IF EXISTS poverka_record_changes_insert ON record_changes;
CREATE TRIGGER poverka_record_changes_insert BEFORE INSERT ON record_changes
    FOR EACH ROW EXECUTE FUNCTION poverka_follow_row();
UPDATE schema_version SET version = 2 WHERE version < 2;
-- poverka:schema-end

-- The benches' role: a login role for each bench or verifier is made a
-- member of it (the README shows how); the lab head's login is made a member
-- of poverka_lab_head.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'poverka_bench') THEN
        CREATE ROLE poverka_bench NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'poverka_lab_head') THEN
        CREATE ROLE poverka_lab_head NOLOGIN IN ROLE poverka_bench;
    END IF;
END
$$;
-- Nothing here is anybody's by default: not the tables, not the sequences,
-- not the right to create objects in the schema.
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
REVOKE CREATE ON SCHEMA public FROM poverka_bench;
GRANT USAGE ON SCHEMA public TO poverka_bench;
REVOKE ALL ON schema_version, server_identity, bench_logins, runs, run_ends, records, annulments,
    record_lab, record_lab_means, record_changes FROM PUBLIC;
REVOKE ALL ON schema_version, server_identity, bench_logins, runs, run_ends, records, annulments,
    record_lab, record_lab_means, record_changes FROM poverka_bench;
REVOKE ALL ON SEQUENCE records_seq_seq, annulments_seq_seq, record_changes_seq_seq FROM PUBLIC;
REVOKE ALL ON SEQUENCE records_seq_seq, annulments_seq_seq, record_changes_seq_seq FROM poverka_bench;
REVOKE ALL ON FUNCTION poverka_is_lab_head(), poverka_bench_login(TEXT), poverka_bench_row(),
    poverka_follow_row() FROM PUBLIC;
GRANT SELECT ON schema_version, server_identity, bench_logins, runs, run_ends, records, annulments,
    record_lab, record_lab_means, record_changes TO poverka_bench;
-- A bench reads its own records back (those its local database lost) in
-- that database's shape, through views of its session alone: TEMPORARY,
-- which every role has by default, stated here in case it was taken away.
DO $$
BEGIN
    EXECUTE format('GRANT TEMPORARY ON DATABASE %I TO poverka_bench', current_database());
END
$$;
-- INSERT on the columns a bench supplies only: never seq, login or
-- received_utc, which the server writes.
DO $$
DECLARE
    t TEXT;
    columns TEXT;
BEGIN
    FOREACH t IN ARRAY ARRAY['runs', 'run_ends', 'records', 'annulments', 'record_lab',
                             'record_lab_means', 'record_changes'] LOOP
        SELECT string_agg(quote_ident(attname), ', ' ORDER BY attnum) INTO columns
            FROM pg_catalog.pg_attribute
            WHERE attrelid = t::regclass AND attnum > 0 AND NOT attisdropped
              AND attname NOT IN ('seq', 'login', 'received_utc');
        EXECUTE format('GRANT INSERT (%s) ON %I TO poverka_bench', columns, t);
    END LOOP;
END
$$;

COMMIT;
