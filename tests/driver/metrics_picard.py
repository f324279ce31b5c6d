# Compares one of our metric tables with a Picard metrics file by column
# name. Usage: metrics_picard.py KIND ours.txt picard.txt [options]
# Prints one line per difference and exits 1 when there is any.
import math, sys


def ours_tables(path):
    # Tables of a metric file: blocks of title + rows after the first line.
    text = open(path).read().split('\n')[1:]
    tables, cur = [], []
    for line in text:
        if line == '':
            if cur:
                tables.append(cur)
            cur = []
        else:
            cur.append(line.split('\t'))
    return tables


def picard_sections(path):
    # {'METRICS': rows, 'HISTOGRAM': rows}, each a header row then data rows.
    out, cur, key = {}, None, None
    for line in open(path):
        line = line.rstrip('\n')
        if line.startswith('## METRICS CLASS'):
            key, cur = 'METRICS', []
            out[key] = cur
        elif line.startswith('## HISTOGRAM'):
            key, cur = 'HISTOGRAM', []
            out[key] = cur
        elif line.startswith('#'):
            continue
        elif line == '':
            cur = None
        elif cur is not None:
            cur.append(line.split('\t'))
    return out


def records(rows):
    head = rows[0]
    return [dict(zip(head, r)) for r in rows[1:]]


def num(v):
    if v in ('', '?'):
        return 0.0
    return float(v)


diffs = []


def same(label, col, a, b, tol):
    x, y = num(a), num(b)
    if math.isnan(x) and math.isnan(y):
        return
    if tol == 0 and x != y or abs(x - y) > max(tol, 0):
        diffs.append('%s %s: ours %s picard %s' % (label, col, a, b))


def compare_rows(ours, theirs, key, exact, close, tol=1e-6):
    theirs_by = {tuple(r[k] for k in key): r for r in theirs}
    if len(ours) != len(theirs):
        diffs.append('row count: ours %d picard %d' % (len(ours), len(theirs)))
    for r in ours:
        k = tuple(r[c] for c in key)
        t = theirs_by.get(k)
        if t is None:
            diffs.append('row %s missing in picard' % (k,))
            continue
        for c in exact:
            same(k, c, r[c], t[c], 0)
        for c in close:
            same(k, c, r[c], t[c], tol)


def histogram_map(rows, value_col, key_col):
    return {int(num(r[key_col])): num(r[value_col]) for r in records(rows) if num(r[value_col]) != 0}


kind, ours_path, picard_path = sys.argv[1:4]
ours = ours_tables(ours_path)
picard = picard_sections(picard_path)

if kind == 'QualityYield':
    cols = ['TOTAL_READS', 'PF_READS', 'READ_LENGTH', 'TOTAL_BASES', 'PF_BASES', 'Q20_BASES', 'PF_Q20_BASES',
            'Q30_BASES', 'PF_Q30_BASES', 'Q20_EQUIVALENT_YIELD', 'PF_Q20_EQUIVALENT_YIELD']
    compare_rows(records(ours[0]), records(picard['METRICS']), [], cols, [])
elif kind == 'QualDistribution':
    a = {int(r[0]): float(r[1]) for r in ours[0][1:]}
    b = histogram_map(picard['HISTOGRAM'], 'COUNT_OF_Q', 'QUALITY')
    if a != b:
        diffs.append('quality histograms differ: ours %s picard %s' % (sorted(a.items()), sorted(b.items())))
elif kind == 'MeanQualityByCycle':
    a = {int(r[0]): float(r[1]) for r in ours[0][1:]}
    b = {int(num(r['CYCLE'])): num(r['MEAN_QUALITY']) for r in records(picard['HISTOGRAM'])}
    if sorted(a) != sorted(b):
        diffs.append('cycles differ: ours %d picard %d' % (len(a), len(b)))
    for c in a:
        if c in b and abs(a[c] - b[c]) > 1.5e-6:
            diffs.append('cycle %d: ours %f picard %f' % (c, a[c], b[c]))
elif kind == 'BaseDistributionByCycle':
    compare_rows(records(ours[0]), records(picard['METRICS']), ['READ_END', 'CYCLE'], [],
                 ['PCT_A', 'PCT_C', 'PCT_G', 'PCT_T', 'PCT_N'], 1.5e-6)
elif kind == 'InsertSize':
    exact = ['MEDIAN_INSERT_SIZE', 'MEDIAN_ABSOLUTE_DEVIATION', 'MIN_INSERT_SIZE', 'MAX_INSERT_SIZE', 'READ_PAIRS'] + \
        ['WIDTH_OF_%d_PERCENT' % p for p in (10, 20, 30, 40, 50, 60, 70, 80, 90, 99)]
    compare_rows(records(ours[0]), records(picard['METRICS']), ['PAIR_ORIENTATION'], exact,
                 ['MEAN_INSERT_SIZE', 'STANDARD_DEVIATION'])
    oh = records(ours[1])
    ph = {int(r['insert_size']): r for r in records(picard['HISTOGRAM'])}
    if len(oh) != len(ph):
        diffs.append('histogram sizes: ours %d picard %d' % (len(oh), len(ph)))
    for r in oh:
        t = ph.get(int(r['insert_size']))
        for c in r:
            if c != 'insert_size' and (t is None or num(t.get(c, '0')) != num(r[c])):
                diffs.append('histogram %s %s: ours %s picard %s' % (r['insert_size'], c, r[c], t and t.get(c)))
elif kind == 'AlignmentStat':
    exact = ['TOTAL_READS', 'PF_READS', 'PF_NOISE_READS', 'PF_READS_ALIGNED', 'PF_ALIGNED_BASES',
             'PF_HQ_ALIGNED_READS', 'PF_HQ_ALIGNED_BASES', 'PF_HQ_ALIGNED_Q20_BASES', 'READS_ALIGNED_IN_PAIRS',
             'PF_HQ_MEDIAN_MISMATCHES', 'BAD_CYCLES']
    close = ['PCT_PF_READS', 'PCT_PF_READS_ALIGNED', 'PF_MISMATCH_RATE', 'PF_HQ_ERROR_RATE', 'PF_INDEL_RATE',
             'MEAN_READ_LENGTH', 'PCT_READS_ALIGNED_IN_PAIRS', 'STRAND_BALANCE']
    stat = ['PCT_CHIMERAS', 'PCT_ADAPTER']
    compare_rows(records(ours[0]), records(picard['METRICS']), ['CATEGORY'], exact, close)
    compare_rows(records(ours[0]), records(picard['METRICS']), ['CATEGORY'], [], stat, 0.002)
elif kind == 'GCBias':
    # Detail table (ours.txt / picard.txt) and summary (ours and Picard's summary
    # files as the fourth and fifth arguments).
    key = ['ACCUMULATION_LEVEL', 'READS_USED', 'GC', 'SAMPLE', 'LIBRARY', 'READ_GROUP']
    compare_rows(records(ours[0]), records(picard['METRICS']), key, ['WINDOWS', 'READ_STARTS', 'MEAN_BASE_QUALITY'],
                 ['NORMALIZED_COVERAGE', 'ERROR_BAR_WIDTH'])
    ours_s = ours_tables(sys.argv[4])
    picard_s = picard_sections(sys.argv[5])
    key = ['ACCUMULATION_LEVEL', 'READS_USED', 'SAMPLE', 'LIBRARY', 'READ_GROUP']
    # Expected difference: windows of GC 50 add to both dropouts here, to the
    # AT dropout only in Picard. GC_DROPOUT is compared with that share taken off.
    summary = records(ours_s[0])
    detail = records(ours[0])
    for r in summary:
        rows = [d for d in detail if all(d[k] == r[k] for k in key)]
        wt = sum(num(d['WINDOWS']) for d in rows)
        rt = sum(num(d['READ_STARTS']) for d in rows)
        share = 0.0
        for d in rows:
            if d['GC'] == '50' and wt > 0 and rt > 0:
                share = max(0.0, (num(d['WINDOWS']) / wt - num(d['READ_STARTS']) / rt) * 100)
        r['GC_DROPOUT'] = '%.6f' % (num(r['GC_DROPOUT']) - share)
    compare_rows(summary, records(picard_s['METRICS']), key, ['WINDOW_SIZE', 'TOTAL_CLUSTERS', 'ALIGNED_READS'],
                 ['AT_DROPOUT', 'GC_DROPOUT', 'GC_NC_0_19', 'GC_NC_20_39', 'GC_NC_40_59', 'GC_NC_60_79', 'GC_NC_80_100'],
                 2e-6)
else:
    sys.exit('unknown kind ' + kind)

for d in diffs[:40]:
    print(d)
sys.exit(1 if diffs else 0)
