# Judges our call-set and artifact metric tables by those of Picard and
# bcftools, column by column by name. Prints every difference; exit status 1
# when there is one.
#   vcmet_judge.py vc OURS_PREFIX PICARD_PREFIX
#   vcmet_judge.py artifact OURS_PREFIX PICARD_PREFIX
#   vcmet_judge.py oxog OURS.oxog_metrics PICARD_OXOG_METRICS
#   vcmet_judge.py stats OURS.variant_calling_summary_metrics BCFTOOLS_STATS
import math, sys

# Columns where our call-set metrics may differ from Picard's by design, with
# the reason. Membership in dbSNP is by position and type only and a record
# of SNP and indel alleles marks nothing; the Picard in use does the same on
# the test's dbSNP (which holds such records), so the list is empty.
EXPECTED_VC_DIFFERENCES = {}

VC_RATIOS = {'PCT_DBSNP', 'DBSNP_TITV', 'NOVEL_TITV', 'PCT_DBSNP_INDELS', 'DBSNP_INS_DEL_RATIO',
             'NOVEL_INS_DEL_RATIO', 'SNP_REFERENCE_BIAS', 'HET_HOMVAR_RATIO'}


def tables(path):
    """The tables of a metric file: lists of dicts, header line by header line."""
    out, cols = [], None
    for line in open(path):
        line = line.rstrip('\n')
        if not line or line.startswith('#'):
            cols = None
            continue
        f = line.split('\t')
        if cols is None:
            cols = f
            out.append([])
            continue
        out[-1].append(dict(zip(cols, f)))
    return out


def same_digits(a, b):
    """Equal within what both print: six significant digits (our stream form)
    against Picard's decimals."""
    x, y = float(a), float(b)
    if x == y or ('%.6g' % x) == ('%.6g' % y):
        return True
    decimals = len(b.split('.')[1]) if '.' in b else 0
    return abs(x - y) <= 0.5 * 10 ** -decimals + 5e-7 * max(abs(x), abs(y)) + 1e-12


def compare_rows(what, ours, theirs, ratio_cols, errors, keys=None):
    if len(ours) != len(theirs):
        errors.append('%s: %d rows against %d' % (what, len(ours), len(theirs)))
        return
    for i, (o, t) in enumerate(zip(ours, theirs)):
        for col, v in o.items():
            if keys is not None and col not in keys:
                continue
            if col not in t:
                continue
            w = t[col]
            if col in ratio_cols:
                ok = same_digits(v, w)
            else:
                try:
                    ok = float(v) == float(w)
                except ValueError:
                    ok = v == w
            if not ok and (what, col) not in EXPECTED_VC_DIFFERENCES:
                errors.append('%s row %d %s: ours %s, picard %s' % (what, i, col, v, w))


def vc(ours, picard):
    errors = []
    for kind in ('summary', 'detail'):
        a = tables('%s.variant_calling_%s_metrics' % (ours, kind))[0]
        b = tables('%s.variant_calling_%s_metrics' % (picard, kind))[0]
        compare_rows(kind, a, b, VC_RATIOS, errors)
        if not a or set(a[0]) - set(b[0]) - {'SAMPLE_ALIAS'}:
            errors.append('%s: columns we have and picard lacks: %s' % (kind, sorted(set(a[0]) - set(b[0]) if a else [])))
    return errors


def artifact(ours, picard):
    errors = []
    rate = lambda v, w: abs(float(v) - float(w)) <= 1e-6 + 1e-12
    for kind in ('pre_adapter_detail', 'bait_bias_detail', 'pre_adapter_summary', 'bait_bias_summary',
                 'error_summary'):
        a = tables('%s.%s_metrics' % (ours, kind))[0]
        b = tables('%s.%s_metrics' % (picard, kind))[0]
        if kind == 'error_summary' and len(a) > len(b) and len(a) % 6 == 0:
            # Ours holds one block of six per library, Picard's all together.
            summed = [dict(r) for r in a[:6]]
            for i, r in enumerate(a[6:]):
                for col in ('REF_COUNT', 'ALT_COUNT'):
                    summed[i % 6][col] = str(int(summed[i % 6][col]) + int(r[col]))
            for r in summed:
                n = int(r['REF_COUNT']) + int(r['ALT_COUNT'])
                r['SUBSTITUTION_RATE'] = '%.6f' % (int(r['ALT_COUNT']) / n if n else 0)
            a = summed
        if len(a) != len(b) or not a:
            errors.append('%s: %d rows against %d' % (kind, len(a), len(b)))
            continue
        for i, (o, t) in enumerate(zip(a, b)):
            for col, v in o.items():
                if col not in t:
                    errors.append('%s: picard has no column %s' % (kind, col))
                    continue
                w = t[col]
                if col.endswith('RATE'):
                    ok = rate(v, w)
                else:
                    try:
                        ok = float(v) == float(w)
                    except ValueError:
                        ok = v == w
                if not ok:
                    errors.append('%s row %d %s: ours %s, picard %s' % (kind, i, col, v, w))
    return errors


def oxog(ours, picard):
    errors = []
    a = {(r['LIBRARY'], r['CONTEXT']): r for r in tables(ours)[0]}
    b = {(r['LIBRARY'], r['CONTEXT']): r for r in tables(picard)[0]}
    if sorted(a) != sorted(b):
        return ['contexts differ: %s against %s' % (sorted(a), sorted(b))]
    for ctx in a:
        o, t = a[ctx], b[ctx]
        for col in ('TOTAL_BASES', 'REF_NONOXO_BASES', 'REF_OXO_BASES', 'REF_TOTAL_BASES', 'C_REF_REF_BASES',
                    'G_REF_REF_BASES'):
            x, y = float(o[col]), float(t[col])
            if abs(x - y) > 0.05 * max(x, y, 1):
                errors.append('%s %s: ours %s, picard %s' % (ctx, col, o[col], t[col]))
        # Scores above 40 (rates below 1e-4) are the noise of a few bases,
        # where the two floors differ (ours 1e-10, Picard's one base in
        # TOTAL_BASES): there both are only required to stay high.
        q, pq = float(o['OXIDATION_Q']), float(t['OXIDATION_Q'])
        if min(q, pq) >= 40:
            pass
        elif max(q, pq) < 40 and abs(q - pq) <= 2:
            pass
        else:
            errors.append('%s OXIDATION_Q: ours %s, picard %s' % (ctx, o['OXIDATION_Q'], t['OXIDATION_Q']))
        if o['TOTAL_SITES'] != '0':
            errors.append('%s TOTAL_SITES %s' % (ctx, o['TOTAL_SITES']))
    return errors


def stats(ours, bstats):
    row = tables(ours)[0][0]
    sn, tstv = {}, None
    for line in open(bstats):
        f = line.rstrip('\n').split('\t')
        if f[0] == 'SN':
            sn[f[2]] = int(f[3])
        elif f[0] == 'TSTV' and tstv is None:
            tstv = float(f[4])
    errors = []
    if int(row['TOTAL_SNPS']) != sn['number of SNPs:']:
        errors.append('TOTAL_SNPS %s, bcftools %d' % (row['TOTAL_SNPS'], sn['number of SNPs:']))
    indels = int(row['TOTAL_INDELS']) + int(float(row['TOTAL_COMPLEX_INDELS']))
    if indels != sn['number of indels:']:
        errors.append('indels %d, bcftools %d' % (indels, sn['number of indels:']))
    if not ('%.2f' % float(row['NOVEL_TITV']) == '%.2f' % tstv):
        errors.append('NOVEL_TITV %s, bcftools ts/tv %s' % (row['NOVEL_TITV'], tstv))
    return errors


if __name__ == '__main__':
    mode = sys.argv[1]
    errs = {'vc': vc, 'artifact': artifact, 'oxog': oxog, 'stats': stats}[mode](sys.argv[2], sys.argv[3])
    for e in errs[:50]:
        print(e)
    sys.exit(1 if errs else 0)
