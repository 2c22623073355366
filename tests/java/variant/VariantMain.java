package net.velto;

/**
 * Runs one variant of the test class (a missing callback, or a heap, too small, big-endian or
 * read-only buffer) against a decoder library: ProcessTape must refuse to start, with a Java
 * exception or the result -2, and the thread must stay usable. Prints "1 passed, 0 failed" or "0 passed, 1 failed".
 * usage: VariantMain <decoder library> <variant name>
 */
public final class VariantMain {
    public static void main(String[] args) {
        String lib = args[0];
        String variant = args[1];
        boolean ok = true;
        StringBuilder why = new StringBuilder();
        YarmicClass y = new YarmicClass();
        if (y.LoadYarmic(lib) == 0) {
            System.out.println("cannot load " + lib);
            System.out.println("0 passed, 1 failed");
            System.exit(1);
        }
        for (int round = 0; round < 2; ++round) {
            int rc = Integer.MIN_VALUE;
            Throwable thrown = null;
            try {
                rc = y.ProcessTape("fake:equity", 0L, 0, 0);
            } catch (Throwable t) {
                thrown = t;
            }
            System.out.println(variant + " round " + round + ": rc=" + rc + " thrown=" + thrown);
            boolean refused = thrown != null || rc == -2;
            if (!refused) {
                ok = false;
                why.append("ProcessTape ran (rc=").append(rc).append(") ");
            }
            if (y.messages != 0) {
                ok = false;
                why.append("callbacks were called ");
            }
            String expect = variant.equals("nomethod") ? "NoSuchMethodError" : "IllegalStateException";
            if (thrown == null || !thrown.getClass().getSimpleName().equals(expect)) {
                ok = false;
                why.append("expected ").append(expect).append(" ");
            }
        }
        // The thread stays usable: natives that need no missing member still answer.
        if (y.APIVersion() == -3) {
            ok = false;
            why.append("library no longer loaded ");
        }
        System.out.println(ok ? "1 passed, 0 failed" : "0 passed, 1 failed: " + why);
        System.exit(ok ? 0 : 1);
    }
}
