"""Reads of the simulated tumor/normal sets (rudoz_sim.py, rudoz_indel_sim.py).

setup(argv, length, seed) reads the arguments "OUTDIR [LENGTH] [SEED]" and
ends the script when OUTDIR/done exists; simulate(out, runs, seed, rg) writes <sample lower case>.bam (+ .bai) into
out for each sample of runs ({sample: [(tag, genome, coverage[, (insert, sd)]),
...]}): each genome is read by its own dwgsim run (100+100 bases, insert
350 +- 30 unless given,
0.05% error, seeds seed * 100 + 1, + 2, ... in order), read names prefixed
with "<sample>_<tag>_", and the pairs are aligned by bwa mem with the read
group "@RG\\tID:<sample>\\tSM:<sample>" + rg, then sorted and indexed.
"""
import gzip, os, random, subprocess, sys


def setup(argv, length, seed):
    """(out, length, seed, rng, path of a name in out, shell runner in out)."""
    out = argv[1]
    L = int(argv[2]) if len(argv) > 2 else length
    seed = int(argv[3]) if len(argv) > 3 else seed
    if os.path.exists(os.path.join(out, "done")):
        sys.exit(0)
    os.makedirs(out, exist_ok=True)
    def sh(cmd):
        subprocess.run(cmd, shell=True, check=True, cwd=out)
    return out, L, seed, random.Random(seed), lambda n: os.path.join(out, n), sh


def write_fa(path, seq):
    with open(path, "w") as f:
        f.write(">c\n")
        s = "".join(seq)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")


def simulate(out, runs, seed, rg=""):
    P = lambda n: os.path.join(out, n)
    def sh(cmd):
        subprocess.run(cmd, shell=True, check=True, cwd=out)
    run_seed = seed * 100
    for sample, parts in runs.items():
        r1 = open(P(sample + "_1.fq"), "w")
        r2 = open(P(sample + "_2.fq"), "w")
        for part in parts:
            tag, seq, cov = part[:3]
            insert, sd = part[3] if len(part) > 3 else (350, 30)
            run_seed += 1
            name = sample + "_" + tag
            write_fa(P(name + ".fa"), seq)
            sh("dwgsim -H -r 0 -R 0 -y 0 -n 0 -e 0.0005 -E 0.0005 -C %d -1 100 -2 100 -d %d -s %d -z %d -o 1 "
               "%s.fa %s >/dev/null 2>&1" % (cov, insert, sd, run_seed, name, name))
            for i, dst in ((1, r1), (2, r2)):
                with gzip.open(P("%s.bwa.read%d.fastq.gz" % (name, i)), "rt") as f:
                    for n, line in enumerate(f):
                        if n % 4 == 0:
                            line = "@" + name + "_" + line[1:].split("/")[0].rstrip() + "\n"
                        dst.write(line)
                os.remove(P("%s.bwa.read%d.fastq.gz" % (name, i)))
            for suf in (".fa", ".mutations.txt", ".mutations.vcf"):
                if os.path.exists(P(name + suf)):
                    os.remove(P(name + suf))
        r1.close()
        r2.close()
        # TN_READS_THREADS: threads of the mapper and the sort (default 2).
        th = int(os.environ.get("TN_READS_THREADS", "2"))
        sh("bwa mem -t %d -R '@RG\\tID:%s\\tSM:%s%s' ref.fa %s_1.fq %s_2.fq 2>/dev/null | "
           "samtools sort -@%d -o %s.bam - 2>/dev/null && samtools index %s.bam" % (th, sample, sample, rg, sample, sample,
                                                                                   th, sample.lower(), sample.lower()))
        os.remove(P(sample + "_1.fq"))
        os.remove(P(sample + "_2.fq"))
