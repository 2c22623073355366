package net.velto;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * The Java side of the benchmark: runs a tape through libYarmicJava with empty callback methods,
 * several times, and prints the median rate, with the process's RSS at a tenth of the first run
 * and at its end.
 *   YarmicBench <decoder library> <tape> <runs>
 * Output: "java <messages> <median seconds> <messages per second> <rss KiB at 10%> <rss KiB at end>"
 */
public class YarmicBench extends YarmicClass {
    long count;
    long mark = -1;
    long rssAtMark;

    void tick() {
        if (++count == mark) rssAtMark = rss();
    }

    static long rss() {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        } catch (Exception e) {
            return -1;
        }
        return -1;
    }

    @Override public int cbStatus(String[] s) { tick(); return 0; }
    @Override public int cbExgQuoteEquity(String a) { tick(); return 0; }
    @Override public int cbExgQuoteOption(String a, String b, String c, String d, String e) { tick(); return 0; }
    @Override public int cbMMQuoteEquity(String a, String b) { tick(); return 0; }
    @Override public int cbMMQuoteOption(String a, String b, String c, String d, String e, String f) { tick(); return 0; }
    @Override public int cbTradeEquity(String a) { tick(); return 0; }
    @Override public int cbTradeOption(String a, String b, String c, String d, String e) { tick(); return 0; }
    @Override public int cbCategoryEquity(int i, int n, String a, String[] b, String[] c, String[] d, String e) { tick(); return 0; }
    @Override public int cbCategoryOption(int i, int n, String a, String[] b, String[] c, String[] d, String e, String f,
                                          String g, String h, String k) { tick(); return 0; }
    @Override public int cbSymbolChangeEquity(String a, String b) { tick(); return 0; }
    @Override public int cbSymbolChangeOption(String a, String b, String c, String d, String e, String f, String g,
                                              String h, String i, String j) { tick(); return 0; }
    @Override public int cbSymbolSpinEquity(String a) { tick(); return 0; }
    @Override public int cbSymbolSpinOption(String a, String b, String c, String d, String e) { tick(); return 0; }

    public static void main(String[] args) {
        YarmicBench b = new YarmicBench();
        if (b.LoadYarmic(args[0]) == 0) {
            System.err.println("cannot load " + args[0]);
            System.exit(2);
        }
        int runs = Math.max(1, Integer.parseInt(args[2]));
        double[] seconds = new double[runs];
        long messages = 0;
        long rssEnd = 0;
        for (int i = 0; i < runs; ++i) {
            b.count = 0;
            long t0 = System.nanoTime();
            int rc = b.ProcessTape(args[1], 0L, 0, 0);
            long t1 = System.nanoTime();
            if (rc != 0) {
                System.err.println("run returned " + rc);
                System.exit(1);
            }
            messages = b.count;
            seconds[i] = (t1 - t0) / 1e9;
            if (i == 0) {
                rssEnd = rss();
                b.mark = messages / 10; // the later runs sample RSS at a tenth of the tape
            }
        }
        Arrays.sort(seconds);
        double median = seconds[runs / 2];
        System.out.printf("java %d %.6f %.0f %d %d%n", messages, median, median > 0 ? messages / median : 0.0,
                          b.rssAtMark, rssEnd);
    }
}
