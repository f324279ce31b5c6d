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
