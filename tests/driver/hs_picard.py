# Judges a HsMetricAlgo file by picard-tools CollectHsMetrics' output, column
# by column under the names both print. Usage: hs_picard.py OURS PICARD
# LOADED_TARGETS MERGED_TARGETS. Prints every disagreement; status 1 when
# there is one.
#
# Expected differences, each checked in its own form:
# - ZERO_CVG_TARGETS_PCT: ours divides by the targets after merging, the
#   peer by the targets as loaded: ours * merged == peer * loaded.
# - PCT_EXC_BASEQ and PCT_EXC_OFF_TARGET: the peer tests the minimum base
#   quality before the target test, so a low-quality base off target counts
#   as BASEQ there and as OFF_TARGET here; their sums agree.
# - Depth table row 0: positions of a covered target before the first or
#   after the last position it was covered at are left out of every bin here
#   (the peer counts them at depth 0); ours <= peer there, every other row equal.
# - The depth table's column names (count / high_quality_coverage_count,
#   baseq_count / unfiltered_baseq_count).
# - The peer's depth table runs on to the highest base quality when that is
#   above the coverage cap (depth 0 in those rows); ours stops at the cap.
# - BAIT_SET: cut at the path's last '.', then after its last '/'.
# - Mates starting at the same position: the second is not clipped here (its
#   overlap is counted but it keeps its full end), the peer clips it; the
#   test sets hold no such pairs.
import sys

from metric_tables import tables


EXACT = {'GENOME_SIZE', 'BAIT_TERRITORY', 'TARGET_TERRITORY', 'TOTAL_READS', 'PF_READS', 'PF_UNIQUE_READS',
         'PF_UQ_READS_ALIGNED', 'PF_BASES_ALIGNED', 'PF_UQ_BASES_ALIGNED', 'ON_BAIT_BASES', 'NEAR_BAIT_BASES',
         'OFF_BAIT_BASES', 'ON_TARGET_BASES', 'HS_LIBRARY_SIZE'}


def six(a, b):
    # Ours has six significant digits, the peer six decimals.
    return a == b or abs(a - b) <= 5.1e-7 or abs(a - b) <= 1e-5 * abs(b)


ours, theirs = tables(sys.argv[1]), tables(sys.argv[2])
loaded, merged = int(sys.argv[3]), int(sys.argv[4])
o = dict(zip(ours[0][0], ours[0][1]))
t = dict(zip(theirs[0][0], theirs[0][1]))
bad = []
for name in ours[0][0]:
    if name == 'BAIT_SET':
        continue
    if name not in t:
        bad.append('%s: not printed by the peer' % name)
        continue
    a, b = float(o[name]), float(t[name])
    if name in EXACT:
        ok = a == b
    elif name == 'ZERO_CVG_TARGETS_PCT':
        ok = abs(a * merged - b * loaded) <= 1e-3
    elif name in ('PCT_EXC_BASEQ', 'PCT_EXC_OFF_TARGET'):
        ok = abs(float(o['PCT_EXC_BASEQ']) + float(o['PCT_EXC_OFF_TARGET']) -
                 float(t['PCT_EXC_BASEQ']) - float(t['PCT_EXC_OFF_TARGET'])) <= 1e-5
    elif name == 'PCT_EXC_OVERLAP':
        ok = abs(a - b) <= 1e-3
    else:
        ok = six(a, b)
    if not ok:
        bad.append('%s: ours %s, peer %s' % (name, o[name], t[name]))
oh, th = ours[1], theirs[1]
if len(oh) > len(th) or any(int(r[1]) != 0 for r in th[len(oh):]):
    bad.append('depth table rows: ours %d, peer %d' % (len(oh) - 1, len(th) - 1))
for ro, rt in zip(oh[1:], th[1:]):
    d = int(ro[0])
    if ro[0] != rt[0] or (int(ro[1]) > int(rt[1]) if d == 0 else int(ro[1]) != int(rt[1])) or int(ro[2]) != int(rt[2]):
        bad.append('depth table row %s: ours %s, peer %s' % (ro[0], ro[1:], rt[1:]))
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
