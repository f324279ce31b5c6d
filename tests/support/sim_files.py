"""What the copy-number set simulators share: making a set once per output
folder, shell commands run in it, and FASTA files.

    import sim_files
    out = sim_files.start(folder, "ok 2\\n")   # exits when the set is made
    ...
    sim_files.finish(out, "ok 2\\n")
"""
import os
import subprocess
import sys


def start(out, version):
    """Ends the process when OUT/done holds version (the set is made);
    otherwise makes the folder and returns it."""
    done = os.path.join(out, "done")
    if os.path.exists(done) and open(done).read() == version:
        sys.exit(0)
    os.makedirs(out, exist_ok=True)
    return out


def finish(out, version):
    with open(os.path.join(out, "done"), "w") as f:
        f.write(version)


def shell(out, cmd):
    """Runs cmd with bash in out; a failure ends the script."""
    subprocess.run(cmd, shell=True, check=True, cwd=out, executable="/bin/bash")


def write_fa(path, seqs):
    """seqs: (name, sequence) pairs, written 60 bases a line."""
    with open(path, "w") as f:
        for c, s in seqs:
            f.write(">%s\n" % c)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


def pairs_bam(out, haps, pairs, insert, seeds, read_group, bam, threads):
    """dwgsim read pairs of 2 x 100 bases (insert size insert, low error
    rates, no mutations) from OUT/<hap>.fa for each of haps, pairs[i] pairs
    with seed seeds[i], each read named after its haplotype; then bwa mem
    with the read group line (tabs written as \\t) into the sorted BAM."""
    for h, n, z in zip(haps, pairs, seeds):
        shell(out, "dwgsim -o 1 -1 100 -2 100 -d %d -s 30 -N %d -e 0.002 -E 0.003 -r 0 -R 0 -y 0 -H -z %d %s.fa %s "
              ">/dev/null 2>&1" % (insert, n, z, h, h))
        for e in ("1", "2"):
            shell(out, "zcat %s.bwa.read%s.fastq.gz | awk 'NR %% 4 == 1 { sub(/^@/, \"@%s_\") } { print }' > %s_r%s.fq"
                  % (h, e, h, h, e))
    for e in ("1", "2"):
        shell(out, "cat %s > r%s.fq" % (" ".join("%s_r%s.fq" % (h, e) for h in haps), e))
    shell(out, "bwa mem -t %d -R '%s' ref.fa r1.fq r2.fq 2>/dev/null | samtools sort -o %s - 2>/dev/null"
          % (threads, read_group, bam))
