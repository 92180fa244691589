"""Join condition placement checked against PostgreSQL: random queries over small tables
(NULLs, duplicates, an empty table, a view) joining 2-5 FROM items (tables, subqueries, WITH
queries) with INNER, LEFT, CROSS and comma joins, whose sorted rows are compared exactly.

  python3 join_placement_diff.py TARVIK_DSN POSTGRES_DSN --setup
  python3 join_placement_diff.py TARVIK_DSN POSTGRES_DSN [SEED [COUNT [SECONDS [OUT]]]]

--setup (re)creates the tables in both databases from a fixed seed. A run is bounded by COUNT
queries and SECONDS; each differing answer is written to OUT (rows that differ, or an error on
one side only), and a summary printed.
"""
import random, sys, time, psycopg
TK, PG = sys.argv[1], sys.argv[2]
args = [a for a in sys.argv[3:] if a != "--setup"]
SEED = int(args[0]) if len(args) > 0 else 1
N = int(args[1]) if len(args) > 1 else 500
LIMIT_S = float(args[2]) if len(args) > 2 else 240
OUT = args[3] if len(args) > 3 else f"join_placement_diff_{SEED}.txt"

def conn(dsn):
    c = psycopg.connect(dsn, autocommit=True)
    return c

def setup(c):
    r = random.Random(42)
    cur = c.cursor()
    for t in ["t1", "t2", "t3", "e"]:
        cur.execute(f"DROP VIEW IF EXISTS v1")
        cur.execute(f"DROP TABLE IF EXISTS {t}")
    sizes = {"t1": 12, "t2": 20, "t3": 7, "e": 0}
    for t, n in sizes.items():
        cur.execute(f"CREATE TABLE {t} (a int, b int, s text)")
        for _ in range(n):
            a = r.choice([None, 0, 1, 2, 3, 4, 5, 1, 2])
            b = r.choice([None, 0, 1, 2, 3, 1, 2])
            s = r.choice([None, 'a', 'ab', 'b', 'ba', 'A', 'x_y', '%', 'abc'])
            cur.execute(f"INSERT INTO {t} VALUES (%s,%s,%s)", (a, b, s))
    cur.execute("DROP TABLE IF EXISTS w")
    cur.execute("CREATE TABLE w (k int, v text)")
    for _ in range(8):
        cur.execute("INSERT INTO w VALUES (%s,%s)", (r.choice([None, 0, 1, 2, 3]), r.choice([None, 'a', 'ab', 'b', '%'])))
    cur.execute("CREATE VIEW v1 AS SELECT a, b, s FROM t2 WHERE a IS NULL OR a > 1")

R = random.Random(SEED)
TABLES = ["t1", "t2", "t3", "t1", "t2", "v1", "e"]  # the empty table now and then

def lit_int():
    return R.choice(["0", "1", "2", "3", "1", "2", "NULL"])

def col(al):
    a = R.choice(al)
    return f"{a}.{R.choice(['a','a','b'])}"

def scol(al):
    return f"{R.choice(al)}.s"

def atom(al, depth=0, corr=()):
    k = R.randrange(23)
    if k < 5:
        op = R.choice(["=", "=", "<", ">=", "<>"])
        rhs = col(al) if R.random() < 0.6 else lit_int()
        return f"{col(al)} {op} {rhs}"
    if k == 5: return f"{col(al)} IS {R.choice(['','NOT '])}NULL"
    if k == 6: return f"{col(al)} IS {R.choice(['','NOT '])}DISTINCT FROM {R.choice([col(al), lit_int()])}"
    if k == 7:
        pat = R.choice(["'a%'", "'%b'", "NULL", "'_'", "'A%'", scol(al), "'x\\_y'"])
        return f"{scol(al)} {R.choice(['LIKE','ILIKE','NOT LIKE','NOT ILIKE'])} {pat}"
    if k == 8:
        items = ", ".join(lit_int() for _ in range(R.randint(1, 3)))
        return f"{col(al)} {R.choice(['IN','NOT IN'])} ({items})"
    if k == 9:
        return f"CASE WHEN {col(al)} > 1 THEN {col(al)} ELSE {col(al)} END = {lit_int()}"
    if k == 10:
        return f"coalesce({col(al)}, {col(al)}, {lit_int()}) {R.choice(['=','>'])} {R.choice(['1','2'])}"
    if k == 11:
        return R.choice(["true", "false", "1 = 1", "NULL IS NULL", "NULL::int = 1", "2 > 1"])
    if k == 12 and depth < 2:
        # OR of AND branches sharing a term
        shared = atom(al, depth + 1)
        b1 = f"({atom(al, depth+1)} AND {shared})"
        b2 = f"({shared} AND {atom(al, depth+1)})"
        if R.random() < 0.3:
            b3 = f"({shared})"
            return f"({b1} OR {b2} OR {b3})"
        return f"({b1} OR {b2})"
    if k == 13 and depth < 2:
        return f"NOT ({atom(al, depth+1)})"
    if k == 14 and depth < 2:
        return f"({atom(al, depth+1)} OR {atom(al, depth+1)})"
    if k == 15 and depth < 1:
        t = R.choice(["t1", "t2", "t3", "e"])
        return f"{R.choice(['','NOT '])}EXISTS (SELECT 1 FROM {t} q WHERE q.a = {col(al)}{R.choice(['', ' AND q.b = ' + col(al)])})"
    if k == 16 and depth < 1:
        t = R.choice(["t1", "t2", "t3", "e"])
        return f"{col(al)} {R.choice(['IN','NOT IN'])} (SELECT q.b FROM {t} q WHERE q.a = {col(al)})"
    if k == 17 and depth < 1:
        t = R.choice(["t1", "t2", "t3", "e"])
        return f"(SELECT max(q.b) FROM {t} q WHERE q.a = {col(al)}) {R.choice(['=','>','IS NULL AND 1 ='])} {R.choice(['1','2'])}"
    if k == 21 and depth < 1:
        inner = f"({subquery()})" if R.random() < 0.6 else R.choice(TABLES)
        ex = R.choice(['','NOT '])
        return f"{ex}EXISTS (SELECT 1 FROM {R.choice(TABLES)} q JOIN {inner} r ON q.a = r.a WHERE {cond(['q','r'],1)} AND (q.b = {col(al)} OR r.b = {col(al)}))"
    if k == 18:
        return f"{col(al)} BETWEEN {lit_int()} AND {R.choice(['2','3'])}"
    if k == 19:
        return f"({col(al)} = {col(al)}) IS {R.choice(['TRUE','NOT TRUE','FALSE','NOT FALSE'])}"
    if k == 20:
        return f"{col(al)} + {col(al)} {R.choice(['=','<'])} {R.choice(['2','3'])}"
    return f"{col(al)} = {col(al)}"

def cond(al, n=None):
    # Mostly one conjunct, and at times a lenient one, so that most queries keep some rows.
    n = n or R.choice([1, 1, 1, 2, 2, 3])
    terms = [atom(al) for _ in range(n)]
    if R.random() < 0.3:
        terms[0] = f"({terms[0]} OR {col(al)} IS NULL)"
    return " AND ".join(terms)

def subquery():
    t = R.choice(TABLES)
    k = R.randrange(8)
    if k == 0: return f"SELECT a, b, s FROM {t} WHERE {cond([t],1)}"
    if k == 1: return f"SELECT a, count(*)::int AS b, max(s) AS s FROM {t} GROUP BY a" + R.choice(["", " HAVING count(*) > 1", " HAVING max(b) IS NULL"])
    if k == 2: return f"SELECT DISTINCT a, b, s FROM {t}"
    if k == 3: return f"SELECT a, b, s FROM {t} ORDER BY a, b, s LIMIT {R.randint(0,5)}" + R.choice(["", f" OFFSET {R.randint(0,3)}"])
    if k == 4: return f"SELECT count(*)::int AS a, sum(b)::int AS b, min(s) AS s FROM {t} WHERE {cond([t],1)}"
    if k == 5: return f"SELECT a, (row_number() OVER (PARTITION BY a ORDER BY b, s))::int AS b, s FROM {t}"
    if k == 6: return f"SELECT a, b, s FROM {t} WHERE a IS NOT NULL LIMIT 100"
    if k == 7 and R.random() < 0.5:
        u = R.choice(TABLES)
        j = R.choice(["JOIN", "LEFT JOIN"])
        inner = f"({subquery()})" if R.random() < 0.5 else R.choice(TABLES)
        w = f" WHERE {cond(['p','r'], R.randint(1,2))}" if R.random() < 0.8 else ""
        return f"SELECT p.a, r.b, coalesce(p.s, r.s) AS s FROM {u} p {j} {inner} r ON {cond(['p','r'],1)}{w}"
    return f"SELECT a + 0 AS a, coalesce(b, -1) AS b, s FROM {t}"

def gen():
    n = R.randint(2, 5)
    ctes = []
    use_ctes = R.random() < 0.4
    if use_ctes:
        for i in range(R.randint(1, 2)):
            ctes.append((f"c{i}", subquery()))
    al = []
    group = []
    parts = []
    for i in range(n):
        a = f"x{i}"
        r = R.random()
        if ctes and r < 0.35:
            item = f"{R.choice(ctes)[0]} {a}"
        elif r < 0.6:
            item = f"{R.choice(TABLES)} {a}"
        else:
            item = f"({subquery()}) {a}"
        if i == 0:
            parts.append(item)
        else:
            j = R.randrange(10)
            # An ON condition sees the items of its own join only, not those before a comma.
            paren = j == 9 and i >= 2 and not parts[0].startswith("(") and not any(p.startswith(",") for p in parts)
            if j >= 7 and not paren: group = []
            al_now = group + [a]
            if paren:
                parts[0] = "(" + parts[0]; parts.append(f") JOIN {item} ON {cond(al_now)}")
            elif j < 3: parts.append(f" JOIN {item} ON {cond(al_now)}")
            elif j < 6: parts.append(f" LEFT JOIN {item} ON {cond(al_now)}")
            elif j < 7: parts.append(f" CROSS JOIN {item}")
            else: parts.append(f", {item}")
        al.append(a)
        group.append(a)
    unq = []
    if R.random() < 0.35:
        wi = R.choice(["w", "(SELECT k, v FROM w WHERE k IS NOT NULL OR v IS NULL) ww", "(SELECT DISTINCT k, v FROM w) ww", "cw ww" if ctes else "w ww", "w ww"])
        if wi.startswith("cw"): ctes.append(("cw", "SELECT k, v FROM w"))
        j = R.randrange(4)
        c1 = f"k {R.choice(['=','<>','>'])} {col(group if j < 2 else al)}"
        if j == 0: parts.append(f" JOIN {wi} ON {c1}")
        elif j == 1: parts.append(f" LEFT JOIN {wi} ON {c1}")
        else: parts.append(f", {wi}")
        unq = [c1, "v LIKE 'a%'", "k IS NULL", "v IS NULL", f"(k = 1 AND {col(al)} = k) OR ({col(al)} = k AND v IS NULL)",
               f"({atom(al)} AND v ILIKE 'A%') OR (v ILIKE 'A%' AND k = 2)", "coalesce(k, 0) = 1", f"k IN (1, NULL) OR {atom(al)}"]
    frm = "".join(parts)
    where = ""
    r = R.random()
    if r < 0.15:
        # anti-join shape on the nullable side
        where = f" WHERE {R.choice(al[1:])}.{R.choice(['a','b','s'])} IS NULL"
        if R.random() < 0.5: where += f" AND {cond(al,1)}"
    elif r < 0.9:
        where = f" WHERE {cond(al)}"
    if unq:
        extra = " AND ".join(R.sample(unq, R.randint(1, 2)))
        where = (where + " AND " + extra) if where else " WHERE " + extra
    sel = ", ".join(f"{a}.{c}" for a in al for c in ("a", "b", "s")) + (", k, v" if unq else "")
    w = ""
    if ctes:
        w = "WITH " + ", ".join(f"{nm} AS ({q})" for nm, q in ctes) + " "
    return f"{w}SELECT {sel} FROM {frm}{where}"

def run(c, q):
    try:
        with c.cursor() as cur:
            cur.execute(q)
            rows = cur.fetchall()
        return ("ok", sorted(repr(tuple(None if v is None else str(v) for v in r)) for r in rows))
    except Exception as ex:
        return ("err", str(ex).splitlines()[0])

def main():
    tk, pg = conn(TK), conn(PG)
    if "--setup" in sys.argv:
        setup(tk); setup(pg); return
    t0 = time.time()
    mism = 0; errs = {}
    out = open(OUT, "w")
    done = 0
    for i in range(N):
        if time.time() - t0 > LIMIT_S: break
        q = gen()
        a, b = run(pg, q), run(tk, q)
        done += 1
        if a[0] == "err" and b[0] == "err": continue
        if a[0] != b[0]:
            key = (a[1] if a[0]=="err" else "") + " | " + (b[1] if b[0]=="err" else "")
            errs[key] = errs.get(key, 0) + 1
            if errs[key] <= 2: out.write(f"ERRDIFF pg={a[0]}:{a[1] if a[0]=='err' else len(a[1])} tk={b[0]}:{b[1] if b[0]=='err' else len(b[1])}\n{q}\n\n")
            if b[0] == "err":
                try: tk.close()
                except: pass
                tk = conn(TK)
            continue
        if a[1] != b[1]:
            mism += 1
            out.write(f"MISMATCH pg={len(a[1])} tk={len(b[1])}\n{q}\n\n")
    out.close()
    print(f"seed={SEED} ran={done} mismatches={mism} errdiffs={sum(errs.values())} time={time.time()-t0:.0f}s")
    for k, v in errs.items(): print(v, k[:200])

if __name__ == "__main__":
    main()
