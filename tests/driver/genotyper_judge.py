# A normalised call set against a normalised truth, allele by allele
# (POS, REF, ALT), calls kept at QUAL >= 20.
#
#   python3 genotyper_judge.py TRUTH CALLS TRUTH_COLS CALL_COLS [MIN_DP]
#
# Prints one line per kind ("snv", "indel" up to 20 bp: truth calls matched
# recall precision F1), then "gt" with the genotype concordance of the
# matched sites per sample (the sample columns given as comma-separated
# 0-based indexes), then "snvkeys" with the SNV keys of the calls. With
# MIN_DP every record counts (no QUAL cut) and "gt" covers the matched sites
# whose INFO DP is at least MIN_DP.
import sys
def gt_of(field):
    g = field.split(':')[0].replace('|', '/')
    return '/'.join(sorted(g.split('/')))
def load(path, minq, cols, mindp):
    out = {}
    for line in open(path):
        if line.startswith('#'):
            continue
        f = line.rstrip('\n').split('\t')
        if f[4] in ('.', '*'):
            continue
        if minq is not None and (f[5] == '.' or float(f[5]) < minq):
            continue
        if mindp is not None:
            dp = [int(x[3:]) for x in f[7].split(';') if x.startswith('DP=')]
            if not dp or dp[0] < mindp:
                continue
        out[(f[1], f[3], f[4])] = [gt_of(f[9 + c]) if len(f) > 9 + c else '.' for c in cols]
    return out
def kind(k):
    r, a = k[1], k[2]
    if len(r) == 1 and len(a) == 1:
        return 'snv'
    if abs(len(r) - len(a)) <= 20 and (len(r) == 1 or len(a) == 1):
        return 'indel'
    return 'other'
tcols = [int(c) for c in sys.argv[3].split(',')]
ccols = [int(c) for c in sys.argv[4].split(',')]
mindp = int(sys.argv[5]) if len(sys.argv) > 5 else None
truth = {k: v for k, v in load(sys.argv[1], None, tcols, None).items() if any(g != '0/0' for g in v)}
calls = load(sys.argv[2], None if mindp is not None else 20, ccols, mindp)
for t in ('snv', 'indel'):
    T = {k for k in truth if kind(k) == t}
    C = {k for k in calls if kind(k) == t}
    tp = len(T & C)
    rec = tp / len(T) if T else 0
    prec = tp / len(C) if C else 0
    f1 = 2 * rec * prec / (rec + prec) if tp else 0
    print('%s %d %d %d %.4f %.4f %.4f' % (t, len(T), len(C), tp, rec, prec, f1))
tp = [k for k in calls if k in truth]
print('gt ' + ' '.join('%.4f' % (sum(calls[k][i] == truth[k][i] for k in tp) / len(tp) if tp else 0)
                        for i in range(len(tcols))))
print('snvkeys ' + ' '.join(':'.join(k) for k in sorted(calls) if kind(k) == 'snv'))
