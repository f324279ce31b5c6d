# Judges a WgsMetricsAlgo file by picard-tools CollectWgsMetrics' output,
# column by column under the names both print (the peer prints more).
# Usage: wgs_picard.py OURS PICARD. Prints every disagreement; status 1 when
# there is one.
import sys

from metric_tables import tables


def fnum(s):
    return float(s.replace('?', 'nan'))


ours, theirs = tables(sys.argv[1]), tables(sys.argv[2])
bad = []
o_head, o_row = ours[0][0], ours[0][1]
t_head, t_row = theirs[0][0], theirs[0][1]
o = dict(zip(o_head, o_row))
t = dict(zip(t_head, t_row))
for name in o_head:
    if name not in t:
        bad.append('%s: not printed by the peer' % name)
        continue
    a, b = fnum(o[name]), fnum(t[name])
    if name == 'GENOME_TERRITORY':
        ok = a == b
    elif name in ('MEAN_COVERAGE', 'SD_COVERAGE', 'MEDIAN_COVERAGE', 'MAD_COVERAGE'):
        ok = abs(a - b) <= 1e-4 * abs(b) + 1e-12 or float('%.5g' % b) == a
    elif name.startswith('PCT_'):
        ok = abs(a - b) <= 1e-5
    elif name == 'HET_SNP_SENSITIVITY':
        ok = abs(a - b) <= 1e-3
    elif name == 'HET_SNP_Q':
        ok = abs(a - b) <= 1
    else:
        ok = a == b
    if not ok:
        bad.append('%s: ours %s, peer %s' % (name, o[name], t[name]))
# Histograms: the same rows and, under the shared names, the same counts.
oh, th = ours[1], theirs[1]
if len(oh) != len(th):
    bad.append('histogram rows: ours %d, peer %d' % (len(oh) - 1, len(th) - 1))
for col in oh[0][1:]:
    if col not in th[0]:
        bad.append('histogram column %s: not printed by the peer' % col)
        continue
    i, j = oh[0].index(col), th[0].index(col)
    for ro, rt in zip(oh[1:], th[1:]):
        if ro[0] != rt[0] or int(ro[i]) != int(float(rt[j])):
            bad.append('histogram %s at %s: ours %s, peer %s' % (col, ro[0], ro[i], rt[j]))
            break
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
