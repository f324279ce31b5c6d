#!/usr/bin/env python3
"""Independent numpy/scipy recomputation of a copy-number panel of normals.

  cnv_pon_check.py check TABLE PON.h5 [--no_qc] [--num_eigen N]
      Recomputes the panel from the raw read-count table TABLE (the run's
      ".targetWeights" file) and compares it with the HDF5 panel: target
      factors and log-normal matrix within 1e-12 relative; singular values,
      the reduced panel times its pseudo-inverse, the log-normal
      pseudo-inverse times the log-normal matrix and the target variances
      within 1e-9 (quantities that do not depend on the signs LAPACK gives
      the singular vectors). Prints "suspicious: a,b,..." (the samples the
      QC pass names) and "OK"; exits 1 on the first difference.
  cnv_pon_check.py synth OUT SEED
      Writes a read-count table of 30 normals over 240 targets on chr1,
      chr2 and chr10, in which sample S07 has lost its coverage over the
      second quarter of chr2's targets (a sample that the zero filter keeps
      out of the QC panel while its tangent-normalised values are checked).
  cnv_pon_check.py dump PON.h5 PREFIX
      Compares the nine text dump files PREFIX_* with the panel's datasets
      printed at "%g".
  cnv_pon_check.py tangent TABLE PON.h5 OUTDIR
      Tangent-normalises the table's first column (aligned by target name
      to the panel's targets, absent ones 0) against the panel and writes
      pre.txt, beta.txt and tn.txt (one value per line).
"""
import math
import sys

import h5py
import numpy as np
import scipy.linalg


def read_table(path):
    names, targets, rows = [], [], []
    for line in open(path):
        if line.startswith("#"):
            continue
        f = line.strip().split("\t")
        if f[0] == "contig":
            names += f[4:]
            continue
        if len(f) < len(names) + 4:
            continue
        targets.append((f[0], int(f[1], 0), int(f[2], 0), f[3]))
        rows.append([float(x) for x in f[4:4 + len(names)]])
    return names, targets, np.array(rows, dtype=np.float64)


def round_half_away(y):
    t = np.trunc(y)
    return np.where(np.abs(y - t) >= 0.5, t + np.sign(y), t)


def percentile(values, p):
    v = np.sort(np.asarray(values, dtype=np.float64).ravel())
    n = len(v)
    pos = 0.0 if p <= 0 else float(n) if p >= 100 else (n + 1) * p / 100.0
    c = math.floor(pos)
    d = pos - c
    if c < 1:
        return v[0]
    if c >= n:
        return v[-1]
    return v[c - 1] + d * (v[c] - v[c - 1])


def is_zero(x):
    return np.abs(x) < 1e-10


def target_factors(m, p):
    q = m.copy()
    pos = q > 1e-10
    scaled, scale = q.copy(), np.ones_like(q)
    while True:
        small = pos & (scaled < 1)
        if not small.any():
            break
        scaled[small] *= 10
        scale[small] *= 10
    q = np.where(pos, round_half_away(scaled * 1000) / 1000 / scale, round_half_away(q * 1000) / 1000)
    med = np.median(q, axis=1)
    thr = percentile(med, p)
    keep = ~((med - thr) / thr < -1e-5)
    q, med = q[keep], med[keep]
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.where(med[:, None] == 0, 0.0, q / med[:, None])
    return q, med, keep


def filter_log(m, names, idx, a=2.0, b=5.0, c=2.5, d=0.1):
    """idx: row indices (into the kept targets) that stay; names: samples."""
    m = m.copy()
    names = list(names)
    idx = np.arange(m.shape[0]) if idx is None else idx
    T, S = m.shape
    lim = math.ceil(T * a / 100)
    keep = is_zero(m).sum(axis=0) <= lim
    m, names = m[:, keep], [n for n, k in zip(names, keep) if k]
    S = m.shape[1]
    lim = math.ceil(S * b / 100)
    z = is_zero(m).sum(axis=1)
    keep = (z <= lim) & (z < S)
    m, idx = m[keep], idx[keep]
    cm = np.median(m, axis=0)
    up, lo = percentile(cm, 100 - c), percentile(cm, c)
    keep = ~((cm < lo) | (cm > up))
    m, names = m[:, keep], [n for n, k in zip(names, keep) if k]
    for i in range(m.shape[0]):
        zr = is_zero(m[i])
        if zr.any():
            m[i, zr] = np.median(m[i, ~zr])
    lo, up = percentile(m, d), percentile(m, 100 - d)
    m = np.clip(m, lo, up)
    m = np.log2(m / np.median(m, axis=0)[None, :])
    m = m - np.median(np.median(m, axis=0))
    return m, names, idx


def decompose(L, num_eigen):
    u, s, vt = scipy.linalg.svd(L, full_matrices=False, lapack_driver="gesvd")
    pinv = vt.T @ np.diag(1 / s) @ u.T
    k = len(s)
    if num_eigen > 0:
        r = min(num_eigen, k)
    else:
        thr = 0.7 * s.mean()
        r = 0
        while r < k and s[r] > thr:
            r += 1
    red = u[:, :r] * s[:r]
    u2, s2, vt2 = scipy.linalg.svd(red, full_matrices=False, lapack_driver="gesvd")
    red_pinv = vt2.T @ np.diag(1 / s2) @ u2.T
    return s, pinv, red, red_pinv


def tangent(counts, red, red_pinv):
    x = counts.astype(np.float64).copy()
    means = x.mean(axis=0)
    div = np.where(means <= 1e-9, 1e-9, means)
    ratio = x / div[None, :]
    with np.errstate(divide="ignore"):
        x = np.where(ratio < 1e-9, -29.897352853986263, np.log2(np.maximum(ratio, 1e-300)))
    x = x - np.median(x, axis=0)[None, :]
    y = np.where(x <= -28.897352853986263, 0.0, x)
    beta = red_pinv @ y
    tn = x - red @ beta
    return x, beta, tn


def suspicious(tn, contigs, names):
    found, cand = [], list(range(tn.shape[1]))
    f = 0
    while f < len(contigs):
        e = f + 1
        while e < len(contigs) and contigs[e] == contigs[f]:
            e += 1
        L = e - f
        if L >= 4:
            block = 2.0 ** tn[f:e]
            m = np.median(block)
            for j in list(cand):
                w = block[:, j]
                for q in range(4):
                    t = np.median(w[(q * L) // 4:(q * L) // 4 + L // 4])
                    if abs(t - m) >= 0.12:
                        found.append(names[j])
                        cand.remove(j)
                        break
        f = e
    return found


def fail(msg):
    print("MISMATCH:", msg)
    sys.exit(1)


def close(name, got, want, tol):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    if got.shape != want.shape:
        fail("%s shape %s, expected %s" % (name, got.shape, want.shape))
    # Relative to the largest magnitude of the expected values.
    scale = max(np.max(np.abs(want)), 1e-300) if want.size else 1.0
    err = np.max(np.abs(got - want)) / scale if got.size else 0.0
    if not err <= tol:
        fail("%s differs by %g (tolerance %g)" % (name, err, tol))


def strings(ds):
    return [x.decode() if isinstance(x, bytes) else x for x in ds[()]]


def build(table, no_qc, num_eigen):
    names, targets, raw = read_table(table)
    totals = raw.sum(axis=0).astype(np.int64)
    m = raw.copy()
    for j, t in enumerate(totals):
        if t:
            m[:, j] = m[:, j] / float(np.float32(t))
    T0, C0 = m.shape
    q, factors, keep = target_factors(m, 25.0)
    kept_targets = [t for t, k in zip(targets, keep) if k]
    sample_names = list(names)
    removed = []
    if not no_qc:
        L, lnames, idx = filter_log(q, sample_names, None)
        k = min(C0, 20, q.shape[0])
        s, pinv, red, red_pinv = decompose(L, k)
        cols = [sample_names.index(n) for n in sample_names]
        _, _, tn = tangent(q[idx][:, cols], red, red_pinv)
        removed = suspicious(tn, [kept_targets[i][0] for i in idx], sample_names)
        keepc = [j for j, n in enumerate(sample_names) if n not in removed]
        q = q[:, keepc]
        sample_names = [sample_names[j] for j in keepc]
    L, lnames, idx = filter_log(q, sample_names, None)
    s, pinv, red, red_pinv = decompose(L, num_eigen)
    _, _, tn = tangent(q[idx], red, red_pinv)
    var = tn.var(axis=1, ddof=1)
    return dict(names=sample_names, q=q, factors=factors, kept=kept_targets, L=L, lnames=lnames, idx=idx, s=s,
                pinv=pinv, red=red, red_pinv=red_pinv, var=var, removed=removed, targets=targets)


def check(table, pon, no_qc, num_eigen):
    r = build(table, no_qc, num_eigen)
    h = h5py.File(pon, "r")
    close("/target_factors/values", h["/target_factors/values"][()], r["factors"], 1e-12)
    close("/fnt_control_matrix/block0_values", h["/fnt_control_matrix/block0_values"][()], r["q"].T, 1e-12)
    close("/log_normals/block0_values", h["/log_normals/block0_values"][()], r["L"].T, 1e-12)
    if strings(h["/log_normals/block0_items"]) != r["lnames"]:
        fail("panel samples %s, expected %s" % (strings(h["/log_normals/block0_items"]), r["lnames"]))
    if strings(h["/fnt_control_matrix/axis0"]) != r["names"]:
        fail("count samples %s, expected %s" % (strings(h["/fnt_control_matrix/axis0"]), r["names"]))
    close("/log_normals_singular_values", h["/log_normals_singular_values/block0_values"][()], r["s"], 1e-9)
    red = h["/reduced_pon/block0_values"][()].T
    red_pinv = h["/reduced_pon_pinv/block0_values"][()]
    close("reduced_pon x reduced_pon_pinv", red @ red_pinv, r["red"] @ r["red_pinv"], 1e-9)
    pinv = h["/log_normals_pinv/block0_values"][()]
    close("log_normals_pinv x log_normals", pinv @ r["L"], r["pinv"] @ r["L"], 1e-9)
    close("/target_variances/block0_values", h["/target_variances/block0_values"][()], r["var"], 1e-9)
    names = strings(h["/reduced_pon/axis1"])
    want = [r["kept"][i][3] for i in r["idx"]]
    if names != want:
        fail("panel target names differ")
    coords = strings(h["/raw_targets/block0_values"])
    want = sum([[c, str(s + 1), str(e)] for c, s, e, _ in r["targets"]], [])
    if coords != want:
        fail("raw target coordinates differ")
    print("suspicious: " + ",".join(r["removed"]))
    print("OK")


def synth(out, seed):
    rng = np.random.default_rng(seed)
    contigs = [("chr1", 100), ("chr2", 80), ("chr10", 60)]
    eff = rng.gamma(8.0, 1 / 8.0, sum(n for _, n in contigs))
    with open(out, "w") as f:
        f.write("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname")
        names = ["S%02d" % (k + 1) for k in range(30)]
        f.write("".join("\t" + n for n in names) + "\n")
        row = 0
        for c, n in contigs:
            for i in range(n):
                start = 1000 + i * 700
                depth = rng.uniform(0.8, 1.2, 30)
                vals = rng.poisson(400 * eff[row] * depth).astype(float)
                if c == "chr2" and n // 4 <= i < n // 2:
                    vals[6] = 0
                f.write("%s\t%d\t%d\tT%d\t%s\n" % (c, start, start + 600, row, "\t".join("%g" % v for v in vals)))
                row += 1


def dump(pon, prefix):
    h = h5py.File(pon, "r")
    def text(vals):
        return ["%g" % v for v in np.asarray(vals).ravel()]
    def mat(path):
        return [l.rstrip("\n").split("\t") for l in open(path)]
    def cmp(file, want):
        got = mat(prefix + file)
        if got != want:
            fail("%s differs" % file)
    cmp("_inverse.txt", [text(r) for r in h["/log_normals_pinv/block0_values"][()]])
    cmp("_reduced_counts.txt", [text(r) for r in h["/reduced_pon/block0_values"][()].T])
    cmp("_reduced_counts_inverse.txt", [text(r) for r in h["/reduced_pon_pinv/block0_values"][()]])
    cmp("_singular.txt", [[v] for v in text(h["/log_normals_singular_values/block0_values"][()])])
    cmp("_targetVar.txt", [[v] for v in text(h["/target_variances/block0_values"][()])])
    cmp("_targetFactor.txt", [[v] for v in text(h["/target_factors/values"][()])])
    def tl(coords, names):
        c = strings(h[coords])
        return [[c[3 * i], c[3 * i + 1], c[3 * i + 2], n] for i, n in enumerate(strings(h[names]))]
    cmp("_logNormTargetList.txt", tl("/log_normals_targets/block0_values", "/reduced_pon/axis1"))
    cmp("_rawTargetList.txt", tl("/raw_targets/block0_values", "/raw_targets/index"))
    cmp("_targetList.txt", tl("/targets/block0_values", "/target_factors/index"))
    print("OK")


def tangent_files(table, pon, outdir):
    names, targets, raw = read_table(table)
    h = h5py.File(pon, "r")
    panel = strings(h["/reduced_pon/axis1"])
    row = {t[3]: i for i, t in enumerate(targets)}
    col = np.array([raw[row[n], 0] if n in row else 0.0 for n in panel])
    red = h["/reduced_pon/block0_values"][()].T
    red_pinv = h["/reduced_pon_pinv/block0_values"][()]
    pre, beta, tn = tangent(col[:, None], red, red_pinv)
    for name, v in (("pre", pre), ("beta", beta), ("tn", tn)):
        np.savetxt("%s/%s.txt" % (outdir, name), v.ravel(), fmt="%.17g")
    print("OK")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "check":
        no_qc = "--no_qc" in sys.argv
        ne = int(sys.argv[sys.argv.index("--num_eigen") + 1]) if "--num_eigen" in sys.argv else -1
        check(sys.argv[2], sys.argv[3], no_qc, ne)
    elif cmd == "synth":
        synth(sys.argv[2], int(sys.argv[3]))
    elif cmd == "dump":
        dump(sys.argv[2], sys.argv[3])
    elif cmd == "tangent":
        tangent_files(sys.argv[2], sys.argv[3], sys.argv[4])
