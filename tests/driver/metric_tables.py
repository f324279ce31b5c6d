# Reads the tables of a metric file (ours or Picard's): blocks of
# tab-separated rows between empty lines, comment lines left out, trailing
# tabs dropped.


def tables(path):
    blocks, cur = [], []
    for l in open(path):
        l = l.rstrip('\n')
        if l.startswith('#'):
            continue
        if l == '':
            if cur:
                blocks.append(cur)
            cur = []
            continue
        cur.append(l.rstrip('\t').split('\t'))
    if cur:
        blocks.append(cur)
    return blocks
