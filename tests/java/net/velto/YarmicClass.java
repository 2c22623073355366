package net.velto;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Test version of the Java class whose natives libYarmicJava implements: the 26 natives, the 18
 * direct buffers and the 17 callback methods, with test hooks (counts per method, a log of the
 * arguments, a result or a throw at message N, and a hook for state queries and filters made
 * inside a callback). Subclasses may override the callbacks: the library looks methods up on the
 * object's runtime class.
 */
public class YarmicClass {
    static {
        String path = System.getProperty("yarmic.lib");
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("YarmicJava");
        }
    }

    // ---- natives -------------------------------------------------------------------------
    public native int ProcessTape(String StringFilename, long pMemoryAddr, int controlFlags, int UserData);
    public native int LoadYarmic(String StringYarmicLib);
    public native void UnloadYarmic();
    public native int APIVersion();
    public native void SetSystemUserData(int UserData);
    public native int SaveState(String szStateFilename, int controlFlags);
    public native String GetDefinedString(int ixTable, int ixString);
    public native int ExcludeOpraExch(int opraId);
    public native int GetSymbolAtom32();
    public native int NativeGetExgQuotes(int exg, String jSymbol);
    public native String[] NativeGetMMQuotes(int reportingExg, int exg, String jSymbol);
    public native int NativeGetLastTrade(int exg, String jSymbol);
    public native String GetTapeName();
    public native int PriceConvert(int lPrice, int PriceType, int PriceTypeNew);
    public native String PriceFormat(int lPrice, int PriceType, int expandWidth, boolean bCommas);
    public native void NativeDateFromNDays(int NDays);
    public native void NativeDateFromYMD(int Year, int Month, int Day);
    public native int ListTapes(int controlFlags);
    public native int ListAPIDLLs(int controlFlags);
    public native int SpinSymbols(int ListedExg, int controlFlags, int spinID, int tempUserData);
    public native void ProcessReturnValue(int returnValue);
    public native boolean FilterSymbols(String[] symbolArray);
    public native boolean FilterSymbols(String jSymbol);
    public native boolean FilterSymbolsRange(String jStartSymbol, String jEndSymbol);
    public native boolean ExcludeSymbols(String[] symbolArray);
    public native boolean ExcludeSymbols(String jSymbol);

    // ---- direct buffers (raw public-header records, native byte order) --------------------
    static ByteBuffer direct(int n) {
        return ByteBuffer.allocateDirect(n).order(ByteOrder.nativeOrder());
    }

    public ByteBuffer m_Sys = direct(104);
    public ByteBuffer m_ExgQuote = direct(88);
    public ByteBuffer m_MMQuote = direct(56);
    public ByteBuffer m_Trade = direct(88); // VARIANT-SMALL
    public ByteBuffer m_Category = direct(10240);
    public ByteBuffer m_SymbolChange = direct(32);
    public ByteBuffer m_SymbolChangeOptionHdr = direct(64);
    public ByteBuffer m_SymbolSpin = direct(24);
    public ByteBuffer m_coreHeader = direct(56);
    public ByteBuffer m_QvOptionHdr = direct(64);
    public ByteBuffer m_SymbolUserData = direct(16);
    public ByteBuffer m_ContractUserData = direct(16);
    public ByteBuffer m_UnderlyingUserData = direct(16);
    public ByteBuffer m_State = direct(16392); // VARIANT-HEAP
    public ByteBuffer m_Date = direct(16);
    public ByteBuffer m_TapeFileInfo = direct(304);
    public ByteBuffer m_APIDLLFileInfo = direct(320);
    public ByteBuffer m_Yarmic3Ext = direct(24);

    // ---- test hooks ------------------------------------------------------------------------
    /** Called for every callback before its result is chosen; a non-null answer is the result. */
    public interface Hook {
        Integer on(YarmicClass y, String method, Object[] args);
    }

    public Hook hook;
    public final Map<String, Integer> counts = new HashMap<>();
    public final List<String> log = new ArrayList<>();
    public boolean record = true;
    public int messages;
    public int resultAt = -1;
    public int resultValue = 1;
    public int throwAt = -1;

    public int count(String method) {
        return counts.getOrDefault(method, 0);
    }

    public void reset() {
        counts.clear();
        log.clear();
        messages = 0;
    }

    protected int on(String method, Object... args) {
        int n = ++messages;
        counts.merge(method, 1, Integer::sum);
        if (record) {
            StringBuilder sb = new StringBuilder(method);
            for (Object a : args) {
                sb.append('|');
                sb.append(a instanceof Object[] ? Arrays.toString((Object[]) a) : String.valueOf(a));
            }
            log.add(sb.toString());
        }
        if (hook != null) {
            Integer r = hook.on(this, method, args);
            if (r != null) return r;
        }
        if (n == throwAt) throw new IllegalStateException("test throw at message " + n);
        if (n == resultAt) return resultValue;
        return 0;
    }

    // ---- callbacks -------------------------------------------------------------------------
    public int cbStatus(String[] status) {
        return on("cbStatus", (Object) status.clone());
    }

    public int cbExgQuoteEquity(String sym) {
        return on("cbExgQuoteEquity", sym);
    }

    public int cbExgQuoteOption(String sym, String ds, String und, String ser, String set) {
        return on("cbExgQuoteOption", sym, ds, und, ser, set);
    }

    public int cbMMQuoteEquity(String mm, String sym) {
        return on("cbMMQuoteEquity", mm, sym);
    }

    public int cbMMQuoteOption(String mm, String sym, String ds, String und, String ser, String set) {
        return on("cbMMQuoteOption", mm, sym, ds, und, ser, set);
    }

    public int cbTradeEquity(String sym) {
        return on("cbTradeEquity", sym);
    }

    public int cbTradeOption(String sym, String ds, String und, String ser, String set) {
        return on("cbTradeOption", sym, ds, und, ser, set);
    }

    public int cbCategoryEquity(int idx, int n, String name, String[] names, String[] infos,
                                String[] data, String sym) {
        return on("cbCategoryEquity", idx, n, name, names.clone(), infos.clone(), data.clone(), sym);
    }

    public int cbCategoryOption(int idx, int n, String name, String[] names, String[] infos,
                                String[] data, String sym, String ds, String und, String ser,
                                String set) {
        return on("cbCategoryOption", idx, n, name, names.clone(), infos.clone(), data.clone(), sym,
                  ds, und, ser, set);
    }

    public int cbSymbolChangeEquity(String old, String sym) {
        return on("cbSymbolChangeEquity", old, sym);
    }

    public int cbSymbolChangeOption(String old, String sym, String ds, String und, String ser,
                                    String set, String ods, String oun, String ose, String oss) {
        return on("cbSymbolChangeOption", old, sym, ds, und, ser, set, ods, oun, ose, oss);
    }

    public int cbSymbolSpinEquity(String sym) {
        return on("cbSymbolSpinEquity", sym);
    }

    public int cbSymbolSpinOption(String sym, String ds, String und, String ser, String set) {
        return on("cbSymbolSpinOption", sym, ds, und, ser, set);
    }

    public int cbUserSymbolSpinEquity(String sym) {
        return on("cbUserSymbolSpinEquity", sym);
    }

    public int cbUserSymbolSpinOption(String sym, String ds, String und, String ser, String set) {
        return on("cbUserSymbolSpinOption", sym, ds, und, ser, set);
    }

    public int cbTapeList(String path, String permSet) {
        return on("cbTapeList", path, permSet);
    }

    public int cbAPIList(String path) { // VARIANT-NOMETHOD
        return on("cbAPIList", path);
    }
}
