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
-- arrived and its place in the server's order. A bench's name is registered
-- to its login by the lab head in advance, and only that login adds that
-- bench's rows; a name nobody registered is refused, and the bench's records
-- wait on the bench until it is registered. The lab head (or the owner):
--     SELECT poverka_register_bench('stand-3', 'bench3');   -- a new bench
--     SELECT poverka_move_bench('stand-3', 'bench7');       -- to a new login
--     SELECT * FROM unregistered_benches;                   -- names still waiting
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
CREATE INDEX IF NOT EXISTS records_run ON records (run_id, bench_seq);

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

-- Which login a bench's name is registered to, by the lab head (or the
-- owner), through poverka_register_bench and poverka_move_bench alone. Made
-- once: a server that had none registers each bench already there to the one
-- login that wrote all its rows; a bench written by several logins, or by
-- none (rows from before logins were kept), is left for the lab head and
-- named in the script's output. A name taken by its first sender
-- (bench_logins) is no registration: that table goes.
DO $$
DECLARE
    b RECORD;
BEGIN
    IF to_regclass('bench_registrations') IS NOT NULL THEN
        RETURN;
    END IF;
    CREATE TABLE bench_registrations (
        bench TEXT PRIMARY KEY CHECK (length(bench) BETWEEN 1 AND 256),
        login TEXT NOT NULL,
        registered_by TEXT NOT NULL DEFAULT session_user,
        registered_utc TIMESTAMPTZ NOT NULL DEFAULT now()
    );
    INSERT INTO bench_registrations (bench, login)
        SELECT bench, min(login) FROM (SELECT bench, login FROM runs
                                       UNION ALL SELECT bench, login FROM records) w
            GROUP BY bench HAVING count(DISTINCT login) = 1 AND min(login) <> '';
    FOR b IN SELECT w.bench, string_agg(DISTINCT nullif(w.login, ''), ', ') AS logins
               FROM (SELECT bench, login FROM runs UNION ALL SELECT bench, login FROM records) w
              WHERE w.bench NOT IN (SELECT bench FROM bench_registrations)
              GROUP BY w.bench ORDER BY w.bench LOOP
        RAISE WARNING 'poverka: bench "%" is not registered (written by %): SELECT poverka_register_bench(''%'', ''<login>'')',
            b.bench, coalesce(b.logins, 'no known login'), b.bench;
    END LOOP;
    DROP TABLE IF EXISTS bench_logins;
END
$$;

-- The benches whose rows are on the server under no registration.
CREATE OR REPLACE VIEW unregistered_benches AS
    SELECT w.bench, string_agg(DISTINCT nullif(w.login, ''), ', ') AS logins, count(*) AS rows
      FROM (SELECT bench, login FROM runs UNION ALL SELECT bench, login FROM records) w
     WHERE NOT EXISTS (SELECT 1 FROM bench_registrations r WHERE r.bench = w.bench)
     GROUP BY w.bench;

-- What a bench writes has a length the program never comes near: no bench
-- can fill the server, or another bench's archive, with one record. Not
-- checked on rows already there (NOT VALID).
DO $$
DECLARE
    c RECORD;
    bound INTEGER;
BEGIN
    FOR c IN SELECT a.attrelid::regclass::text AS t, a.attname AS col
               FROM pg_catalog.pg_attribute a
              WHERE a.attrelid IN ('runs'::regclass, 'run_ends'::regclass, 'records'::regclass,
                                   'annulments'::regclass, 'record_lab'::regclass,
                                   'record_lab_means'::regclass, 'record_changes'::regclass)
                AND a.attnum > 0 AND NOT a.attisdropped AND a.atttypid = 'text'::regtype
                AND a.attname <> 'login' LOOP
        bound := CASE
            WHEN c.col IN ('id', 'run_id', 'record_id', 'means_id', 'bench', 'journal_name',
                           'report_date', 'current_range', 'field', 'valid_until') THEN 256
            WHEN c.col LIKE '%\_text' OR c.col = 'device_number' THEN 1024
            WHEN c.col = 'value' THEN 131072
            ELSE 32767  -- a line edit's own limit
        END;
        IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                        WHERE conrelid = c.t::regclass AND conname = c.t || '_' || c.col || '_length') THEN
            EXECUTE format('ALTER TABLE %I ADD CONSTRAINT %I CHECK (length(%I) <= %s) NOT VALID',
                           c.t, c.t || '_' || c.col || '_length', c.col, bound);
        END IF;
    END LOOP;
END
$$;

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

-- Whether the session's login owns the schema's tables: the administrator,
-- or a trial bench that made them itself.
CREATE OR REPLACE FUNCTION poverka_is_owner() RETURNS BOOLEAN
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
    SELECT pg_catalog.pg_has_role(session_user, relowner, 'USAGE')
      FROM pg_catalog.pg_class WHERE oid = 'bench_registrations'::regclass
$$;

-- The login a bench's name is registered to; NULL when nobody registered
-- it. The owner's own bench (a trial) registers itself at its first row.
CREATE OR REPLACE FUNCTION poverka_bench_login(bench_name TEXT) RETURNS TEXT
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    owner TEXT;
BEGIN
    SELECT login INTO owner FROM bench_registrations WHERE bench = bench_name;
    IF owner IS NULL AND poverka_is_owner() THEN
        INSERT INTO bench_registrations (bench, login) VALUES (bench_name, session_user)
            ON CONFLICT (bench) DO NOTHING;
        SELECT login INTO owner FROM bench_registrations WHERE bench = bench_name;
    END IF;
    RETURN owner;
END
$$;

-- The refusal of a row of the bench `bench_name` by a login not its own:
-- PVR01 a name nobody registered, PVR02 a name of another login. The bench
-- tells its operator by these codes.
CREATE OR REPLACE FUNCTION poverka_check_bench(bench_name TEXT, subject TEXT) RETURNS VOID
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    owner TEXT;
BEGIN
    owner := poverka_bench_login(bench_name);
    IF owner IS NULL THEN
        RAISE EXCEPTION 'permission denied: the bench "%" is not registered (%)', bench_name, subject
            USING ERRCODE = 'PVR01', HINT = 'SELECT poverka_register_bench(bench, login) as the lab head';
    END IF;
    IF owner IS DISTINCT FROM session_user THEN
        RAISE EXCEPTION 'permission denied: the bench "%" is registered to another login (%)', bench_name, subject
            USING ERRCODE = 'PVR02';
    END IF;
END
$$;

-- The lab head registers a bench's name to its login, in advance.
CREATE OR REPLACE FUNCTION poverka_register_bench(bench_name TEXT, login_name TEXT) RETURNS VOID
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    owner TEXT;
BEGIN
    IF NOT (poverka_is_lab_head() OR poverka_is_owner()) THEN
        RAISE EXCEPTION 'permission denied: only the lab head registers a bench'
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = login_name AND rolcanlogin) THEN
        RAISE EXCEPTION 'no such login: %', login_name USING ERRCODE = 'undefined_object';
    END IF;
    SELECT login INTO owner FROM bench_registrations WHERE bench = bench_name;
    IF owner IS NOT NULL AND owner <> login_name THEN
        RAISE EXCEPTION 'the bench "%" is registered to the login "%": move it with poverka_move_bench',
            bench_name, owner USING ERRCODE = 'unique_violation';
    END IF;
    INSERT INTO bench_registrations (bench, login) VALUES (bench_name, login_name)
        ON CONFLICT (bench) DO NOTHING;
END
$$;

-- The lab head moves a registered bench to a new login (a bench replaced).
CREATE OR REPLACE FUNCTION poverka_move_bench(bench_name TEXT, login_name TEXT) RETURNS VOID
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    IF NOT (poverka_is_lab_head() OR poverka_is_owner()) THEN
        RAISE EXCEPTION 'permission denied: only the lab head moves a bench'
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = login_name AND rolcanlogin) THEN
        RAISE EXCEPTION 'no such login: %', login_name USING ERRCODE = 'undefined_object';
    END IF;
    UPDATE bench_registrations SET login = login_name, registered_by = session_user, registered_utc = now()
        WHERE bench = bench_name;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'the bench "%" is not registered: register it with poverka_register_bench', bench_name
            USING ERRCODE = 'no_data_found';
    END IF;
END
$$;

-- A run or a record: the server writes the login, the time of receipt and
-- its own order; the bench's name must be registered to the login; a record
-- names a run of its own bench, and its bench_seq is positive and above
-- every one sent before in that run. A record already there passes, so that
-- a batch sent again is stored once (ON CONFLICT). Each look-up is planned
-- for the table as it is at that row (force_custom_plan): a plan kept from
-- the session's first rows, on a table then nearly empty, would read the
-- whole table for every row after, and a bench's first upload to a new
-- server would take minutes.
CREATE OR REPLACE FUNCTION poverka_bench_row() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
    SET plan_cache_mode = force_custom_plan AS $$
DECLARE
    run_bench TEXT;
    highest BIGINT;
BEGIN
    NEW.login := session_user;
    NEW.received_utc := now();
    PERFORM poverka_check_bench(NEW.bench, NEW.id);
    IF TG_TABLE_NAME = 'records' THEN
        NEW.seq := nextval('records_seq_seq');
        IF EXISTS (SELECT 1 FROM records WHERE id = NEW.id) THEN
            RETURN NEW;
        END IF;
        SELECT bench INTO run_bench FROM runs WHERE id = NEW.run_id;
        IF run_bench IS DISTINCT FROM NEW.bench AND run_bench IS NOT NULL THEN
            RAISE EXCEPTION 'permission denied: the run % of record % is of the bench "%"',
                NEW.run_id, NEW.id, run_bench USING ERRCODE = 'PVR03';
        END IF;
        -- Within its run: a bench whose records file was begun anew numbers
        -- from 1 again, in runs of its own.
        SELECT max(bench_seq) INTO highest FROM records WHERE run_id = NEW.run_id;
        IF NEW.bench_seq <= 0 OR NEW.bench_seq <= coalesce(highest, 0) THEN
            RAISE EXCEPTION 'the record % of the run % has the number %, after %',
                NEW.id, NEW.run_id, NEW.bench_seq, coalesce(highest, 0) USING ERRCODE = 'PVR04';
        END IF;
    END IF;
    RETURN NEW;
END
$$;

-- A row about a record or a run already sent: only the login of its bench
-- adds one, or, for an annulment, the lab head. (By the bench, not by the
-- row's own login: rows sent before the server kept logins have none.)
-- Planned at each row, as poverka_bench_row.
CREATE OR REPLACE FUNCTION poverka_follow_row() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
    SET plan_cache_mode = force_custom_plan AS $$
DECLARE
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
    PERFORM poverka_check_bench(bench_name, subject);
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
REVOKE ALL ON schema_version, server_identity, bench_registrations, unregistered_benches, runs, run_ends, records, annulments,
    record_lab, record_lab_means, record_changes FROM PUBLIC;
REVOKE ALL ON schema_version, server_identity, bench_registrations, unregistered_benches, runs, run_ends, records, annulments,
    record_lab, record_lab_means, record_changes FROM poverka_bench;
REVOKE ALL ON SEQUENCE records_seq_seq, annulments_seq_seq, record_changes_seq_seq FROM PUBLIC;
REVOKE ALL ON SEQUENCE records_seq_seq, annulments_seq_seq, record_changes_seq_seq FROM poverka_bench;
REVOKE ALL ON FUNCTION poverka_is_lab_head(), poverka_is_owner(), poverka_bench_login(TEXT),
    poverka_check_bench(TEXT, TEXT), poverka_register_bench(TEXT, TEXT), poverka_move_bench(TEXT, TEXT),
    poverka_bench_row(), poverka_follow_row() FROM PUBLIC;
-- Registering is the lab head's (the functions check it again).
GRANT EXECUTE ON FUNCTION poverka_register_bench(TEXT, TEXT), poverka_move_bench(TEXT, TEXT)
    TO poverka_lab_head;
GRANT SELECT ON schema_version, server_identity, bench_registrations, unregistered_benches, runs, run_ends, records, annulments,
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

-- Every bench login has a connection limit, so that no bench can take the
-- server's every slot (a bench needs a few: its sender, an archive search, a
-- protocol read back). Made with CREATE ROLE ... CONNECTION LIMIT 6 (the
-- README); one made without it is given it here when this login may.
DO $$
DECLARE
    r RECORD;
BEGIN
    FOR r IN SELECT m.rolname FROM pg_catalog.pg_roles m
              WHERE m.rolcanlogin AND m.rolconnlimit < 0 AND NOT m.rolsuper
                AND pg_catalog.pg_has_role(m.oid, 'poverka_bench', 'MEMBER') LOOP
        BEGIN
            EXECUTE format('ALTER ROLE %I CONNECTION LIMIT 6', r.rolname);
        EXCEPTION WHEN insufficient_privilege THEN
            RAISE WARNING 'poverka: the login "%" has no connection limit: ALTER ROLE % CONNECTION LIMIT 6',
                r.rolname, r.rolname;
        END;
    END LOOP;
END
$$;

COMMIT;
