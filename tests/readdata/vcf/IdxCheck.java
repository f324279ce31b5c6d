// Judges ".idx" files with htsjdk.
//   java IdxCheck make linear|tree FILE.vcf   writes FILE.vcf.idx with htsjdk
//   java IdxCheck query FILE.vcf REGIONS      loads FILE.vcf.idx with htsjdk;
//     for each line "contig begin end" (0-based, half-open) of REGIONS it reads
//     the blocks htsjdk returns and prints the record lines in them that
//     overlap the region, then a line "//".
import htsjdk.tribble.index.Block;
import htsjdk.tribble.index.Index;
import htsjdk.tribble.index.IndexFactory;
import htsjdk.variant.vcf.VCFCodec;
import java.io.BufferedReader;
import java.io.File;
import java.io.FileReader;
import java.io.PrintStream;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.util.List;

public class IdxCheck {
  // [start, end) of a VCF line the way tabix takes it.
  static long[] span(String line) {
    String[] f = line.split("\t", 9);
    long s = Long.parseLong(f[1]) - 1;
    long e = s + f[3].length();
    String info = f[7];
    int p = info.startsWith("END=") ? 4 : info.indexOf(";END=");
    if (p >= 0) {
      if (p != 4) p += 5;
      int q = p;
      while (q < info.length() && Character.isDigit(info.charAt(q))) q++;
      if (q > p) {
        long end = Long.parseLong(info.substring(p, q));
        if (end > s) e = end;
      }
    }
    return new long[] {s, e};
  }

  public static void main(String[] args) throws Exception {
    if (args[0].equals("make")) {
      File vcf = new File(args[2]);
      Index idx = args[1].equals("linear") ? IndexFactory.createLinearIndex(vcf, new VCFCodec())
                                           : IndexFactory.createIntervalIndex(vcf, new VCFCodec());
      idx.write(new File(args[2] + ".idx"));
      return;
    }
    Index idx = IndexFactory.loadIndex(args[1] + ".idx");
    PrintStream out = new PrintStream(System.out, false, "UTF-8");
    try (RandomAccessFile data = new RandomAccessFile(args[1], "r");
         BufferedReader regions = new BufferedReader(new FileReader(args[2]))) {
      String r;
      while ((r = regions.readLine()) != null) {
        String[] f = r.split(" ");
        String contig = f[0];
        long beg = Long.parseLong(f[1]), end = Long.parseLong(f[2]);
        if (idx.containsChromosome(contig)) {
          List<Block> blocks = idx.getBlocks(contig, (int) beg + 1, (int) end);
          for (Block b : blocks) {
            byte[] buf = new byte[(int) b.getSize()];
            data.seek(b.getStartPosition());
            data.readFully(buf);
            for (String line : new String(buf, StandardCharsets.UTF_8).split("\n")) {
              if (line.isEmpty() || line.startsWith("#")) continue;
              if (!line.startsWith(contig + "\t")) continue;
              long[] sp = span(line);
              if (sp[0] < end && sp[1] > beg) out.println(line);
            }
          }
        }
        out.println("//");
      }
    }
    out.flush();
  }
}
