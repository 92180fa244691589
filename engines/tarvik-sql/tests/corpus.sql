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
