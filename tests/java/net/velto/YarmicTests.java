package net.velto;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The Java suite of libYarmicJava: a plain runner that prints one line per test and a closing
 * "N passed, N failed, N skipped" line. Every test runs on a thread of its own, so each starts
 * with a fresh loader, filter and caches (all of them are per thread in the library).
 *
 * usage: YarmicTests <fake library> <fake without ExcludeOpraExch> <Java tests' fake> <libqv.so> <qv_replay>
 *                    <qv_tapewriter> <qv_java_mixed_tape> <qv_java_c_resume> <work folder>
 */
public final class YarmicTests {
    static String FAKE, FAKE_NOEXCL, FAKE_JAVA, LIBQV, REPLAY, TAPEWRITER, MIXED_TAPE, C_RESUME, WORK;
    static int passed, failed, skipped;

    // Offsets in the public records (64-bit layout).
    static final int HDR_LISTEDEXG = 48, HDR_PERMISSIONID = 54, HDR_SESSIONDATE = 16;
    static final int SYS_USERDATA = 0, SYS_STATUS = 44, SYS_STATUSDATA = 48;
    static final int TRADE_PRICE = 0, TRADE_PRICETYPE = 4, TRADE_SIZE = 12, TRADE_RECORDSBACK = 20,
            TRADE_TOTALVOLUME = 48, TRADE_LAST = 72, TRADE_EXT = 84;
    static final int STATUS_RUNNING = 0, STATUS_INITIALIZING = 1, STATUS_COMPLETE = 2,
            STATUS_LOADED_STATE = 7;

    interface Body {
        void run() throws Exception;
    }

    static final class Skip extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Skip(String why) {
            super(why);
        }
    }

    static void test(String name, Body body) {
        AtomicReference<Throwable> error = new AtomicReference<>();
        Thread t = new Thread(() -> {
            try {
                body.run();
            } catch (Throwable e) {
                error.set(e);
            }
        }, name);
        t.start();
        try {
            t.join();
        } catch (InterruptedException e) {
            error.set(e);
        }
        Throwable e = error.get();
        if (e == null) {
            passed++;
            System.out.println("[  OK  ] " + name);
        } else if (e instanceof Skip) {
            skipped++;
            System.out.println("[ SKIP ] " + name + ": " + e.getMessage());
        } else {
            failed++;
            System.out.println("[ FAIL ] " + name + ": " + e);
            e.printStackTrace(System.out);
        }
    }

    static void check(boolean ok, String what) {
        if (!ok) throw new AssertionError(what);
    }

    static void eq(Object want, Object got, String what) {
        if (want == null ? got != null : !want.equals(got)) {
            throw new AssertionError(what + ": want <" + want + "> got <" + got + ">");
        }
    }

    static YarmicClass loaded(String lib) {
        YarmicClass y = new YarmicClass();
        check(y.LoadYarmic(lib) != 0, "LoadYarmic " + lib);
        return y;
    }

    static String hex(ByteBuffer b, int n) {
        StringBuilder sb = new StringBuilder();
        for (int i = 0; i < n; ++i) sb.append(String.format("%02x", b.get(i)));
        return sb.toString();
    }

    static boolean zeros(ByteBuffer b, int from, int n) {
        for (int i = from; i < from + n; ++i) if (b.get(i) != 0) return false;
        return true;
    }

    /** The category calls: index, count, name, names, infos, the first count data texts,
     *  the data array's length and the symbol. */
    static List<String> categories(YarmicClass y) {
        List<String> out = new ArrayList<>();
        y.record = true;
        for (String s : logOf(y, "cbCategoryEquity")) {
            String[] p = s.split("\\|", -1);
            int n = Integer.parseInt(p[2]);
            String[] data = p[6].substring(1, p[6].length() - 1).split(", ", -1);
            out.add(p[1] + " " + p[2] + " " + p[3] + " " + p[4] + " " + p[5] + " "
                    + Arrays.toString(Arrays.copyOf(data, n)) + " " + data.length + " " + p[7]);
        }
        return out;
    }

    static List<String> logOf(YarmicClass y, String method) {
        List<String> out = new ArrayList<>();
        for (String s : y.log) if (s.startsWith(method + "|")) out.add(s);
        return out;
    }

    // -------------------------------------------------------------------------------------
    // Binding and the answers without a library

    static void bindingAndNotLoaded() {
        test("every native binds and answers without a library", () -> {
            YarmicClass y = new YarmicClass();
            eq(-3, y.ProcessTape("fake:equity", 0L, 0, 0), "ProcessTape");
            eq(0, y.LoadYarmic("/nonexistent/libnothing.so"), "LoadYarmic of a missing file");
            eq(0, y.LoadYarmic(null), "LoadYarmic(null)");
            y.UnloadYarmic();
            eq(-3, y.APIVersion(), "APIVersion");
            y.SetSystemUserData(5);
            eq(-3, y.SaveState("/tmp/x", 0), "SaveState");
            eq("", y.GetDefinedString(3, 1), "GetDefinedString");
            eq(-3, y.ExcludeOpraExch(1), "ExcludeOpraExch");
            eq(-3, y.GetSymbolAtom32(), "GetSymbolAtom32");
            eq(1, y.NativeGetExgQuotes(3, "IBM"), "NativeGetExgQuotes");
            String[] mm = y.NativeGetMMQuotes(1, 3, "IBM");
            check(mm != null && mm.length == 0, "NativeGetMMQuotes gives an empty array, not null");
            check(y.NativeGetMMQuotes(1, 3, null).length == 0, "NativeGetMMQuotes(null)");
            eq(1, y.NativeGetLastTrade(3, "IBM"), "NativeGetLastTrade");
            eq(1, y.NativeGetLastTrade(3, null), "NativeGetLastTrade(null)");
            eq(null, y.GetTapeName(), "GetTapeName");
            eq(-3, y.PriceConvert(100, 10, 12), "PriceConvert");
            eq(null, y.PriceFormat(100, 10, 0, false), "PriceFormat");
            eq(-3, y.ListTapes(0), "ListTapes");
            eq(-3, y.ListAPIDLLs(0), "ListAPIDLLs");
            eq(-3, y.SpinSymbols(3, 0, 1, 0), "SpinSymbols");
            y.ProcessReturnValue(0);
            check(y.FilterSymbols(new String[] {"IBM"}), "FilterSymbols(String[])");
            check(y.FilterSymbols("IBM"), "FilterSymbols(String)");
            check(y.FilterSymbolsRange("A", "B"), "FilterSymbolsRange");
            check(y.ExcludeSymbols(new String[] {"IBM"}), "ExcludeSymbols(String[])");
            check(y.ExcludeSymbols("IBM"), "ExcludeSymbols(String)");
            check(!y.FilterSymbols((String) null), "FilterSymbols(null)");
            check(!y.FilterSymbols(new String[] {"A", null}), "FilterSymbols with a null element");
            check(!y.FilterSymbolsRange(null, "B"), "FilterSymbolsRange(null, ...)");
            eq(-3, y.ProcessTape(null, 0L, 0, 0), "ProcessTape(null) without a library");
            eq(0, y.messages, "no callback without a library");
        });

        test("dates without a library set only the given fields", () -> {
            YarmicClass y = new YarmicClass();
            for (int i = 0; i < 16; ++i) y.m_Date.put(i, (byte) 0x5A);
            y.NativeDateFromNDays(51501);
            eq(51501, y.m_Date.getInt(0), "NDays");
            check(zeros(y.m_Date, 4, 12), "the rest of QvDate is zero: " + hex(y.m_Date, 16));
            y.NativeDateFromYMD(2024, 1, 2);
            eq(0, y.m_Date.getInt(0), "NDays after YMD");
            eq((short) 2024, y.m_Date.getShort(4), "Year");
            eq((byte) 1, y.m_Date.get(6), "Month");
            eq((byte) 2, y.m_Date.get(7), "Day");
            check(zeros(y.m_Date, 8, 8), "the rest is zero");
        });

        test("a library loaded on another thread is not loaded on this one", () -> {
            AtomicReference<YarmicClass> other = new AtomicReference<>();
            Thread t = new Thread(() -> other.set(loaded(FAKE)));
            t.start();
            t.join();
            check(other.get() != null, "the other thread loaded");
            YarmicClass y = new YarmicClass();
            eq(-3, y.APIVersion(), "APIVersion");
            eq(-3, y.SaveState("/tmp/x", 0), "SaveState");
            eq(-3, y.PriceConvert(1, 10, 10), "PriceConvert");
            eq(-3, y.ListTapes(0), "ListTapes");
            eq(-3, y.ListAPIDLLs(0), "ListAPIDLLs");
            eq(-3, y.SpinSymbols(3, 0, 0, 0), "SpinSymbols");
            eq(-3, y.ProcessTape("fake:equity", 0L, 0, 0), "ProcessTape");
            eq(0, y.NativeGetMMQuotes(1, 3, "IBM").length, "NativeGetMMQuotes");
        });

        test("loading, optional exports and unloading", () -> {
            YarmicClass y = loaded(FAKE);
            eq(0x0302000B, y.APIVersion(), "APIVersion of the fake");
            eq(1000 + 7, y.ExcludeOpraExch(7), "ExcludeOpraExch through the export");
            eq(-1, y.GetSymbolAtom32(), "GetSymbolAtom32 outside a run");
            check(y.LoadYarmic(FAKE_NOEXCL) != 0, "load the library without ExcludeOpraExch");
            eq(-2, y.ExcludeOpraExch(7), "ExcludeOpraExch without the export");
            eq(0, y.LoadYarmic("/nonexistent/libnothing.so"), "a failed load");
            eq(-3, y.APIVersion(), "a failed load leaves nothing loaded");
            eq(-3, y.ExcludeOpraExch(7), "ExcludeOpraExch after a failed load");
            y.LoadYarmic(FAKE);
            y.UnloadYarmic();
            eq(-3, y.APIVersion(), "APIVersion after UnloadYarmic");
            eq(-3, y.GetSymbolAtom32(), "GetSymbolAtom32 after UnloadYarmic");
        });
    }

    // -------------------------------------------------------------------------------------
    // Values outside a run

    static void values() {
        test("PriceFormat width limit, GetDefinedString out of range, tape name", () -> {
            YarmicClass y = loaded(FAKE);
            eq(null, y.PriceFormat(1234, 12, 256, false), "expandWidth 256");
            String s = y.PriceFormat(1234, 12, 255, false);
            check(s != null && s.length() >= 255, "expandWidth 255 gives >= 255 characters");
            eq("", y.GetDefinedString(300, 1), "table 300");
            eq("", y.GetDefinedString(-1, 1), "table -1");
            eq(null, y.GetTapeName(), "GetTapeName outside a run (negative length)");
            eq(1234, y.PriceConvert(1234, 12, 10), "PriceConvert forwards");
            y.NativeDateFromNDays(51501);
            eq((short) 2024, y.m_Date.getShort(4), "the decoder completes the date");
        });

        test("listings work on a thread that never ran a tape", () -> {
            YarmicClass y = loaded(FAKE);
            List<Long> sizes = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbTapeList")) sizes.add(yy.m_TapeFileInfo.getLong(272));
                return null;
            };
            eq(2, y.ListTapes(0), "ListTapes count");
            eq(Arrays.asList("cbTapeList|/home/YarmicData/20240102.AA.qvb|AA",
                             "cbTapeList|/home/YarmicData/20240103.AB.qvb|AB"), y.log, "tapes");
            eq(Arrays.asList((5L << 30) + 7, 1000L), sizes, "FileSize above 4 GiB");
            eq(51502, y.m_TapeFileInfo.getInt(280), "TapeDate.NDays of the last record");
            y.reset();
            eq(1, y.ListAPIDLLs(0), "ListAPIDLLs count");
            eq(Arrays.asList("cbAPIList|/usr/lib/libqv.so"), y.log, "libraries");
            eq(123456L, y.m_APIDLLFileInfo.getLong(272), "FileSize");
            eq((byte) 3, y.m_APIDLLFileInfo.get(312), "verMajor");
            eq((short) 11, y.m_APIDLLFileInfo.getShort(314), "verBuild");
        });

        test("unloading or loading inside a listing callback is refused", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (yy.messages == 1) {
                    yy.UnloadYarmic();
                    seen.add("load=" + yy.LoadYarmic(FAKE_NOEXCL) + " version=" + Integer.toHexString(yy.APIVersion()));
                }
                return null;
            };
            eq(2, y.ListTapes(0), "the listing went on");
            eq(Arrays.asList("load=0 version=302000b"), seen, "refused inside the listing");
            eq(1000 + 7, y.ExcludeOpraExch(7), "the first library is still the loaded one");
            y.UnloadYarmic();
            eq(-3, y.APIVersion(), "unloading works after the listing");
        });

        test("a listing stops at the callback's non-zero result", () -> {
            YarmicClass y = loaded(FAKE_JAVA);
            y.resultAt = 1;
            eq(1, y.ListTapes(0), "a result of 1 on the first record: a count of 1");
            eq(Arrays.asList("cbTapeList|/tapes/20240101.AA.qvb|AAAAAAAA"), y.log, "an unterminated permission set");
            y.reset();
            y.resultAt = 2;
            eq(2, y.ListAPIDLLs(0), "a result of 1 on the second library");
            eq(2, y.count("cbAPIList"), "two libraries delivered");
        });

        test("a category redefined with more fields gets arrays of its new size", () -> {
            YarmicClass y = loaded(FAKE_JAVA);
            eq(0, y.ProcessTape("jfake:marks", 0L, 0, 0), "result");
            eq(Arrays.asList("5 3 Cat [delta, gamma, f2] [greek, , ] [0.5, , ] 256 AAA",
                             "5 5 Cat [delta, gamma, f2, f3, f4] [greek, , , , ] [0.5, , , , ] 256 AAA"),
               categories(y), "arrays rebuilt for the redefinition");
        });

        test("a listing callback that throws is reported and the listing goes on", () -> {
            YarmicClass y = loaded(FAKE);
            y.throwAt = 1;
            eq(2, y.ListTapes(0), "count");
            eq(2, y.count("cbTapeList"), "both records delivered");
        });
    }

    // -------------------------------------------------------------------------------------
    // End to end on the fake's equity session

    static void equity() {
        test("equity session: counts, strings and buffer bytes", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                ByteBuffer t = yy.m_Trade, h = yy.m_coreHeader;
                if (m.equals("cbTradeEquity")) {
                    seen.add(a[0] + "/" + h.getShort(HDR_LISTEDEXG) + " price=" + t.getInt(TRADE_PRICE)
                             + " type=" + t.get(TRADE_PRICETYPE) + " size=" + t.getInt(TRADE_SIZE)
                             + " back=" + Integer.toHexString(t.getInt(TRADE_RECORDSBACK))
                             + " vol=" + t.getLong(TRADE_TOTALVOLUME) + " last=" + t.getInt(TRADE_LAST)
                             + " ext=" + (t.get(TRADE_EXT + 1) & 0xFF) + " perm=" + h.getShort(HDR_PERMISSIONID)
                             + " session=" + h.getInt(HDR_SESSIONDATE)
                             + " stamp=" + yy.m_Yarmic3Ext.getLong(0) + "," + yy.m_Yarmic3Ext.getLong(8)
                             + "," + yy.m_Yarmic3Ext.getLong(16));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(3, y.count("cbStatus"), "status");
            eq(6, y.count("cbTradeEquity"), "trades");
            eq(4, y.count("cbSymbolSpinEquity"), "spin messages");
            eq(1, y.count("cbExgQuoteEquity"), "exchange quotes");
            eq(2, y.count("cbMMQuoteEquity"), "market-maker quotes");
            eq(2, y.count("cbCategoryEquity"), "categories");
            eq(2, y.count("cbSymbolChangeEquity"), "symbol changes");
            eq(20, y.messages, "all messages");
            eq(Arrays.asList(
                    "IBM/3 price=1500 type=12 size=100 back=12345 vol=5000000100 last=1500 ext=200 perm=7 session=51501 stamp=0,0,0",
                    "IBM/5 price=1510 type=12 size=200 back=12345 vol=5000000200 last=1510 ext=200 perm=7 session=51501 stamp=34201000123,1099511627776,3",
                    "MSFT/3 price=4000 type=12 size=300 back=12345 vol=5000000300 last=4000 ext=200 perm=7 session=51501 stamp=0,0,0",
                    "ZED/0 price=10 type=12 size=5 back=12345 vol=5000000005 last=10 ext=200 perm=7 session=51501 stamp=0,0,0",
                    "NEWS/3 price=700 type=12 size=1 back=12345 vol=5000000001 last=700 ext=200 perm=7 session=51501 stamp=0,0,0",
                    "IBM/3 price=1520 type=12 size=50 back=12345 vol=5000000150 last=1520 ext=200 perm=7 session=51501 stamp=0,0,0"),
               seen, "trades decoded from m_Trade and m_coreHeader");
            eq(Arrays.asList("cbMMQuoteEquity|MMA1|IBM", "cbMMQuoteEquity||IBM"), logOf(y, "cbMMQuoteEquity"),
               "market maker first, \"\" when there is none");
            eq(Arrays.asList("cbSymbolChangeEquity|null|NEWS", "cbSymbolChangeEquity|MSFO|MSFT"),
               logOf(y, "cbSymbolChangeEquity"), "old symbol null for an ADD");
            eq(Arrays.asList("cbSymbolSpinEquity|IBM", "cbSymbolSpinEquity|MSFT", "cbSymbolSpinEquity|IBM",
                             "cbSymbolSpinEquity|ZED"), logOf(y, "cbSymbolSpinEquity"), "spin messages");
        });

        test("buffers: quote records, symbol change, spin, m_Sys only on status", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                ByteBuffer s = yy.m_Sys;
                String sys = "sys status=" + s.getInt(SYS_STATUS) + " data=" + s.getInt(SYS_STATUSDATA)
                             + " ver=" + Integer.toHexString(s.getInt(4)) + " date=" + s.getInt(8);
                if (m.equals("cbStatus")) seen.add(sys);
                if (m.equals("cbExgQuoteEquity")) {
                    ByteBuffer q = yy.m_ExgQuote;
                    seen.add(sys + " | bid=" + q.getInt(20) + " ask=" + q.getInt(16) + " bidsize=" + q.getInt(4)
                             + " tick=" + q.get(35) + " bestbid=" + q.getInt(44) + " bestaskexg="
                             + q.getShort(72) + " bbo=" + q.get(82));
                }
                if (m.equals("cbMMQuoteEquity")) {
                    ByteBuffer q = yy.m_MMQuote;
                    seen.add("mm bid=" + q.getInt(20) + " ask=" + q.getInt(16) + " mmptr=" + (q.getLong(40) != 0)
                             + " type=" + q.get(48) + " qtype=" + q.get(49));
                }
                if (m.equals("cbSymbolChangeEquity")) {
                    ByteBuffer c = yy.m_SymbolChange;
                    seen.add("change status=" + c.get(0) + " char=" + (char) c.get(1) + " oldptr="
                             + (c.getLong(8) != 0) + " oldexg=" + c.getShort(24));
                }
                if (m.equals("cbSymbolSpinEquity")) {
                    ByteBuffer p = yy.m_SymbolSpin;
                    seen.add("spin id=" + p.getInt(0) + " limit=" + p.getInt(4) + " count=" + p.getInt(12));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(Arrays.asList(
                    "sys status=1 data=0 ver=302000b date=51501",
                    "sys status=0 data=0 ver=302000b date=51501",
                    "spin id=0 limit=4 count=0", "spin id=0 limit=4 count=1", "spin id=0 limit=4 count=2",
                    "spin id=0 limit=4 count=3",
                    "sys status=0 data=0 ver=302000b date=51501 | bid=1499 ask=1501 bidsize=10 tick=1 bestbid=1499 bestaskexg=9 bbo=18",
                    "mm bid=1498 ask=1503 mmptr=true type=2 qtype=1",
                    "mm bid=1497 ask=1502 mmptr=false type=2 qtype=1",
                    "change status=0 char=A oldptr=false oldexg=0",
                    "change status=2 char=M oldptr=true oldexg=4",
                    "sys status=2 data=0 ver=302000b date=51501"), seen, "decoded buffers");
        });

        test("categories: names, infos, data texts reset after the call, capped field count", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.startsWith("cbCategory")) {
                    ByteBuffer c = yy.m_Category;
                    // field 8 is a QvString field: its data is a pointer; field 2 is 32-bit -7
                    seen.add("set1=" + c.get(40 + 16) + " type2=" + c.get(80 + 17) + " i32=" + c.getInt(80 + 24)
                             + " price=" + c.getInt(200 + 24) + " dbl=" + c.getDouble(160 + 24));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(Arrays.asList(
                    "12 11 Dividend [unset, f64, f32, fsz, fdbl, fprice, fdate, ftime, fqvs, fidx, fmap] "
                    + "[info, info, , info, info, info, info, info, info, info, info] [, , , text, , , , , CATSTR, , ] 256 MSFT",
                    "12 3 Dividend [unset, f64, f32] [info, info, ] [, , ] 256 IBM"),
               categories(y), "index (the name's atom), count, name, names, infos, texts, symbol; the "
               + "redefined category (three fields) gets arrays of its own size");
            // The three-field message rewrites only its three fields; the rest keep their bytes.
            eq(Arrays.asList("set1=1 type2=2 i32=-7 price=1234 dbl=2.5", "set1=1 type2=2 i32=-7 price=1234 dbl=2.5"),
               seen, "m_Category bytes");

            YarmicClass odd = loaded(FAKE);
            List<String> data = new ArrayList<>();
            odd.hook = (yy, m, a) -> {
                if (m.equals("cbCategoryEquity")) {
                    String[] d = (String[]) a[5];
                    data.add(a[1] + " " + ((String[]) a[3]).length + " " + d.length + " " + d[0] + "/" + d[3]);
                }
                return null;
            };
            eq(0, odd.ProcessTape("fake:odd", 0L, 0, 0), "odd result");
            eq(Arrays.asList("256 256 256 /text"), data, "300 fields: count and arrays capped at 256");
        });

        test("data texts are reset to \"\" for the next call", () -> {
            YarmicClass y = loaded(FAKE);
            AtomicReference<String[]> kept = new AtomicReference<>();
            List<String> after = new ArrayList<>();
            y.record = false;
            // Keep the live array the library passes (not a copy) and look at it afterwards.
            YarmicClass spy = new YarmicClass() {
                @Override
                public int cbCategoryEquity(int idx, int n, String name, String[] names, String[] infos,
                                            String[] data, String sym) {
                    kept.set(data);
                    after.add(data[3] + "," + data[8]);
                    return 0;
                }

                @Override
                public int cbTradeEquity(String sym) {
                    if (kept.get() != null) after.add("next:" + kept.get()[3] + "," + kept.get()[8]);
                    return 0;
                }
            };
            check(spy.LoadYarmic(FAKE) != 0, "load");
            eq(0, spy.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq("text,CATSTR", after.get(0), "texts during the call");
            eq(",", after.get(1), "texts of the first call reset for the second");
            eq("next:,", after.get(2), "texts reset after the call");
            y.UnloadYarmic();
        });

        test("write-back of the symbol's user data", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                ByteBuffer u = yy.m_SymbolUserData;
                if (m.equals("cbTradeEquity") && "IBM".equals(a[0]) && yy.m_coreHeader.getShort(HDR_LISTEDEXG) == 3) {
                    seen.add("trade ud1=" + u.getInt(0) + " atom=" + u.getShort(8));
                    u.putInt(0, u.getInt(0) + 77);
                }
                if (m.equals("cbExgQuoteEquity")) seen.add("quote ud1=" + u.getInt(0));
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(Arrays.asList("trade ud1=0 atom=1", "quote ud1=77", "trade ud1=77 atom=1"), seen,
               "UserData1 written back and seen by later messages");
        });
    }

    // -------------------------------------------------------------------------------------
    // Options

    static void options() {
        test("option session: strings, null parts, old contract of a change, write-back", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbTradeOption")) {
                    ByteBuffer o = yy.m_QvOptionHdr;
                    seen.add(a[1] + " strike=" + o.getInt(36) + " put=" + o.get(44) + " exp=" + o.getInt(48)
                             + " c.ud1=" + yy.m_ContractUserData.getInt(0) + " c.atom=" + yy.m_ContractUserData.getShort(8)
                             + " u.atom=" + yy.m_UnderlyingUserData.getShort(8)
                             + " exg=" + yy.m_coreHeader.getShort(HDR_LISTEDEXG));
                    yy.m_ContractUserData.putInt(0, yy.m_ContractUserData.getInt(0) + 5);
                }
                if (m.equals("cbSymbolChangeOption")) {
                    seen.add("old hdr ds=" + (yy.m_SymbolChangeOptionHdr.getLong(0) != 0) + " exp="
                             + yy.m_SymbolChangeOptionHdr.getInt(48) + " c.ud1=" + yy.m_ContractUserData.getInt(0));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:options", 0L, 0, 0), "result");
            eq(Arrays.asList("cbTradeOption|XYZ|AB|XYZU|XYZS|null", "cbTradeOption|XYZ|AC|null|null|null",
                             "cbTradeOption|QQQ|BD|QQQU|null|null", "cbTradeOption|XYZ|AB|XYZU|XYZS|null"),
               logOf(y, "cbTradeOption"), "option trades (roots of one atom on two exchanges)");
            eq(Arrays.asList("cbSymbolChangeOption|XYZ|XYZ|AB|XYZU|XYZS|null|AA|XYZU|null|null"),
               logOf(y, "cbSymbolChangeOption"), "change with the old contract's strings");
            eq(Arrays.asList(
                    "AB strike=50000 put=1 exp=51000 c.ud1=0 c.atom=1 u.atom=2 exg=10",
                    "AC strike=55000 put=0 exp=51030 c.ud1=0 c.atom=1 u.atom=0 exg=10",
                    "BD strike=60000 put=0 exp=51000 c.ud1=0 c.atom=1 u.atom=2 exg=11",
                    "old hdr ds=true exp=51490 c.ud1=5",
                    "AB strike=50000 put=1 exp=51000 c.ud1=5 c.atom=1 u.atom=2 exg=10"), seen,
               "option header bytes, zeros for a missing underlying, contract write-back");
        });

        test("user spin of option contracts", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbUserSymbolSpinOption")) {
                    seen.add(a[1] + " id=" + yy.m_SymbolSpin.getInt(0) + " strike=" + yy.m_QvOptionHdr.getInt(36)
                             + " c.atom=" + yy.m_ContractUserData.getShort(8) + " u.atom=" + yy.m_UnderlyingUserData.getShort(8));
                    yy.m_ContractUserData.putInt(4, 31);
                }
                if (m.equals("cbTradeOption") && yy.count("cbTradeOption") == 1) seen.add("rc=" + yy.SpinSymbols(65535, 1, 5, 0));
                if (m.equals("cbTradeOption") && yy.count("cbTradeOption") == 2) seen.add("AC ud2=" + yy.m_ContractUserData.getInt(4));
                return null;
            };
            eq(0, y.ProcessTape("fake:options", 0L, 0, 0), "result");
            eq(Arrays.asList("cbUserSymbolSpinOption|XYZ|AB|XYZU|XYZS|null", "cbUserSymbolSpinOption|XYZ|AC|null|null|null",
                             "cbUserSymbolSpinOption|QQQ|BD|QQQU|null|null"), logOf(y, "cbUserSymbolSpinOption"),
               "new strings per spun contract, null for what it lacks");
            eq(Arrays.asList("AB id=5 strike=50000 c.atom=1 u.atom=2", "AC id=5 strike=55000 c.atom=1 u.atom=0",
                             "BD id=5 strike=60000 c.atom=1 u.atom=2", "rc=0", "AC ud2=31"), seen,
               "spin buffers and the contract's user data written back");
        });

        test("option quotes, option category and the tape's option spin", () -> {
            YarmicClass y = loaded(FAKE_JAVA);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbExgQuoteOption")) seen.add("exg bid=" + yy.m_ExgQuote.getInt(20) + " strike=" + yy.m_QvOptionHdr.getInt(36));
                if (m.equals("cbMMQuoteOption")) seen.add("mm bid=" + yy.m_MMQuote.getInt(20));
                if (m.equals("cbCategoryOption")) seen.add("cat " + yy.m_Category.getLong(40 + 24) + " u.atom=" + yy.m_UnderlyingUserData.getShort(8));
                if (m.equals("cbSymbolSpinOption")) seen.add("spin " + yy.m_SymbolSpin.getInt(12) + "/" + yy.m_SymbolSpin.getInt(4)
                                                             + " c.atom=" + yy.m_ContractUserData.getShort(8));
                return null;
            };
            eq(0, y.ProcessTape("jfake:options", 0L, 0, 0), "result");
            List<String> calls = new ArrayList<>();
            for (String s : y.log) {
                if (s.startsWith("cbStatus")) continue;
                if (s.startsWith("cbCategoryOption")) {
                    String[] p = s.split("\\|", -1);
                    String[] d = p[6].substring(1, p[6].length() - 1).split(", ", -1);
                    s = String.join("|", p[0], p[1], p[2], p[3], p[4], p[5], d[0] + "," + d[1], p[7], p[8], p[9], p[10], p[11]);
                }
                calls.add(s);
            }
            eq(Arrays.asList("cbExgQuoteOption|OPQ|AB|UND|SER|SET", "cbMMQuoteOption|MMX|OPQ|AB|UND|SER|SET",
                             "cbCategoryOption|20|2|Greeks|[delta, gamma]|[greek, ]|0.5,|OPQ|AB|UND|SER|SET",
                             "cbSymbolSpinOption|OPQ|AB|UND|SER|SET", "cbSymbolSpinOption|OPQ|CD|null|null|null",
                             "cbTradeOption|OPQ|CD|null|null|null"), calls, "option forms of every message");
            eq(Arrays.asList("exg bid=100 strike=42000", "mm bid=99", "cat 1 u.atom=3", "spin 0/2 c.atom=1", "spin 1/2 c.atom=2"),
               seen, "buffers of the option messages");
        });

        test("state query for an option by its key under listed exchange 10", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbTradeOption")) {
                    int rc = yy.NativeGetLastTrade(10, "XYZ51000P50000");
                    seen.add(a[1] + " rc=" + rc + (rc == 0 ? " last=" + yy.m_State.getInt(28) : ""));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:options", 0L, 0, 0), "result");
            eq(Arrays.asList("AB rc=1", "AC rc=1", "BD rc=1", "AB rc=0 last=260"), seen,
               "found once the change recorded the key");
        });
    }

    // -------------------------------------------------------------------------------------
    // Odd data: big atoms, Latin-1, capped state answers

    static void odd() {
        test("big atoms, Latin-1 texts and capped state answers", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbTradeEquity") && yy.count("cbTradeEquity") == 4) {
                    seen.add("exg rc=" + yy.NativeGetExgQuotes(3, "BIG1") + " count=" + yy.m_State.getShort(0)
                             + " q23=" + yy.m_State.getInt(8 + 20 * 23 + 4));
                    String[] mm = yy.NativeGetMMQuotes(1, 3, "BIG1");
                    seen.add("mm len=" + mm.length + " count=" + yy.m_State.getShort(0) + " first=" + mm[0]
                             + " last=" + mm[511] + " bid511=" + yy.m_State.getInt(8 + 32 * 511 + 4));
                    seen.add("latin rc=" + yy.NativeGetLastTrade(3, "CAF\u00e9"));
                    seen.add("defined " + yy.GetDefinedString(3, 2) + " " + yy.GetDefinedString(300, 1).isEmpty());
                    seen.add("atom32 " + yy.GetSymbolAtom32() + " atom16 " + (yy.m_SymbolUserData.getShort(8) & 0xFFFF));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:odd", 0L, 0, 0), "result");
            eq(Arrays.asList("cbTradeEquity|BIG1", "cbTradeEquity|BIG2", "cbTradeEquity|CAF\u00e9",
                             "cbTradeEquity|BIG1"), logOf(y, "cbTradeEquity"), "two symbols of atom 65535 stay apart");
            eq(Arrays.asList("exg rc=0 count=24 q23=1023",
                             "mm len=512 count=512 first=MMB2 last=MMB2 bid511=2511",
                             "latin rc=0", "defined Bourse \u00e9 true", "atom32 70001 atom16 65535"), seen, "state answers");
        });

        test("hostile records: no symbol, no field array, no option strings, exchange above 255", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbTradeOption")) {
                    seen.add("c.atom=" + yy.m_ContractUserData.getShort(8) + " u.atom=" + yy.m_UnderlyingUserData.getShort(8)
                             + " exg=" + yy.m_coreHeader.getShort(HDR_LISTEDEXG));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:hostile", 0L, 0, 0), "result");
            List<String> calls = new ArrayList<>();
            for (String s : y.log) {
                if (s.startsWith("cbCategory")) {
                    String[] p = s.split("\\|", -1);
                    calls.add(p[0] + "|" + p[1] + "|" + p[2] + "|" + p[3] + "|" + p[4] + "|" + p[5] + "|" + p[7]);
                } else if (!s.startsWith("cbStatus")) {
                    calls.add(s);
                }
            }
            eq(Arrays.asList("cbTradeEquity|HIGH", "cbTradeEquity|LOW", "cbTradeEquity|HIGH", "cbTradeEquity|",
                             "cbTradeEquity|", "cbCategoryEquity|0|0||[]|[]|HIGH",
                             "cbTradeOption|OPT||null|null|null", "cbTradeOption|OPT|LO|U|null|null",
                             "cbMMQuoteEquity||HIGH",
                             "cbSymbolChangeOption|null|OPT||null|null|null|null|null|null|null"), calls,
               "every record delivered with the empty string or null for what it lacks");
            eq(Arrays.asList("c.atom=0 u.atom=0 exg=10", "c.atom=1 u.atom=2 exg=10"), seen, "zeros for missing records");
        });

    }

    // -------------------------------------------------------------------------------------
    // Filters

    static void filters() {
        Object[][] cases = {
            // name, setter, trades of the equity session, spin messages
            {"include array IBM", (Setter) y -> y.FilterSymbols(new String[] {"IBM"}), "IBM,IBM,ZED,IBM", 3},
            {"include one MSFT", (Setter) y -> y.FilterSymbols("MSFT"), "MSFT,ZED", 2},
            {"exclude array IBM", (Setter) y -> y.ExcludeSymbols(new String[] {"IBM"}), "MSFT,NEWS", 1},
            {"exclude one ZED", (Setter) y -> y.ExcludeSymbols("ZED"), "IBM,IBM,MSFT,NEWS,IBM", 3},
            {"range IBM..MSFT", (Setter) y -> y.FilterSymbolsRange("IBM", "MSFT"), "IBM,IBM,MSFT,IBM", 3},
            {"range J.. (no end)", (Setter) y -> y.FilterSymbolsRange("J", ""), "MSFT,ZED,NEWS", 2},
            {"range ..IB (a prefix of IBM)", (Setter) y -> y.FilterSymbolsRange("", "IB"), "", 0},
            {"range IBM..IBM", (Setter) y -> y.FilterSymbolsRange("IBM", "IBM"), "IBM,IBM,IBM", 2},
        };
        for (Object[] c : cases) {
            test("filter: " + c[0], () -> {
                YarmicClass y = loaded(FAKE);
                check(((Setter) c[1]).set(y), "setter accepted");
                eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
                StringBuilder sb = new StringBuilder();
                for (String s : logOf(y, "cbTradeEquity")) {
                    if (sb.length() > 0) sb.append(',');
                    sb.append(s.substring("cbTradeEquity|".length()));
                }
                eq(c[2], sb.toString(), "trades delivered");
                eq(c[3], y.count("cbSymbolSpinEquity"), "spin messages delivered");
                eq(3, y.count("cbStatus"), "status messages are never filtered");
            });
        }

        Object[][] marks = {
            {"none", (Setter) y -> true, "AAA,BBB,CCC,DDD,BBB,DDD", 2},
            {"include AAA and CCC", (Setter) y -> y.FilterSymbols(new String[] {"AAA", "CCC"}), "AAA,CCC", 1},
            {"exclude AAA", (Setter) y -> y.ExcludeSymbols("AAA"), "BBB,CCC,DDD,BBB,DDD", 1},
            {"range B..C", (Setter) y -> y.FilterSymbolsRange("B", "C"), "BBB,BBB", 1},
        };
        for (Object[] c : marks) {
            test("filter after the tape's spin, symbols first seen later, shared atoms: " + c[0], () -> {
                YarmicClass y = loaded(FAKE_JAVA);
                check(((Setter) c[1]).set(y), "setter accepted");
                eq(0, y.ProcessTape("jfake:marks", 0L, 0, 0), "result");
                StringBuilder sb = new StringBuilder();
                for (String s : logOf(y, "cbTradeEquity")) {
                    if (sb.length() > 0) sb.append(',');
                    sb.append(s.substring("cbTradeEquity|".length()));
                }
                eq(c[2], sb.toString(), "trades delivered");
                eq(c[3], y.count("cbSymbolSpinEquity"), "spin messages delivered");
            });
        }

        test("filter: a null element leaves the filter off with the elements before it", () -> {
            YarmicClass y = loaded(FAKE);
            check(!y.FilterSymbols(new String[] {"IBM", null, "MSFT"}), "refused");
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(6, y.count("cbTradeEquity"), "filter off: every trade");
        });

        // A refused call (false) leaves filtering off whatever filter was on before; an empty array
        // names no symbol and is refused too.
        Object[][] refused = {
            {"FilterSymbols((String) null)", (Setter) y -> y.FilterSymbols((String) null)},
            {"ExcludeSymbols((String) null)", (Setter) y -> y.ExcludeSymbols((String) null)},
            {"FilterSymbols((String[]) null)", (Setter) y -> y.FilterSymbols((String[]) null)},
            {"ExcludeSymbols((String[]) null)", (Setter) y -> y.ExcludeSymbols((String[]) null)},
            {"FilterSymbolsRange(null, null)", (Setter) y -> y.FilterSymbolsRange(null, null)},
            {"FilterSymbolsRange(\"A\", null)", (Setter) y -> y.FilterSymbolsRange("A", null)},
            {"FilterSymbols(new String[] {null})", (Setter) y -> y.FilterSymbols(new String[] {null})},
            {"FilterSymbols(new String[] {})", (Setter) y -> y.FilterSymbols(new String[] {})},
            {"ExcludeSymbols(new String[] {})", (Setter) y -> y.ExcludeSymbols(new String[] {})},
        };
        Object[][] earlier = {
            {"include MSFT", (Setter) y -> y.FilterSymbols("MSFT")},
            {"exclude IBM", (Setter) y -> y.ExcludeSymbols(new String[] {"IBM"})},
            {"range IBM..IBM", (Setter) y -> y.FilterSymbolsRange("IBM", "IBM")},
        };
        for (Object[] r : refused) {
            test("filter: refused " + r[0] + " leaves filtering off", () -> {
                for (Object[] e : earlier) {
                    YarmicClass y = loaded(FAKE);
                    check(((Setter) e[1]).set(y), "earlier filter " + e[0] + " accepted");
                    check(!((Setter) r[1]).set(y), "refused after " + e[0]);
                    eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
                    eq(6, y.count("cbTradeEquity"), "every trade after " + e[0]);
                }
            });
        }

        test("filter: kept by the next run; set inside a callback, used by the next run", () -> {
            YarmicClass y = loaded(FAKE);
            check(y.FilterSymbols("MSFT"), "filter");
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "first run");
            eq(2, y.count("cbTradeEquity"), "first run trades");
            y.reset();
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "second run");
            eq(2, y.count("cbTradeEquity"), "second run keeps the filter");
            y.reset();
            y.hook = (yy, m, a) -> {
                if (yy.messages == 1) yy.FilterSymbols(new String[] {"NEWS"});
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "third run");
            y.reset();
            y.hook = null;
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "fourth run");
            eq(Arrays.asList("cbTradeEquity|ZED", "cbTradeEquity|NEWS"), logOf(y, "cbTradeEquity"),
               "the filter set inside a callback holds in the next run");
        });

        test("filter: user spin skips rejected symbols", () -> {
            YarmicClass y = loaded(FAKE);
            check(y.FilterSymbols("MSFT"), "filter");
            List<String> spins = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbStatus") && yy.count("cbStatus") == 2) {
                    spins.add("rc=" + yy.SpinSymbols(65535, 0, 42, 9));
                }
                if (m.equals("cbUserSymbolSpinEquity")) {
                    spins.add(a[0] + " id=" + yy.m_SymbolSpin.getInt(0) + " exg=" + yy.m_coreHeader.getShort(HDR_LISTEDEXG));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(Arrays.asList("MSFT id=42 exg=3", "ZED id=42 exg=0", "rc=0"), spins, "spun symbols");
        });
    }

    interface Setter {
        boolean set(YarmicClass y);
    }

    // -------------------------------------------------------------------------------------
    // Control, exceptions, nesting, lifecycle

    static void control() {
        test("a callback result of 1 at message N stops the run with 1", () -> {
            YarmicClass y = loaded(FAKE);
            y.resultAt = 3;
            eq(1, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(3, y.messages, "no message after the stop");
        });

        test("other results stop the run and become its result", () -> {
            YarmicClass y = loaded(FAKE);
            y.resultAt = 8;
            y.resultValue = -77;
            eq(-77, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
        });

        test("a callback result of 2 restarts the run", () -> {
            YarmicClass y = loaded(FAKE);
            y.resultAt = 3;
            y.resultValue = 2;
            List<Integer> status = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbStatus")) status.add(yy.m_Sys.getInt(SYS_STATUS));
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(Arrays.asList(1, 0, 6, 1, 0, 2), status, "RESTARTING_TAPE then the session again");
        });

        test("an exception in a callback is printed and counts as 0", () -> {
            YarmicClass y = loaded(FAKE);
            y.throwAt = 4;
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(20, y.messages, "the run went on");
            y.reset();
            y.throwAt = -1;
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "the thread runs again");
        });

        test("nested ProcessTape, LoadYarmic and UnloadYarmic are refused inside a run", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (yy.messages == 2) {
                    seen.add("process=" + yy.ProcessTape("fake:equity", 0L, 0, 0));
                    seen.add("load=" + yy.LoadYarmic(FAKE_NOEXCL));
                    yy.UnloadYarmic();
                    seen.add("version=" + Integer.toHexString(yy.APIVersion()));
                    seen.add("excl=" + yy.ExcludeOpraExch(3));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(Arrays.asList("process=-2", "load=0", "version=302000b", "excl=0"), seen, "refusals");
            eq(20, y.messages, "the run completed");
            eq(0x0302000B, y.APIVersion(), "still loaded after the run");
        });

        test("SetSystemUserData inside and after a run; permission set of the tape", () -> {
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbStatus")) {
                    seen.add(((String[]) a[0])[0] + " ud=" + yy.m_Sys.getInt(SYS_USERDATA));
                    yy.SetSystemUserData(1234);
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 55), "result");
            eq(Arrays.asList(" ud=55", "AA ud=1234", "AA ud=1234"), seen,
               "the permission set is remade when the tape's text arrives; UserData written");
            y.SetSystemUserData(99); // after the run: ignored, no write into the ended session
            y.hook = null;
            y.reset();
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "another run");
        });

        test("GetDefinedString: cached in a run, never across runs", () -> {
            YarmicClass y = loaded(FAKE);
            eq("", y.GetDefinedString(5, 5), "outside a run the decoder answers \"\"");
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (yy.messages == 2) {
                    String first = yy.GetDefinedString(5, 5);
                    String again = yy.GetDefinedString(5, 5);
                    seen.add(first + " " + (first == again) + " " + yy.GetDefinedString(300, 1).isEmpty());
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(Arrays.asList("T5-S5 true true"), seen, "the run's text, cached");
        });

        test("state queries: exchange numbers outside their range name no exchange", () -> {
            // IBM is listed on 3: numbers whose low bits read 3 (or 7 for the reporting exchange)
            // must not answer with its state.
            YarmicClass y = loaded(FAKE);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbTradeEquity") && "IBM".equals(a[0]) && seen.isEmpty()) {
                    for (int exg : new int[] {3, 259, 515, -253, 65539}) {
                        seen.add(exg + ": trade " + yy.NativeGetLastTrade(exg, "IBM") + " exg "
                                 + yy.NativeGetExgQuotes(exg, "IBM") + " mm " + yy.NativeGetMMQuotes(7, exg, "IBM").length);
                    }
                    for (int rep : new int[] {7, 65543, -65529}) {
                        seen.add("reporting " + rep + ": mm " + yy.NativeGetMMQuotes(rep, 3, "IBM").length);
                    }
                    int spins = yy.count("cbUserSymbolSpinEquity");
                    seen.add("spin 65539: " + yy.SpinSymbols(65539, 0, 1, 0) + " calls "
                             + (yy.count("cbUserSymbolSpinEquity") - spins));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:equity", 0L, 0, 0), "result");
            eq(Arrays.asList("3: trade 0 exg 0 mm 512", "259: trade 1 exg 1 mm 0", "515: trade 1 exg 1 mm 0",
                             "-253: trade 1 exg 1 mm 0", "65539: trade 1 exg 1 mm 0", "reporting 7: mm 512",
                             "reporting 65543: mm 0", "reporting -65529: mm 0", "spin 65539: -6 calls 0"), seen,
               "answers");
        });

        test("loaded state: reverse lookup rebuilt before the first message", () -> {
            YarmicClass y = loaded(FAKE);
            check(y.FilterSymbols("MSFT"), "filter");
            List<String> seen = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbStatus") && yy.m_Sys.getInt(SYS_STATUS) == STATUS_LOADED_STATE) {
                    int rc = yy.NativeGetLastTrade(3, "IBM");
                    seen.add("rc=" + rc + " last=" + yy.m_State.getInt(28) + " vol=" + yy.m_State.getLong(0)
                             + " type=" + yy.m_State.get(12));
                }
                return null;
            };
            eq(0, y.ProcessTape("fake:loaded", 0L, 0, 0), "result");
            eq(Arrays.asList("rc=0 last=1555 vol=42 type=12"), seen, "last trade found by the spin");
            eq(Arrays.asList("cbTradeEquity|MSFT"), logOf(y, "cbTradeEquity"), "filter marks from the spin");
        });
    }

    // -------------------------------------------------------------------------------------
    // Threads and memory

    static void threadsAndMemory() {
        test("two threads run their own tapes at once", () -> {
            int n = 20000;
            AtomicReference<Throwable> err = new AtomicReference<>();
            int[] counts = new int[2];
            Thread[] ts = new Thread[2];
            for (int i = 0; i < 2; ++i) {
                final int k = i;
                ts[i] = new Thread(() -> {
                    try {
                        YarmicClass y = loaded(FAKE);
                        y.record = false;
                        if (k == 1) y.FilterSymbolsRange("IBM", "IBM");
                        eq(0, y.ProcessTape("fake:many:" + n, 0L, 0, 0), "result");
                        counts[k] = y.count("cbTradeEquity") + y.count("cbExgQuoteEquity") + y.count("cbMMQuoteEquity");
                    } catch (Throwable e) {
                        err.set(e);
                    }
                });
                ts[i].start();
            }
            for (Thread t : ts) t.join();
            if (err.get() != null) throw new AssertionError(err.get());
            eq(n, counts[0], "every message on the unfiltered thread");
            eq(n / 2, counts[1], "IBM (exchanges 3 and 5) on the filtered thread");
        });

        test("memory stays flat over repeated runs", () -> {
            YarmicClass y = loaded(FAKE);
            y.record = false;
            long[] rss = new long[6];
            long[] heap = new long[6];
            for (int i = 0; i < 6; ++i) {
                y.reset();
                eq(0, y.ProcessTape("fake:many:100000", 0L, 0, 0), "result");
                eq(100000, y.messages - y.count("cbStatus"), "messages");
                System.gc();
                heap[i] = Runtime.getRuntime().totalMemory() - Runtime.getRuntime().freeMemory();
                rss[i] = rssKiB();
            }
            System.out.println("    rss KiB per run " + Arrays.toString(rss) + ", heap bytes " + Arrays.toString(heap));
            check(rss[5] - rss[1] < 16 * 1024, "RSS grew by " + (rss[5] - rss[1]) + " KiB");
            check(heap[5] - heap[1] < 16L << 20, "Java heap grew by " + (heap[5] - heap[1]));
        });
    }

    static long rssKiB() throws Exception {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        return 0;
    }

    // -------------------------------------------------------------------------------------
    // The real decoder library

    static String sampleTape() throws Exception {
        return sampleTape("20240102.AA.qvb", 1);
    }

    static String sampleTape(String name, int blocks) throws Exception {
        File dir = new File(WORK, "tapes");
        dir.mkdirs();
        File tape = new File(dir, name);
        if (!tape.exists()) {
            Process p = new ProcessBuilder(TAPEWRITER, "--sample", tape.getPath(), "--blocks", String.valueOf(blocks))
                    .redirectErrorStream(true).start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            if (p.waitFor() != 0 || !tape.exists()) throw new AssertionError("tape writer failed: " + out);
        }
        return tape.getPath();
    }

    /** Runs the C example client on a tape; its summary: result, status, clock and other counts. */
    static Matcher replay(String tape) throws Exception {
        Process p = new ProcessBuilder(REPLAY, LIBQV, tape).redirectErrorStream(true).start();
        String last = null;
        try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null;) if (line.startsWith("result ")) last = line;
        }
        p.waitFor();
        check(last != null, "qv_replay printed its summary");
        Matcher m = Pattern.compile("result (-?\\d+): (\\d+) status messages, (\\d+) clock updates, (\\d+) other messages").matcher(last);
        check(m.matches(), "summary: " + last);
        return m;
    }

    static void libqv() {
        test("libqv: status and clock messages equal the C client's", () -> {
            String tape = sampleTape();
            Matcher m = replay(tape);
            YarmicClass y = loaded(LIBQV);
            y.record = false;
            int[] clock = new int[1];
            List<String> perm = new ArrayList<>();
            y.hook = (yy, mm, a) -> {
                if (mm.equals("cbStatus")) {
                    if (yy.m_Sys.getInt(40) != 0) clock[0]++;
                    perm.add(((String[]) a[0])[0]);
                }
                return null;
            };
            int rc = y.ProcessTape(tape, 0L, 0, 0);
            eq(Integer.parseInt(m.group(1)), rc, "result");
            eq(Integer.parseInt(m.group(2)) + Integer.parseInt(m.group(3)), y.count("cbStatus"), "status + clock messages");
            eq(Integer.parseInt(m.group(3)), clock[0], "clock updates");
            eq(Integer.parseInt(m.group(4)), y.messages - y.count("cbStatus"), "other messages");
            check(!perm.isEmpty(), "status messages seen");
            // The first status comes before the tape header is read; the header's permission set
            // must reach the later ones.
            eq("", perm.get(0), "permission set before the header");
            check(!perm.get(perm.size() - 1).isEmpty(), "the tape's permission set reaches cbStatus: "
                  + perm.subList(0, Math.min(4, perm.size())));
        });

        test("libqv: market messages of a written tape, against the C client", () -> {
            File tape = new File(new File(WORK, "tapes"), "20240102.MSG.qv1");
            tape.getParentFile().mkdirs();
            Process w = new ProcessBuilder(MIXED_TAPE, tape.getPath()).redirectErrorStream(true).start();
            w.getInputStream().readAllBytes();
            eq(0, w.waitFor(), "tape written");
            Matcher m = replay(tape.getPath());
            YarmicClass y = loaded(LIBQV);
            List<String> seen = new ArrayList<>();
            y.hook = (yy, mm, a) -> {
                if (mm.equals("cbTradeEquity")) seen.add("trade " + a[0] + " size=" + yy.m_Trade.getInt(TRADE_SIZE));
                if (mm.equals("cbMMQuoteEquity")) seen.add("mm " + a[0] + " " + a[1] + " bidsize=" + yy.m_MMQuote.getInt(4));
                if (mm.equals("cbCategoryEquity") && yy.count("cbCategoryEquity") == 1) {
                    String[] data = (String[]) a[5];
                    seen.add("category " + a[1] + " " + a[2] + " " + Arrays.toString((String[]) a[3]) + " " + data[1]
                             + " count=" + yy.m_Category.getInt(24));
                }
                return null;
            };
            eq(Integer.parseInt(m.group(1)), y.ProcessTape(tape.getPath(), 0L, 0, 0), "result");
            eq(Integer.parseInt(m.group(4)), y.messages - y.count("cbStatus"), "market messages, as the C client counts them");
            eq(Integer.parseInt(m.group(2)) + Integer.parseInt(m.group(3)), y.count("cbStatus"), "status and clock messages");
            eq(10, y.count("cbTradeEquity"), "trades");
            eq(15, y.count("cbExgQuoteEquity"), "exchange quotes");
            eq(5, y.count("cbMMQuoteEquity"), "market-maker quotes");
            eq(10, y.count("cbCategoryEquity"), "categories");
            List<String> want = new ArrayList<>();
            for (int i = 0; i < 40; ++i) {
                if (i % 4 == 3 && i == 3) want.add("category 3 Misc [Count, Note, Px] n3 count=3");
                if (i % 4 == 1) want.add("trade eDEF size=" + (100 + i));
                if (i % 8 == 4) want.add("mm MMD eABC bidsize=" + (10 + i));
            }
            eq(want, seen, "strings and record bytes of the decoded messages");
        });

        test("libqv: the version, a callback stop and the tape name", () -> {
            String tape = sampleTape();
            YarmicClass y = loaded(LIBQV);
            check(y.APIVersion() == ((3 << 24) | (2 << 16) | 11), "version 3.2.11: " + Integer.toHexString(y.APIVersion()));
            List<String> names = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (yy.messages == 2) names.add(yy.GetTapeName());
                return null;
            };
            y.resultAt = 2;
            eq(1, y.ProcessTape(tape, 0L, 0, 0), "stop at the second message");
            eq(2, y.messages, "messages");
            check(names.get(0) != null && names.get(0).endsWith("20240102.AA.qvb"), "tape name " + names);
            eq(-4, y.ProcessTape(new File(WORK, "19990101.AA.qvb").getPath(), 0L, 0, 0), "a missing tape");
        });

        test("libqv: a name with '/' is a path: what is no regular file is refused at once", () -> {
            YarmicClass y = loaded(LIBQV);
            List<String> status = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (!m.equals("cbStatus")) return null;
                int st = yy.m_Sys.getInt(SYS_STATUS);
                status.add(st + "," + yy.m_Sys.getInt(SYS_STATUSDATA));
                return st == 5 ? 1 : null;  // a wait would mean a live run: stop it there
            };
            eq(-4, y.ProcessTape("/dev/null", 0L, 0, 0), "result");
            eq(Arrays.asList("4,-4"), status, "one ERROR status with -4");
        });

        test("libqv: save a state and resume from it", () -> {
            String tape = sampleTape("20240103.AA.qvb", 6);
            YarmicClass y = loaded(LIBQV);
            String state = new File(WORK, "state-" + ProcessHandle.current().pid() + ".qvs").getPath();
            int[] save = {Integer.MIN_VALUE};
            y.hook = (yy, m, a) -> {
                if (m.equals("cbStatus") && save[0] == Integer.MIN_VALUE && yy.m_Sys.getInt(SYS_STATUS) == STATUS_RUNNING) {
                    save[0] = yy.SaveState(state, 1);
                }
                return null;
            };
            eq(0, y.ProcessTape(tape, 0L, 0, 0), "the saving run");
            if (save[0] == -13) throw new Skip("the decoder library does not save states yet (-13)");
            eq(0, save[0], "SaveState");
            // The C reference: when a plain C client cannot resume this tape either, the
            // decoder library is not there yet.
            String cState = new File(WORK, "c-state-" + ProcessHandle.current().pid() + ".qvs").getPath();
            Process p = new ProcessBuilder(C_RESUME, LIBQV, tape, cState).redirectErrorStream(true).start();
            String c = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
            p.waitFor();
            if (!c.startsWith("save 0 run 0 resume 0 loaded 1")) {
                throw new Skip("the C client does not resume either (" + c + ")");
            }
            check(new File(state).isFile(), "the state file was written");
            y.reset();
            List<Integer> status = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (m.equals("cbStatus")) status.add(yy.m_Sys.getInt(SYS_STATUS));
                return null;
            };
            eq(0, y.ProcessTape(state, 0L, 0, 0), "the resumed run");
            check(status.contains(STATUS_LOADED_STATE), "LOADED_STATE reported: " + status);
            new File(state).delete();
        });

        test("libqv: state queries and spins answer inside a run", () -> {
            String tape = sampleTape();
            YarmicClass y = loaded(LIBQV);
            List<Integer> rcs = new ArrayList<>();
            y.hook = (yy, m, a) -> {
                if (yy.messages == 2) {
                    rcs.add(yy.SpinSymbols(65535, 0, 1, 0));
                    rcs.add(yy.NativeGetLastTrade(3, "IBM"));
                }
                return null;
            };
            eq(0, y.ProcessTape(tape, 0L, 0, 0), "result");
            if (rcs.get(0) == -13) throw new Skip("the decoder library does not spin symbols yet (-13)");
            eq(1, (int) rcs.get(1), "a symbol the sample tape lacks is not found");
        });
    }

    public static void main(String[] args) throws Exception {
        FAKE = args[0];
        FAKE_NOEXCL = args[1];
        FAKE_JAVA = args[2];
        LIBQV = args[3];
        REPLAY = args[4];
        TAPEWRITER = args[5];
        MIXED_TAPE = args[6];
        C_RESUME = args[7];
        WORK = args[8];
        bindingAndNotLoaded();
        values();
        equity();
        options();
        odd();
        filters();
        control();
        threadsAndMemory();
        libqv();
        System.out.println(passed + " passed, " + failed + " failed, " + skipped + " skipped");
        System.exit(failed == 0 ? 0 : 1);
    }
}
