# Edits the SAM text of the read-metrics set (stdin to stdout) into the
# whole-genome coverage set: pairs whose names end in 3 get mapping quality
# 0, pairs whose names end in 5 keep read 1 only, marked as having an
# unmapped mate, and the pairs starting in [60000, 60400) are copied 150
# times under new names, which makes a region of more than 300x.
import sys

copies = []
for line in sys.stdin:
    if line.startswith('@'):
        sys.stdout.write(line)
        continue
    f = line.rstrip('\n').split('\t')
    flag, pos = int(f[1]), int(f[3])
    if f[0].endswith('3'):
        f[4] = '0'
    if f[0].endswith('5') and flag & 0x1:
        if flag & 0x80:
            continue
        flag |= 0x8
        f[1] = str(flag)
    sys.stdout.write('\t'.join(f) + '\n')
    if 60000 <= pos < 60400 and flag & 0x2 and not flag & 0xF00:
        copies.append(f)
for i in range(150):
    for f in copies:
        g = list(f)
        g[0] = 'deep%d_%s' % (i, f[0])
        sys.stdout.write('\t'.join(g) + '\n')
