-- Queries and expressions. Printing style: upper-case keywords, bare lower-case names.
SELECT a + 1, count(*) FROM t GROUP BY a + 1
=> SELECT a + 1, count(*) FROM t GROUP BY a + 1

select a from t order by a desc, b limit 10 offset 5
=> SELECT a FROM t ORDER BY a DESC, b LIMIT 10 OFFSET 5

SELECT (a+b) * 2 FROM t GROUP BY a + b
=> SELECT (a + b) * 2 FROM t GROUP BY a + b

SELECT a FROM t GROUP BY a + b

SELECT "user", user, current_date, current_timestamp, localtimestamp, current_user, session_user, current_role
=> SELECT "user", user, current_date, current_timestamp, localtimestamp, current_user, session_user, current_role

SELECT x FROM f WHERE f.x = 1 AND g.x = 2

SELECT 9223372036854775807, 9223372036854775808, 1.50, 1e3, 1e400, -5, - 2.5
=> SELECT 9223372036854775807, 9223372036854775808, 1.50, 1e3, 1e400, -5, -2.5

SELECT $1, $2 + $3
=> SELECT $1, $2 + $3

SELECT x[1], x['k'], x.k, (x).k, x[1:2], x['a'][1]
=> SELECT x[1], x['k'], x.k, (x).k, x[1:2], x['a'][1]

SELECT + 'abc', - 'abc', -x, - -x, NOT NOT a
=> SELECT +'abc', -'abc', -x, - -x, NOT NOT a

SELECT TRIM(x), TRIM(BOTH ' ' FROM x), TRIM(LEADING x), TRIM(TRAILING 'x' FROM y)
=> SELECT TRIM(x), TRIM(BOTH ' ' FROM x), TRIM(LEADING FROM x), TRIM(TRAILING 'x' FROM y)

SELECT POSITION('b' IN 'abc'), SUBSTRING(s FOR 3), SUBSTRING(s FROM 2 FOR 3), SUBSTRING(s, 2, 3), substring(s from 2)
=> SELECT POSITION('b' IN 'abc'), SUBSTRING(s FOR 3), SUBSTRING(s FROM 2 FOR 3), substring(s, 2, 3), SUBSTRING(s FROM 2)

SELECT EXTRACT(year FROM ts), EXTRACT(EPOCH FROM ts), extract('dow' from ts)
=> SELECT EXTRACT(YEAR FROM ts), EXTRACT(EPOCH FROM ts), EXTRACT(DOW FROM ts)

SELECT INTERVAL '1 day', ARRAY[1,2], x = ANY(y), ts AT TIME ZONE 'UTC', (a, b) = (1, 2), ARRAY[[1,2],[3]]
=> SELECT INTERVAL '1 day', ARRAY[1, 2], x = ANY (y), ts AT TIME ZONE 'UTC', (a, b) = (1, 2), ARRAY[ARRAY[1, 2], ARRAY[3]]

SELECT CAST(x AS serial), CAST(x AS foo), x::int, x::numeric(10,2), CAST(x AS VARCHAR(20)), x::character varying(20), x::double precision, x::timestamp with time zone, x::timestamptz, x::text[], x::vector(3), x::geometry(Point, 4326)
=> SELECT CAST(x AS serial), CAST(x AS foo), x::INT, x::NUMERIC(10, 2), CAST(x AS VARCHAR(20)), x::CHARACTER VARYING(20), x::DOUBLE PRECISION, x::TIMESTAMP WITH TIME ZONE, x::timestamptz, x::text[], x::vector(3), x::geometry(point, 4326)

SELECT DATE '2024-01-01', TIMESTAMP '2024-01-01 10:00:00', vector '[1,2]', TIMESTAMP(3) WITH TIME ZONE '2024-01-01'
=> SELECT date '2024-01-01', TIMESTAMP '2024-01-01 10:00:00', vector '[1,2]', TIMESTAMP(3) WITH TIME ZONE '2024-01-01'

SELECT public.t.c, other.t.c, a.b.c.d FROM t

SELECT a IS NULL, a IS NOT NULL, a ISNULL, a NOTNULL, a IS TRUE, a IS NOT FALSE, a IS UNKNOWN, a IS DISTINCT FROM b, a IS NOT DISTINCT FROM b
=> SELECT a IS NULL, a IS NOT NULL, a IS NULL, a IS NOT NULL, a IS TRUE, a IS NOT FALSE, a IS UNKNOWN, a IS DISTINCT FROM b, a IS NOT DISTINCT FROM b

SELECT a IN (1, 2), a NOT IN (1), a BETWEEN 1 AND 2, a NOT BETWEEN SYMMETRIC 2 AND 1, a LIKE 'x%', a NOT ILIKE 'y', a LIKE 'x!%' ESCAPE '!', a SIMILAR TO 'z'
=> SELECT a IN (1, 2), a NOT IN (1), a BETWEEN 1 AND 2, a NOT BETWEEN SYMMETRIC 2 AND 1, a LIKE 'x%', a NOT ILIKE 'y', a LIKE 'x!%' ESCAPE '!', a SIMILAR TO 'z'

SELECT CASE WHEN a > 0 THEN 'p' WHEN a < 0 THEN 'n' ELSE 'z' END, CASE a WHEN 1 THEN 2 END
=> SELECT CASE WHEN a > 0 THEN 'p' WHEN a < 0 THEN 'n' ELSE 'z' END, CASE a WHEN 1 THEN 2 END

SELECT a || b, j -> 'k', j ->> 'k', j #> '{a}', j #>> '{a}', j @> k, j <@ k, v <-> w, v <#> w, v <=> w, v <+> w, g && h, d @@ q, a ^ 2, a % 3, a != b, a <> b
=> SELECT a || b, j -> 'k', j ->> 'k', j #> '{a}', j #>> '{a}', j @> k, j <@ k, v <-> w, v <#> w, v <=> w, v <+> w, g && h, d @@ q, a ^ 2, a % 3, a <> b, a <> b

SELECT a + b * c, (a + b) * c, a - (b - c), (a - b) - c, a * (b + c) / d, -(a + b), (a = b) = c, NOT (a AND b), (a OR b) AND c, a OR b AND c
=> SELECT a + b * c, (a + b) * c, a - (b - c), a - b - c, a * (b + c) / d, -(a + b), (a = b) = c, NOT (a AND b), (a OR b) AND c, a OR b AND c

SELECT coalesce(a, b), nullif(a, 0), greatest(1, 2), least(3, 4), now(), lower(name), "Upper"(x), s.f(1)
=> SELECT coalesce(a, b), nullif(a, 0), greatest(1, 2), least(3, 4), now(), lower(name), "Upper"(x), s.f(1)

SELECT count(DISTINCT a), string_agg(x, ',' ORDER BY y DESC), percentile_cont(0.5) WITHIN GROUP (ORDER BY x), count(*) FILTER (WHERE x > 0), sum(x) OVER (PARTITION BY g ORDER BY t ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), rank() OVER w, f(VARIADIC arr), g(a => 1, b => 2) FROM t WINDOW w AS (ORDER BY x)
=> SELECT count(DISTINCT a), string_agg(x, ',' ORDER BY y DESC), percentile_cont(0.5) WITHIN GROUP (ORDER BY x), count(*) FILTER (WHERE x > 0), sum(x) OVER (PARTITION BY g ORDER BY t ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), rank() OVER w, f(VARIADIC arr), g(a => 1, b => 2) FROM t WINDOW w AS (ORDER BY x)

SELECT sum(x) OVER (ORDER BY t RANGE UNBOUNDED PRECEDING), sum(x) OVER (w ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE TIES), avg(x) OVER (GROUPS 2 PRECEDING), avg(x) OVER () FROM t WINDOW w AS (PARTITION BY a)
=> SELECT sum(x) OVER (ORDER BY t RANGE UNBOUNDED PRECEDING), sum(x) OVER (w ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE TIES), avg(x) OVER (GROUPS 2 PRECEDING), avg(x) OVER () FROM t WINDOW w AS (PARTITION BY a)

SELECT (SELECT max(x) FROM u), EXISTS (SELECT 1), NOT EXISTS (SELECT 1 FROM u WHERE u.id = t.id), a IN (SELECT b FROM u), a NOT IN (SELECT b FROM u), a = ANY (SELECT b FROM u), a > ALL (SELECT b FROM u), ARRAY(SELECT 1)
=> SELECT (SELECT max(x) FROM u), EXISTS (SELECT 1), NOT EXISTS (SELECT 1 FROM u WHERE u.id = t.id), a IN (SELECT b FROM u), a NOT IN (SELECT b FROM u), a = ANY (SELECT b FROM u), a > ALL (SELECT b FROM u), ARRAY(SELECT 1)

SELECT 'it''s', E'a\'b\\', $$dollar$$, $tag$x$tag$, TRUE, false, NULL, B'0101', X'1F', N'nat'
=> SELECT 'it''s', 'a''b\', 'dollar', 'x', TRUE, FALSE, NULL, B'0101', X'1F', CHARACTER 'nat'

SELECT a COLLATE "C", x::text COLLATE "en_US"
=> SELECT a COLLATE "C", x::text COLLATE "en_US"

SELECT DISTINCT a FROM t

SELECT DISTINCT ON (a, b) a, b, c FROM t ORDER BY a, b, c DESC NULLS LAST
=> SELECT DISTINCT ON (a, b) a, b, c FROM t ORDER BY a, b, c DESC NULLS LAST

SELECT a AS "Total", b total, c AS "select" FROM "Orders" o, public.items AS i (x, y)
=> SELECT a AS "Total", b AS total, c AS "select" FROM "Orders" AS o, public.items AS i (x, y)

SELECT * FROM a JOIN b ON a.id = b.id LEFT JOIN c USING (id) RIGHT OUTER JOIN d ON true FULL JOIN e ON false CROSS JOIN f NATURAL JOIN g
=> SELECT * FROM a JOIN b ON a.id = b.id LEFT JOIN c USING (id) RIGHT JOIN d ON TRUE FULL JOIN e ON FALSE CROSS JOIN f NATURAL JOIN g

SELECT * FROM a JOIN (b JOIN c ON b.x = c.x) ON a.y = b.y, (d JOIN e USING (z)) AS j
=> SELECT * FROM a JOIN (b JOIN c ON b.x = c.x) ON a.y = b.y, (d JOIN e USING (z)) AS j

SELECT t.*, s.x FROM t, LATERAL (SELECT x FROM u WHERE u.id = t.id) s, generate_series(1, 3) AS g(n), unnest(arr) WITH ORDINALITY AS u(v, i), ONLY parent
=> SELECT t.*, s.x FROM t, LATERAL (SELECT x FROM u WHERE u.id = t.id) AS s, generate_series(1, 3) AS g (n), unnest(arr) WITH ORDINALITY AS u (v, i), ONLY parent

SELECT a, sum(b) FROM t WHERE c > 0 GROUP BY a HAVING sum(b) > 10 ORDER BY 2 DESC
=> SELECT a, sum(b) FROM t WHERE c > 0 GROUP BY a HAVING sum(b) > 10 ORDER BY 2 DESC

SELECT a, b FROM t GROUP BY ROLLUP (a, b), CUBE (a), GROUPING SETS ((a, b), a, ())
=> SELECT a, b FROM t GROUP BY ROLLUP (a, b), CUBE (a), GROUPING SETS ((a, b), a, ())

WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5), m AS MATERIALIZED (SELECT 2) SELECT n FROM r
=> WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5), m AS MATERIALIZED (SELECT 2) SELECT n FROM r

SELECT 1 UNION SELECT 2 INTERSECT SELECT 3 EXCEPT ALL SELECT 4
=> SELECT 1 UNION (SELECT 2 INTERSECT SELECT 3) EXCEPT ALL SELECT 4

(SELECT 1 UNION SELECT 2) INTERSECT SELECT 3
=> (SELECT 1 UNION SELECT 2) INTERSECT SELECT 3

(SELECT a FROM t ORDER BY a LIMIT 1) UNION ALL (SELECT b FROM u) ORDER BY 1
=> (SELECT a FROM t ORDER BY a LIMIT 1) UNION ALL SELECT b FROM u ORDER BY 1

VALUES (1, 'a'), (2, 'b') ORDER BY 1 LIMIT 1
=> VALUES (1, 'a'), (2, 'b') ORDER BY 1 LIMIT 1

SELECT a FROM t LIMIT ALL OFFSET 2
=> SELECT a FROM t OFFSET 2

SELECT a FROM t ORDER BY a FETCH FIRST 3 ROWS ONLY
=> SELECT a FROM t ORDER BY a LIMIT 3

SELECT a FROM t ORDER BY a OFFSET 1 ROWS FETCH FIRST 3 ROWS WITH TIES
=> SELECT a FROM t ORDER BY a OFFSET 1 ROWS FETCH FIRST 3 ROWS WITH TIES

SELECT a FROM t ORDER BY a NULLS FIRST, b ASC, c USING > FOR UPDATE OF t SKIP LOCKED
=> SELECT a FROM t ORDER BY a NULLS FIRST, b ASC, c USING > FOR UPDATE OF t SKIP LOCKED

SELECT FROM t

SELECT a FROM t WHERE a IN (SELECT b FROM u UNION SELECT c FROM v) AND NOT (x LIKE 'a' OR y)
=> SELECT a FROM t WHERE a IN (SELECT b FROM u UNION SELECT c FROM v) AND NOT (x LIKE 'a' OR y)

SELECT xmlelement(name foo)
=> SELECT xmlelement(name foo)

SELECT (1)::int, (-1)::int, -1::int, 'x'::text::varchar, (a + b)::text, (a)[1]
=> SELECT 1::INT, (-1)::INT, - 1::INT, 'x'::text::VARCHAR, (a + b)::text, a[1]

SELECT ÄPFEL, "ÄPFEL", "we""ird", "has space", _x1, "1abc"
=> SELECT Äpfel, "ÄPFEL", "we""ird", "has space", _x1, "1abc"

SELECT name, key, value, "order", "position", "time" FROM t
=> SELECT name, key, value, "order", "position", "time" FROM t

SELECT a FROM t WHERE a <> ALL (ARRAY[1, 2]) AND b = ANY ('{1,2}'::int[])
=> SELECT a FROM t WHERE a <> ALL (ARRAY[1, 2]) AND b = ANY ('{1,2}'::INT[])

SELECT a OPERATOR(pg_catalog.+) b, |/ 4, @ -5, ~ 1
=> SELECT a OPERATOR(pg_catalog.+) b, |/ 4, @ (-5), ~ 1

SELECT ROW(1), ROW(1, 2), (1, 2), t.a.b FROM t
=> SELECT ROW(1), ROW(1, 2), (1, 2), t.a.b FROM t

-- Failures
SELECT 'unterminated
!! unterminated quoted string

SELECT 1 +
!! syntax error

SELECT ((((((((((((((((((((((((((((((((((((((((((((((((((((1))))))))))))))))))))))))))))))))))))))))))))))))))))
!! statement is nested too deeply

SELECT a < + > b
!! syntax error

-- Data modification
INSERT INTO t (a, b) VALUES (1, 'x'), (2, DEFAULT) RETURNING a, b AS bee
=> INSERT INTO t (a, b) VALUES (1, 'x'), (2, DEFAULT) RETURNING a, b AS bee

INSERT INTO public.t DEFAULT VALUES
=> INSERT INTO public.t DEFAULT VALUES

INSERT INTO t SELECT * FROM u WHERE x > 0
=> INSERT INTO t SELECT * FROM u WHERE x > 0

INSERT INTO t AS tt (id, n) VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET n = tt.n + excluded.n WHERE tt.n < 10 RETURNING *
=> INSERT INTO t AS tt (id, n) VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET n = tt.n + excluded.n WHERE tt.n < 10 RETURNING *

INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING
=> INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING

INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT t_pkey DO NOTHING
=> INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT t_pkey DO NOTHING

INSERT INTO t VALUES (1) ON CONFLICT (lower(email)) WHERE active DO NOTHING
=> INSERT INTO t VALUES (1) ON CONFLICT (lower(email)) WHERE active DO NOTHING

WITH n AS (SELECT 1 AS v) INSERT INTO t SELECT v FROM n
=> WITH n AS (SELECT 1 AS v) INSERT INTO t SELECT v FROM n

UPDATE t SET a = a + 1, b = DEFAULT, c[1] = 5 FROM u WHERE t.id = u.id RETURNING t.a
=> UPDATE t SET a = a + 1, b = DEFAULT, c[1] = 5 FROM u WHERE t.id = u.id RETURNING t.a

UPDATE ONLY t AS x SET a = 1
=> UPDATE ONLY t AS x SET a = 1

UPDATE t SET (a, b) = (1, 2)
=> UPDATE t SET (a, b) = (1, 2)

DELETE FROM t USING u WHERE t.id = u.id RETURNING *
=> DELETE FROM t USING u WHERE t.id = u.id RETURNING *

WITH gone AS (DELETE FROM t WHERE a < 0 RETURNING id) SELECT count(*) FROM gone
=> WITH gone AS (DELETE FROM t WHERE a < 0 RETURNING id) SELECT count(*) FROM gone

-- Data definition
CREATE TABLE IF NOT EXISTS sales.orders (id serial PRIMARY KEY, "Name" text NOT NULL UNIQUE, qty int DEFAULT 0 CHECK (qty >= 0), price numeric(10,2), customer int REFERENCES customers (id) ON DELETE CASCADE ON UPDATE SET NULL, created timestamptz DEFAULT now(), tags json, v vector(3), g geometry(Point, 4326), CONSTRAINT qty_ok CHECK (qty < 1000), UNIQUE (customer, "Name"), FOREIGN KEY (customer) REFERENCES customers (id) MATCH FULL)
=> CREATE TABLE IF NOT EXISTS sales.orders (id serial PRIMARY KEY, "Name" text NOT NULL UNIQUE, qty INT DEFAULT 0 CHECK (qty >= 0), price NUMERIC(10, 2), customer INT REFERENCES customers (id) ON DELETE CASCADE ON UPDATE SET NULL, created timestamptz DEFAULT now(), tags json, v vector(3), g geometry(point, 4326), CONSTRAINT qty_ok CHECK (qty < 1000), UNIQUE (customer, "Name"), FOREIGN KEY (customer) REFERENCES customers (id) MATCH FULL)

CREATE TABLE t (a int PRIMARY KEY, b text DEFAULT 'x' || 'y', c int GENERATED ALWAYS AS (a * 2) STORED, d int GENERATED BY DEFAULT AS IDENTITY, e bigserial, f double precision, g character varying(20), h VARCHAR(20), i timestamp with time zone, j boolean, k text[], l int NULL)
=> CREATE TABLE t (a INT PRIMARY KEY, b text DEFAULT ('x' || 'y'), c INT GENERATED ALWAYS AS (a * 2) STORED, d INT GENERATED BY DEFAULT AS IDENTITY, e bigserial, f DOUBLE PRECISION, g CHARACTER VARYING(20), h VARCHAR(20), i TIMESTAMP WITH TIME ZONE, j BOOLEAN, k text[], l INT NULL)

CREATE TEMPORARY TABLE tmp (a int, PRIMARY KEY (a) INCLUDE (a))
=> CREATE TEMPORARY TABLE tmp (a INT, PRIMARY KEY (a) INCLUDE (a))

CREATE TABLE t2 (LIKE t)
=> CREATE TABLE t2 (LIKE t)

CREATE TABLE t3 AS SELECT 1 AS a WITH NO DATA
=> CREATE TABLE t3 AS SELECT 1 AS a WITH NO DATA

CREATE UNIQUE INDEX IF NOT EXISTS idx ON t (lower(name), (a + b) DESC NULLS LAST, c) INCLUDE (d) WHERE active
=> CREATE UNIQUE INDEX IF NOT EXISTS idx ON t USING btree (lower(name), (a + b) DESC NULLS LAST, c) INCLUDE (d) WHERE active

CREATE INDEX ON items USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 64)
=> CREATE INDEX ON items USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 64)

CREATE INDEX ON t USING hnsw (v) WITH (m = z16, flag = on, kind = 'x')
=> CREATE INDEX ON t USING hnsw (v) WITH (m = z16, flag = 'on', kind = 'x')

CREATE INDEX places_geo ON places USING gist (geom)

CREATE OR REPLACE VIEW v (a, b) AS SELECT x, y FROM t WITH LOCAL CHECK OPTION
=> CREATE OR REPLACE VIEW v (a, b) AS SELECT x, y FROM t WITH LOCAL CHECK OPTION

CREATE MATERIALIZED VIEW mv AS SELECT 1
=> CREATE MATERIALIZED VIEW mv AS SELECT 1

CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH NO DATA
=> CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH NO DATA

REFRESH MATERIALIZED VIEW CONCURRENTLY v
=> REFRESH MATERIALIZED VIEW CONCURRENTLY v

ALTER TABLE t ADD COLUMN IF NOT EXISTS c int DEFAULT 1, DROP COLUMN IF EXISTS d CASCADE, ALTER COLUMN e TYPE text USING e::text, ALTER COLUMN f SET DEFAULT 0, ALTER COLUMN g DROP DEFAULT, ALTER COLUMN h SET NOT NULL, ALTER COLUMN i DROP NOT NULL
=> ALTER TABLE t ADD COLUMN IF NOT EXISTS c INT DEFAULT 1, DROP COLUMN IF EXISTS d CASCADE, ALTER COLUMN e TYPE text USING e::text, ALTER COLUMN f SET DEFAULT 0, ALTER COLUMN g DROP DEFAULT, ALTER COLUMN h SET NOT NULL, ALTER COLUMN i DROP NOT NULL

ALTER TABLE IF EXISTS t ADD CONSTRAINT c1 CHECK (a > 0), DROP CONSTRAINT IF EXISTS c2, ENABLE ROW LEVEL SECURITY, FORCE ROW LEVEL SECURITY
=> ALTER TABLE IF EXISTS t ADD CONSTRAINT c1 CHECK (a > 0), DROP CONSTRAINT IF EXISTS c2, ENABLE ROW LEVEL SECURITY, FORCE ROW LEVEL SECURITY

ALTER TABLE t RENAME COLUMN a TO b
=> ALTER TABLE t RENAME COLUMN a TO b

ALTER TABLE t RENAME TO u
=> ALTER TABLE t RENAME TO u

ALTER VIEW v RENAME TO w
=> ALTER VIEW v RENAME TO w

DROP TABLE IF EXISTS a, public.b CASCADE
=> DROP TABLE IF EXISTS a, public.b CASCADE

DROP VIEW v

DROP MATERIALIZED VIEW mv

DROP INDEX CONCURRENTLY IF EXISTS idx
=> DROP INDEX CONCURRENTLY IF EXISTS idx

DROP TYPE mood

DROP SCHEMA app RESTRICT
=> DROP SCHEMA app

DROP EXTENSION IF EXISTS hstore

DROP FUNCTION f
=> DROP FUNCTION f

DROP FUNCTION IF EXISTS f(int, text), g() CASCADE
=> DROP FUNCTION IF EXISTS f(INT, text), g() CASCADE

DROP PROCEDURE p(a int)
=> DROP PROCEDURE p(a INT)

DROP POLICY IF EXISTS p ON t
=> DROP POLICY IF EXISTS p ON t

DROP TRIGGER trg ON public.items
=> DROP TRIGGER trg ON public.items

CREATE POLICY p ON t FOR SELECT TO PUBLIC, analyst USING (tenant = current_setting('tarvik.tenant'))
=> CREATE POLICY p ON t FOR SELECT TO PUBLIC, analyst USING (tenant = current_setting('tarvik.tenant'))

CREATE POLICY p ON t AS RESTRICTIVE FOR UPDATE USING (owner = current_user) WITH CHECK (owner = current_user)
=> CREATE POLICY p ON t AS RESTRICTIVE FOR UPDATE USING (owner = current_user) WITH CHECK (owner = current_user)

CREATE POLICY p ON t USING (true)
=> CREATE POLICY p ON t USING (TRUE)

GRANT SELECT, INSERT ON t, u TO alice, "Bob" WITH GRANT OPTION
=> GRANT SELECT, INSERT ON t, u TO alice, "Bob" WITH GRANT OPTION

GRANT ALL PRIVILEGES ON TABLE t TO PUBLIC
=> GRANT ALL ON TABLE t TO PUBLIC

GRANT SELECT (a, b), UPDATE (b) ON t TO r
=> GRANT SELECT (a, b), UPDATE (b) ON t TO r

GRANT SELECT ON ALL TABLES IN SCHEMA public TO r
=> GRANT SELECT ON ALL TABLES IN SCHEMA public TO r

GRANT EXECUTE ON FUNCTION f(int) TO r
=> GRANT EXECUTE ON FUNCTION f(INT) TO r

REVOKE GRANT OPTION FOR DELETE ON t FROM r CASCADE
=> REVOKE GRANT OPTION FOR DELETE ON t FROM r CASCADE

GRANT r1 TO r2
=> GRANT r1 TO r2

TRUNCATE t, u RESTART IDENTITY CASCADE
=> TRUNCATE TABLE t, u RESTART IDENTITY CASCADE

CALL p(1, 'x')
=> CALL p(1, 'x')

CREATE SCHEMA IF NOT EXISTS app
=> CREATE SCHEMA IF NOT EXISTS app

CREATE SCHEMA AUTHORIZATION joe
=> CREATE SCHEMA AUTHORIZATION joe

CREATE TYPE mood AS ENUM ('sad', 'Happy')
=> CREATE TYPE mood AS ENUM ('sad', 'Happy')

CREATE TYPE pair AS (a int, b int)
=> CREATE TYPE pair AS (a INT, b INT)

CREATE EXTENSION IF NOT EXISTS "uuid-ossp"
=> CREATE EXTENSION IF NOT EXISTS "uuid-ossp"

CREATE EXTENSION vector
=> CREATE EXTENSION vector

CREATE SEQUENCE s
=> CREATE SEQUENCE s

-- Routines
CREATE OR REPLACE FUNCTION add(a int, b int DEFAULT 1) RETURNS int LANGUAGE sql IMMUTABLE STRICT AS $$ SELECT a + b $$
=> CREATE OR REPLACE FUNCTION add(a INT, b INT DEFAULT 1) RETURNS INT LANGUAGE sql IMMUTABLE STRICT AS ' SELECT a + b '

CREATE FUNCTION f(IN a int, OUT b text, INOUT c int) LANGUAGE plpgsql SECURITY DEFINER AS 'BEGIN b := a::text; END'
=> CREATE FUNCTION f(IN a INT, OUT b text, INOUT c INT) LANGUAGE plpgsql SECURITY DEFINER AS 'BEGIN b := a::text; END'

CREATE FUNCTION f() RETURNS TABLE (id int, "Name" text) LANGUAGE sql STABLE AS 'SELECT 1, ''x'''
=> CREATE FUNCTION f() RETURNS TABLE (id INT, "Name" text) LANGUAGE sql STABLE AS 'SELECT 1, ''x'''

CREATE FUNCTION f() RETURNS SETOF items LANGUAGE sql AS 'SELECT * FROM items'
=> CREATE FUNCTION f() RETURNS SETOF items LANGUAGE sql AS 'SELECT * FROM items'

CREATE FUNCTION trg() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$
=> CREATE FUNCTION trg() RETURNS trigger LANGUAGE plpgsql AS ' BEGIN RETURN NEW; END '

CREATE FUNCTION f(x int) RETURNS int RETURN x + 1
=> CREATE FUNCTION f(x INT) RETURNS INT RETURN x + 1

CREATE FUNCTION f(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT x + 1; END
=> CREATE FUNCTION f(x INT) RETURNS INT LANGUAGE sql BEGIN ATOMIC SELECT x + 1; END

CREATE PROCEDURE p(a int) LANGUAGE plpgsql AS $$ BEGIN NULL; END $$
=> CREATE PROCEDURE p(a INT) LANGUAGE plpgsql AS ' BEGIN NULL; END '

CREATE FUNCTION f(VARIADIC a int[]) RETURNS int LANGUAGE sql CALLED ON NULL INPUT PARALLEL SAFE COST 10 AS 'SELECT 1'
=> CREATE FUNCTION f(VARIADIC a INT[]) RETURNS INT LANGUAGE sql CALLED ON NULL INPUT PARALLEL SAFE COST 10 AS 'SELECT 1'

CREATE FUNCTION f() RETURNS void LANGUAGE sql SET search_path = public, pg_temp SET work_mem TO DEFAULT AS 'SELECT 1'
=> CREATE FUNCTION f() RETURNS void LANGUAGE sql SET search_path = 'public', 'pg_temp' SET work_mem TO DEFAULT AS 'SELECT 1'

DO $$ BEGIN NULL; END $$ LANGUAGE plpgsql
=> DO LANGUAGE plpgsql ' BEGIN NULL; END '

CREATE TRIGGER t BEFORE INSERT OR UPDATE OF a, b ON public.items FOR EACH ROW WHEN (new.qty > 0) EXECUTE FUNCTION check_qty()
=> CREATE TRIGGER t BEFORE INSERT OR UPDATE OF a, b ON public.items FOR EACH ROW WHEN (new.qty > 0) EXECUTE FUNCTION check_qty()

CREATE OR REPLACE TRIGGER t AFTER TRUNCATE ON t EXECUTE PROCEDURE f('x', 42)
=> CREATE OR REPLACE TRIGGER t AFTER TRUNCATE ON t FOR EACH STATEMENT EXECUTE FUNCTION f('x', '42')

-- Sessions and transactions
SET application_name = 'x'
=> SET application_name = 'x'

SET client_min_messages TO warning
=> SET client_min_messages = 'warning'

SET HNSW.EF_SEARCH TO 64
=> SET hnsw.ef_search = 64

SET hnsw.ef_search = 10, 20
=> SET hnsw.ef_search = 10, 20

SET SESSION "tarvik".role = 'x'
=> SET SESSION "tarvik".role = 'x'

SET LOCAL a.b TO DEFAULT
=> SET LOCAL a.b TO DEFAULT

SET TIME ZONE 'UTC'
=> SET TIME ZONE 'UTC'

SET NAMES 'UTF8'
=> SET NAMES 'UTF8'

RESET ALL
=> RESET ALL

RESET hnsw.ef_search
=> RESET hnsw.ef_search

SHOW TimeZone
=> SHOW timezone

SHOW "TimeZone"
=> SHOW "TimeZone"

SHOW TIME ZONE
=> SHOW time zone

SHOW TRANSACTION ISOLATION LEVEL
=> SHOW transaction isolation level

SHOW hnsw.ef_search
=> SHOW hnsw.ef_search

EXPLAIN SELECT 1
=> EXPLAIN SELECT 1

EXPLAIN ANALYZE SELECT 1
=> EXPLAIN ANALYZE SELECT 1

EXPLAIN (ANALYZE, FORMAT json) SELECT 1
=> EXPLAIN (ANALYZE, FORMAT 'json') SELECT 1

BEGIN
=> BEGIN

START TRANSACTION ISOLATION LEVEL SERIALIZABLE
=> START TRANSACTION ISOLATION LEVEL SERIALIZABLE

COMMIT
=> COMMIT

END
=> COMMIT

ROLLBACK
=> ROLLBACK

ROLLBACK TO SAVEPOINT s
=> ROLLBACK TO SAVEPOINT s

SAVEPOINT s
=> SAVEPOINT s

RELEASE SAVEPOINT s
=> RELEASE SAVEPOINT s
