/*
 * YarmicAPI.h - public interface of the tape decoder library.
 *
 * Usable from C (C99 and later) and C++. Clients load the decoder library at run time, look up
 * the sYarmic* exports by name (through the function-pointer types at the end of this file) and
 * receive every decoded message through a YarmicCallback.
 *
 * The records below are binary contracts shared by separately built programs: every field keeps
 * its order and width, including the explicit `alignment` members, and the 64-bit layout (Linux,
 * macOS, 64-bit ARM, 64-bit Windows) follows from natural alignment. Records handed to a callback
 * live in the decoder's storage and are valid only during that call. Strings are zero-terminated
 * 8-bit text.
 */
#ifndef YARMIC_API_H
#define YARMIC_API_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Calling convention of the exports and of every callback the library calls: on 32-bit Windows
 * the called function removes its arguments; every other platform has a single convention. */
#if defined(_WIN32) && !defined(_WIN64)
#define QV_STDCALL __stdcall
#else
#define QV_STDCALL
#endif

/* ---------------------------------------------------------------------------------------------
 * Constants
 * ------------------------------------------------------------------------------------------- */

/* DSTIndicator of QvDate: US daylight-saving state of the day. */
#define QvDATE_DST_UNKNOWN 0
#define QvDATE_DST_ON 1
#define QvDATE_DST_OFF 2
#define QvDATE_DST_ONTODAY 3
#define QvDATE_DST_OFFTODAY 4

/* DayOfWeek of QvDate. */
#define QvDOW_SUNDAY 0
#define QvDOW_MONDAY 1
#define QvDOW_TUESDAY 2
#define QvDOW_WEDNESDAY 3
#define QvDOW_THURSDAY 4
#define QvDOW_FRIDAY 5
#define QvDOW_SATURDAY 6

/* ClockUpdateInterval of YarmicSystem: the largest unit of qvTime changed by the last time frame. */
#define QvCLOCK_NOCHANGE 0
#define QvCLOCK_CLOCK 1
#define QvCLOCK_SECOND 2
#define QvCLOCK_MINUTE 3
#define QvCLOCK_HOUR 4

/* Status of YarmicSystem. */
#define QvCORESTATUS_RUNNING 0
#define QvCORESTATUS_INITIALIZING 1
#define QvCORESTATUS_COMPLETE 2
#define QvCORESTATUS_SYNCHRONIZING 3
#define QvCORESTATUS_ERROR 4
#define QvCORESTATUS_WAITFORCOREACCESS 5
#define QvCORESTATUS_RESTARTING_TAPE 6
#define QvCORESTATUS_LOADED_STATE 7
#define QvCORESTATUS_SAVING_STATE 8
#define QvCORESTATUS_SYMBOLSPIN 9
#define QvCORESTATUS_TAPEOPEN 10

/* StatusData with QvCORESTATUS_RUNNING: where the data comes from. A tape file read directly, the
 * tape file behind the shared tape cache, or the cache's memory blocks by the reader's distance
 * from the writer (oldest to current). ACCESS_MEMORY and ACCESS_MB_OLDEST share the value 2. */
#define QvCSRUNMODE_SRC_DISK_FILE 0
#define QvCSRUNMODE_SRC_ACCESS_FILE 1
#define QvCSRUNMODE_SRC_ACCESS_MEMORY 2
#define QvCSRUNMODE_SRC_ACCESS_MB_OLDEST 2
#define QvCSRUNMODE_SRC_ACCESS_MB_LOWER 3
#define QvCSRUNMODE_SRC_ACCESS_MB_UPPER 4
#define QvCSRUNMODE_SRC_ACCESS_MB_SECOND 5
#define QvCSRUNMODE_SRC_ACCESS_MB_CURRENT 6

/* StatusData with QvCORESTATUS_SAVING_STATE (signed: the errors are negative). */
#define QvCSSAVESTATE_CAPTURE 0
#define QvCSSAVESTATE_COMPLETE 1
#define QvCSSAVESTATE_ERR_CREATEFILE (-1)
#define QvCSSAVESTATE_ERR_DISKSPACE (-2)
#define QvCSSAVESTATE_ERR_MEMORY (-3)

/* StatusData with QvCORESTATUS_SYMBOLSPIN: start and end of the spin the tape asks for. */
#define QvCSSYMBOLSPIN_STARTING 0
#define QvCSSYMBOLSPIN_COMPLETE 1

/* Bit of the argument of sYarmicExcludeOpraExch that removes a permission id. */
#define QvPERMID_REMOVE 0x100000

/* NasdaqBidTick of YarmicQuote. */
#define QvQTE_NASDBIDTICK_NA 0
#define QvQTE_NASDBIDTICK_UP 1
#define QvQTE_NASDBIDTICK_DN 2
#define QvQTE_NASDBIDTICK_NO 3

/* Refresh of YarmicQuote: non-zero when the message refreshes state instead of a real-time quote. */
#define QvQTE_REFRESH_REALTIME 0
#define QvQTE_REFRESH_SOURCE 1
#define QvQTE_REFRESH_MISMATCH 2
#define QvQTE_REFRESH_SYNCHRONIZE 3

/* Bits of BBOChangeFlags of YarmicExgQuote. */
#define QvBBOCHANGE_BIDEXG 1
#define QvBBOCHANGE_BIDPRICE 2
#define QvBBOCHANGE_BIDSIZE 4
#define QvBBOCHANGE_ASKEXG 16
#define QvBBOCHANGE_ASKPRICE 32
#define QvBBOCHANGE_ASKSIZE 64

/* MarketMakerType. */
#define QvMMT_UNKNOWN 0
#define QvMMT_REGULAR 1
#define QvMMT_PRIMARY 2
#define QvMMT_PASSIVE 3

/* QuoteType of market-maker quotes. */
#define QvMMQT_UNKNOWN 0
#define QvMMQT_REGULAR 1
#define QvMMQT_PASSIVE 2
#define QvMMQT_SYNDICATE 3
#define QvMMQT_PRESYNDICATE 4
#define QvMMQT_PENALTY 5

/* Bits of PriceFlags of YarmicTrade. */
#define QvTPF_SETLAST 1
#define QvTPF_SETHIGH 2
#define QvTPF_SETLOW 4
#define QvTPF_SETOPEN 8
#define QvTPF_EXGINSERT 16
#define QvTPF_EXGCANCEL 32
#define QvTPF_SETTLEMENT 64

/* Bits of ConditionFlags of YarmicTrade: values the trade condition may not set. */
#define QvTCF_NOLAST 1
#define QvTCF_NOHIGH 2
#define QvTCF_NOLOW 4

/* VolumeType of YarmicTrade: how to read Size. */
#define QvTVT_INCRVOL 0
#define QvTVT_NONINCRVOL 1
#define QvTVT_TOTALVOL 2
#define QvTVT_TOTALVOLx100 3

/* SigHiLoType of QvCTAnalysis. */
#define QvRTA_SIGHL_EQ 0
#define QvRTA_SIGHL_LOWEST 1
#define QvRTA_SIGHL_LOW 2
#define QvRTA_SIGHL_HIGH 3
#define QvRTA_SIGHL_HIGHEST 4

/* QteMatchTypeRGN and QteMatchTypeBBO of QvCTAnalysis. */
#define QvRTA_QMTYPE_NONE 0
#define QvRTA_QMTYPE_BID 1
#define QvRTA_QMTYPE_ASK 2
#define QvRTA_QMTYPE_INSIDE 3
#define QvRTA_QMTYPE_BELOWBID 4
#define QvRTA_QMTYPE_ABOVEASK 5

/* Bits of QteMatchFlagsRGN and QteMatchFlagsBBO of QvCTAnalysis. */
#define QvRTA_QTEMATCHFLAG_OLDER 1
#define QvRTA_QTEMATCHFLAG_CROSSED 2

/* FieldType of QvCategoryField: which member of its `data` union holds the value. */
#define QvCFT_UNKNOWN 0
#define QvCFT_64BIT 1      /* i64Bit */
#define QvCFT_32BIT 2      /* i32Bit */
#define QvCFT_STRINGZ 3    /* StringZ */
#define QvCFT_DOUBLE 4     /* Double */
#define QvCFT_PRICE 5      /* qvPrice */
#define QvCFT_DATE 6       /* qvDate */
#define QvCFT_TIME 7       /* qvTime */
#define QvCFT_QvSTRING 8   /* pqvString */
#define QvCFT_STRING_IDX 9 /* stringTableItem */
#define QvCFT_STRING_MAP 10 /* stringTableItem */

/* Status of YarmicSymbolChange. */
#define QvSS_ADD 0
#define QvSS_DEL 1
#define QvSS_MOD 2

/* ListedExg (all listed exchanges) and controlFlags (symbols or option contracts) of
 * sYarmicSpinSymbols. QvSPIN_ALL_EXGS has the bits of -1 in 16 bits. */
#define QvSPIN_ALL_EXGS 65535
#define QvSPIN_NON_OPTIONS 0
#define QvSPIN_OPTIONS 1

/* MessageType of YarmicMessage. */
#define QvMSG_STATUS 0
#define QvMSG_EXGQUOTE 1
#define QvMSG_MMQUOTE 2
#define QvMSG_TRADE 3
#define QvMSG_CATEGORY 4
#define QvMSG_SYMBOLCHANGE 5
#define QvMSG_SYMBOLSPIN 6

/* State type argument of sYarmicGetStateData. */
#define QvSTATETYPE_OHLCTRADE 1
#define QvSTATETYPE_EXGQUOTES 2
#define QvSTATETYPE_MMQUOTES 3

/* controlFlags of sYarmicListTapes: local drives only, also network, also removable drives. */
#define QvLTF_SEARCH_LOCAL 0
#define QvLTF_SEARCH_NETWORK 1
#define QvLTF_SEARCH_REMOVEABLE 2

/* Defined-string tables: ixTable of sYarmicGetDefinedString and of StringTableItem.
 * Tables 0 and 1 have no name. */
#define QvST_PERMID 2
#define QvST_EXCHANGE 3
#define QvST_TRADECONDITION 4
#define QvST_QUOTECONDITION 5
#define QvST_CATEGORY 6
#define QvST_HALTSTATUS 7
#define QvST_HALTREASONTYPE 8
#define QvST_OPENINDICATIONTYPE 9
#define QvST_ORDERIMBALANCETYPE 10
#define QvST_TRADEREPORTREASON 11
#define QvST_EXGCORRECTIONMAP 12
#define QvST_SYMBOLCHANGETYPE 13
#define QvST_OHLCFLAGS 14
#define QvST_EXDIVIDENDATTRIB 15
#define QvST_OPRAEXCHANGELIST 16
#define QvST_NASDBIDTICK 17
#define QvST_MARKETMAKERTYPE 18
#define QvST_MMQUOTETYPE 19
#define QvST_REFRESHTYPE 20
#define QvST_EXPIRATIONCYCLE 21
#define QvST_VOLUMETYPE 22
#define QvST_QTEMATCHTYPE 23
#define QvST_QTEMATCHFLAGS 24
#define QvST_SIGHIGHLOWTYPE 25
#define QvST_BBOCHANGEFLAGS 26
#define QvST_TRADECONDFLAGS 27
#define QvST_PRICEFLAGS 28
#define QvST_SETTLEFLAGMAP 29
#define QvST_SYMBOLFNCLSTATUSMAP 30
#define QvST_EQUITYCLASSIFICATIONS 31
#define QvST_SYMBOLTYPES 32

/* Bits of controlFlags of sYarmicProcessTape: leave out exchange quotes; leave out market-maker
 * quotes; leave out every option of the option feed (and reserve a smaller heap); favour the
 * national best quote; place the heap at the address given; go on after block checksum errors
 * (a live run still checks every block it reads from the feed's tape file on disk, whose ring copy
 * is gone, and ends with -4 on one that fails). */
#define QvCF_EXCLUDE_QUOTES 1
#define QvCF_EXCLUDE_QUOTES2 2
#define QvCF_EXCLUDE_OPRA 4
#define QvCF_FAVOR_NBBO 8
#define QvCF_MEMORY_ADDRESS 0x4000000
#define QvCF_EXCLUDE_CRC_CHECK 0x8000000

/* controlFlags of sYarmicSaveState. */
#define QvSAVESTATE_GRADUALLY 0
#define QvSAVESTATE_ONEPASS 1
#define QvSAVESTATE_CANCEL 2

/* Result of a YarmicCallback; any other value stops the run and becomes its result. */
#define QvCALLBACKRETURN_CONTINUE 0
#define QvCALLBACKRETURN_STOP 1
#define QvCALLBACKRETURN_RESTART 2

/* Results of the exports. */
#define QvAPIERR_NO_ERROR 0
#define QvAPIERR_USER_STOPPED 1
#define QvAPIERR_NOT_CALLBACK_THREAD (-1)
#define QvAPIERR_BAD_PARAMETERS (-2)
#define QvAPIERR_EXCEPTION (-3)
#define QvAPIERR_OPEN_TAPE_FILE_FAILED (-4)
#define QvAPIERR_INITIALIZE_MEMORY_FAILED (-5)
#define QvAPIERR_NOLISTED_EXG (-6)
#define QvAPIERR_NOSYMBOLS_FOR_LSTEXG (-7)
#define QvAPIERR_NOSESSION_FOR_SYMBOL (-8)
#define QvAPIERR_NODATATYPE_FOR_SESSION (-9)
#define QvAPIERR_NODATA_FOR_REPEXG (-10)
#define QvAPIERR_ZEROED_DATA_FOR_SESSION (-11)
#define QvAPIERR_SAVE_STATE_IN_PROGRESS (-12)
#define QvAPIERR_NOT_SUPPORTED (-13)
#define QvAPIERR_INITALLOC_ERROR (-14)
#define QvAPIERR_NSODALLOC_ERROR (-15)

/* Limit-up/limit-down band event, a value of category fields. */
#define LULD_BND_EVT_NONE 0
#define LULD_BND_EVT_OPENING 1
#define LULD_BND_EVT_INTRADAY 2
#define LULD_BND_EVT_RESTATED 3
#define LULD_BND_EVT_SUSPENDED 4
#define LULD_BND_EVT_REOPENING 5
#define LULD_BND_EVT_OUTSIDE_HRS 6

/* Atom of a QvString whose number does not fit in 16 bits; sYarmicGetSymbolAtom32 gives the
 * whole number of the current message's symbol. */
#define QvATOM_MAX_16BIT 65535

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Small records
 * ------------------------------------------------------------------------------------------- */

/* A calendar day. Day 1 is 1 January 1883. 16 bytes. */
typedef struct QvDate {
    uint32_t NDays;        /* day number */
    uint16_t Year;
    uint8_t Month;         /* 1 to 12 */
    uint8_t Day;           /* 1 to 31 */
    uint8_t DSTIndicator;  /* a QvDATE_DST_ value */
    uint8_t DayOfWeek;     /* a QvDOW_ value (0 Sunday) */
    uint16_t DayOfYear;
    uint8_t alignment[4];  /* reserved */
} QvDate;

/* A time of day. 16 bytes. */
typedef struct QvTime {
    uint32_t MsOfDay;      /* milliseconds since midnight */
    uint16_t Millisecond;  /* 0 to 999 */
    uint8_t Second;        /* 0 to 59 */
    uint8_t Minute;        /* 0 to 59 */
    uint8_t Hour;          /* 0 to 23 */
    int8_t TimeZone;       /* hours to GMT */
    uint16_t MsResolution; /* resolution of the clock in milliseconds */
    uint8_t alignment[4];  /* reserved */
} QvTime;

/* An interned string that lives for the whole run. Variable length: the text runs on past the
 * declared single character up to its terminator, so copying a QvString by sizeof copies only
 * the first character. 12 bytes declared. */
typedef struct QvString {
    int32_t UserData1;     /* free for the client */
    int32_t UserData2;     /* free for the client */
    uint16_t Atom;         /* number within its table; QvATOM_MAX_16BIT when it does not fit */
    char String[1];        /* first character of the zero-terminated text */
} QvString;

/* A price with its price type (0 to 39; 0 counts as 10). 8 bytes. */
typedef struct QvPrice {
    int32_t Price;
    uint8_t PriceType;
} QvPrice;

/* Names a defined string: table number (a QvST_ value) and index within it. 8 bytes. */
typedef struct StringTableItem {
    uint32_t ixTable;
    uint32_t idString;
} StringTableItem;

/* Connection status of the outside feed program, published with the shared tape cache. The
 * decoder only passes a pointer to it. 48 bytes. */
typedef struct QvAccessStatus {
    uint32_t Version;
    int32_t AcctExpireDays;
    uint8_t Status;
    uint8_t AttnLevel;
    uint8_t StatusMCS;
    uint8_t AttnLevelMCS;
    uint16_t UDPPingTime;
    uint16_t UDPPktLossPct;
    int32_t QvClockDiff;
    uint32_t QvClockReceived;
    int32_t SysClockDrift;
    uint32_t SecondsRunning;
    uint32_t RecvBytes;
    uint32_t SendBytes;
    uint16_t MCClients;
    uint16_t MCCLicenses;
    uint8_t ChatMsgIndc;
} QvAccessStatus;

/* The per-run context handed to every message callback. 104 bytes. */
typedef struct YarmicSystem {
    int32_t UserData;             /* UserData of sYarmicProcessTape (a spin's tempUserData during it) */
    int32_t DLLVersion;           /* packed decoder version: major << 24 | minor << 16 | build */
    QvDate qvDate;                /* session date of the tape */
    QvTime qvTime;                /* decoder clock */
    int32_t ClockUpdateInterval;  /* a QvCLOCK_ value */
    int32_t Status;               /* a QvCORESTATUS_ value */
    int32_t StatusData;           /* detail of the status */
    const char* StatusDisplay;    /* text of status and its data */
    const char* TapeDisplay;      /* text from the tape's header */
    void* Module;                 /* module handle of the decoder library (null on Linux and macOS) */
    void* ThreadInstance;         /* identifies the running decoder */
    const char* PermissionSet;    /* the tape's permission set, such as "AA" */
    QvAccessStatus* pQvAStatus;   /* the feed's status on the shared tape cache, else null */
} YarmicSystem;

/* ---------------------------------------------------------------------------------------------
 * Message records
 * ------------------------------------------------------------------------------------------- */

typedef struct QvOptionHdr QvOptionHdr;

/* 56 bytes. */
typedef struct YarmicHeader {
    QvString* pqvStringSymbol;    /* never null; empty text and Atom 0 in status messages */
    QvOptionHdr* pqvOptionHdr;    /* null for a symbol that is no option */
    QvDate qvSessionDate;         /* date of the trading session of the message */
    QvTime qvExgTimestamp;        /* time stamp sent by the exchange */
    uint16_t ListedExg;           /* an index of table QvST_EXCHANGE */
    uint16_t ReportingExg;        /* same table */
    uint8_t SessionID;            /* 0 for symbols with one session */
    uint8_t alignment;            /* reserved */
    uint16_t PermissionID;        /* an index of table QvST_PERMID */
} YarmicHeader;

/* The part shared by exchange and market-maker quotes. 40 bytes. */
typedef struct YarmicQuote {
    int32_t AskSize;
    int32_t BidSize;
    int32_t AskSizeChange;
    int32_t BidSizeChange;
    int32_t AskPrice;
    int32_t BidPrice;
    int32_t AskPriceChange;
    int32_t BidPriceChange;
    uint8_t PriceType;            /* price type of every price of the quote */
    uint8_t Refresh;              /* a QvQTE_REFRESH_ value */
    uint8_t QuoteCondition;       /* an index of table QvST_QUOTECONDITION */
    uint8_t NasdaqBidTick;        /* a QvQTE_NASDBIDTICK_ value */
    uint8_t alignment[4];         /* reserved */
} YarmicQuote;

/* 88 bytes. */
typedef struct YarmicExgQuote {
    YarmicQuote coreQuote;        /* the reporting exchange's quote */
    int32_t BestAskPrice;
    int32_t BestBidPrice;
    int32_t BestAskPriceChange;
    int32_t BestBidPriceChange;
    int32_t BestAskSize;
    int32_t BestBidSize;
    int32_t BestAskSizeChange;
    int32_t BestBidSizeChange;
    uint16_t BestAskExg;
    uint16_t BestBidExg;
    uint16_t PrevBestAskExg;
    uint16_t PrevBestBidExg;
    uint8_t BestAskCondition;
    uint8_t BestBidCondition;
    uint8_t BBOChangeFlags;       /* QvBBOCHANGE_ bits */
    uint8_t ClosingQuoteFlag;     /* 1 for an official closing quote */
    uint8_t alignment[4];         /* reserved */
} YarmicExgQuote;

/* 56 bytes. */
typedef struct YarmicMMQuote {
    YarmicQuote coreQuote;
    QvString* pqvStringMarketMaker; /* the market maker, or a depth level "D0", "D1", ... */
    uint8_t MarketMakerType;      /* a QvMMT_ value */
    uint8_t QuoteType;            /* a QvMMQT_ value */
    uint8_t alignment[2];         /* reserved */
} YarmicMMQuote;

/* Trade analysis. 24 bytes. */
typedef struct QvCTAnalysis {
    int32_t FilterThreshold;
    uint8_t Filtered;
    uint8_t FilterLevel;
    uint8_t SigHiLoType;          /* a QvRTA_SIGHL_ value */
    uint8_t alignment;            /* reserved */
    uint32_t SigHiLoSeconds;
    int32_t QteMatchDistanceRGN;
    int32_t QteMatchDistanceBBO;
    uint8_t QteMatchTypeRGN;      /* a QvRTA_QMTYPE_ value */
    uint8_t QteMatchTypeBBO;      /* a QvRTA_QMTYPE_ value */
    uint8_t QteMatchFlagsRGN;     /* QvRTA_QTEMATCHFLAG_ bits */
    uint8_t QteMatchFlagsBBO;     /* QvRTA_QTEMATCHFLAG_ bits */
} QvCTAnalysis;

/* 88 bytes. */
typedef struct YarmicTrade {
    int32_t Price;
    uint8_t PriceType;            /* price type of every price of the record */
    uint8_t PriceFlags;           /* QvTPF_ bits */
    uint8_t TradeCondition;       /* an index of table QvST_TRADECONDITION */
    uint8_t ConditionFlags;       /* QvTCF_ bits */
    uint8_t VolumeType;           /* a QvTVT_ value */
    uint8_t BATECode;
    uint8_t alignment[2];         /* reserved */
    uint32_t Size;
    uint32_t ExgSequence;
    uint32_t RecordsBack;
    QvCTAnalysis qvAnalysis;
    uint64_t TotalVolume;
    uint32_t TickVolume;
    int32_t Open;
    int32_t High;
    int32_t Low;
    int32_t Last;
    int32_t Tick;
    int32_t NetChange;
    uint8_t ExtTradeConditions[4]; /* further trade conditions; 255 marks an empty slot */
} YarmicTrade;

/* One field of a category message. 40 bytes. */
typedef struct QvCategoryField {
    const char* FieldName;
    const char* FieldInfo;        /* may be null */
    uint8_t Set;                  /* 1 when the field carries a value in this message */
    uint8_t FieldType;            /* a QvCFT_ value: which member of data holds the value */
    uint8_t alignment[6];         /* reserved */
    union {
        int64_t i64Bit;
        int32_t i32Bit;
        const char* StringZ;
        double Double;
        QvPrice qvPrice;
        QvDate qvDate;
        QvTime qvTime;
        QvString* pqvString;
        StringTableItem stringTableItem;
    } data;
} QvCategoryField;

/* 24 bytes. */
typedef struct YarmicCategory {
    QvString* pqvStringCategory;  /* the category's name; its Atom is the category number */
    QvCategoryField* pqvFields;   /* NFields fields */
    uint16_t NFields;
    uint8_t alignment[2];         /* reserved */
} YarmicCategory;

/* Option contract data. 64 bytes. */
struct QvOptionHdr {
    QvString* pqvsDateAndStrike;  /* two letters: expiration code and strike code */
    QvString* pqvsUnderlying;
    QvString* pqvsSeriesChain;
    QvString* pqvsSpecialSettle;
    uint16_t exgUnderlying;
    uint16_t contractUnit;        /* units per contract */
    int32_t strikePrice;          /* three implied decimals */
    int32_t strikePriceEst;       /* 0 when none is given */
    uint8_t PutCall;              /* 1 put, 0 call */
    uint8_t expirationCycle;      /* 1 January, 2 February, 3 March cycle */
    uint8_t oicStrikeAge;         /* 0 to 7 */
    uint8_t qvStrikeMatch;        /* 0 to 15 */
    QvDate qvExpirationDate;
};

/* 32 bytes. */
typedef struct YarmicSymbolChange {
    uint8_t Status;               /* a QvSS_ value */
    char StatusChar;              /* 'A', 'D' or 'M' */
    uint16_t alignment;           /* reserved */
    QvString* pqvsSymbolOld;      /* for a modification: the old symbol; else null */
    QvOptionHdr* pqvOptionHdrOld; /* for a modification of an option: the old data; else null */
    uint16_t ListedExgOld;        /* for a modification: the old listed exchange */
    uint8_t alignment2[2];        /* reserved */
} YarmicSymbolChange;

/* 20 bytes. */
typedef struct YarmicSymbolSpin {
    uint32_t SpinID;              /* caller's spin id; 0 for the spin the decoder makes itself */
    uint32_t IterLimit;           /* symbols of the spin */
    uint32_t SubIterLimit;        /* contracts of the option series being spun */
    uint32_t IterCount;           /* zero-based symbol counter */
    uint32_t SubIterCount;        /* zero-based contract counter within the series */
} YarmicSymbolSpin;

/* 88 bytes: the member that MessageType names. */
typedef union YarmicData {
    YarmicExgQuote ExgQuote;
    YarmicMMQuote MMQuote;
    YarmicTrade Trade;
    YarmicCategory Category;
    YarmicSymbolChange SymbolChange;
    YarmicSymbolSpin SymbolSpin;
} YarmicData;

/* Microsecond time stamps. 64 bytes. */
typedef struct Yarmic3Ext {
    uint64_t MicrosOfDaySRC;      /* stamped by the data source */
    uint64_t MicrosOfDayPTP1;     /* stamped by the participant */
    uint64_t MicrosOfDayPTP2;     /* taken from reports */
    uint64_t alignment[5];        /* reserved */
} Yarmic3Ext;

/* 160 bytes. */
typedef struct YarmicMessage {
    YarmicHeader coreHeader;
    YarmicData coreData;
    uint32_t MessageType;         /* a QvMSG_ value */
    uint8_t alignment[4];         /* reserved */
    Yarmic3Ext* pYarmic3Ext;      /* null when the message carries no microsecond stamps */
} YarmicMessage;

/* ---------------------------------------------------------------------------------------------
 * State query records
 * ------------------------------------------------------------------------------------------- */

/* 48 bytes. */
typedef struct YarmicStateTrade {
    uint64_t TotalVolume;
    uint32_t TickVolume;
    uint8_t PriceType;
    uint8_t PriceFlags;
    uint8_t ConditionFlags;
    uint8_t VolumeType;
    int32_t Open;
    int32_t High;
    int32_t Low;
    int32_t Last;
    int32_t NetChange;
    int32_t Price;
    int32_t Threshold;
    int32_t Tick;
} YarmicStateTrade;

/* 20 bytes. */
typedef struct YarmicStateExgQuote {
    int32_t AskPrice;
    int32_t BidPrice;
    int32_t AskSize;
    int32_t BidSize;
    uint16_t ReportingExg;
    uint8_t QuoteCondition;
    uint8_t alignment[1];         /* reserved */
} YarmicStateExgQuote;

/* 488 bytes. */
typedef struct YarmicStateExgQuotes {
    uint16_t StateQuoteCount;     /* entries filled */
    uint8_t PriceType;            /* type of every price */
    uint8_t NasdaqBidTick;
    uint16_t BestAskExg;
    uint16_t BestBidExg;
    YarmicStateExgQuote StateExgQuotes[24];
} YarmicStateExgQuotes;

/* 32 bytes. */
typedef struct YarmicStateMMQuote {
    int32_t AskPrice;
    int32_t BidPrice;
    int32_t AskSize;
    int32_t BidSize;
    QvString* pqvStringMarketMaker;
    uint8_t MarketMakerType;
    uint8_t QuoteType;
    uint8_t alignment[2];         /* reserved */
} YarmicStateMMQuote;

/* 16,392 bytes. */
typedef struct YarmicStateMMQuotes {
    uint16_t StateQuoteCount;
    uint8_t PriceType;
    uint8_t NasdaqBidTick;
    YarmicStateMMQuote StateMMQuotes[512];
} YarmicStateMMQuotes;

/* ---------------------------------------------------------------------------------------------
 * Listing records
 * ------------------------------------------------------------------------------------------- */

/* 304 bytes. */
typedef struct YarmicTapeFile {
    char PathnameStrZ[260];       /* full path of the tape file */
    int32_t PathnameLen;          /* length of the folder part */
    int32_t FilenameLen;          /* length of the file-name part */
    uint32_t FileAttributes;      /* 0 on Linux and macOS */
    uint64_t FileSize;
    QvDate TapeDate;              /* from the eight digits of the file name */
    char PermSet[8];              /* permission set from the file name */
} YarmicTapeFile;

/* 320 bytes. */
typedef struct YarmicAPIDLLFile {
    char PathnameStrZ[260];       /* full path of the decoder library */
    int32_t PathnameLen;
    int32_t FilenameLen;
    uint32_t FileAttributes;
    uint64_t FileSize;
    QvDate BuildDate;
    QvTime BuildTime;
    uint8_t verMajor;
    uint8_t verMinor;
    uint16_t verBuild;
} YarmicAPIDLLFile;

/* ---------------------------------------------------------------------------------------------
 * Callback types
 * ------------------------------------------------------------------------------------------- */

/* Called once per message on the thread that runs the tape: a QvCALLBACKRETURN_ value, or any
 * other value to stop the run with that value. */
typedef int (QV_STDCALL *YarmicCallback)(const YarmicSystem* pSystem, const YarmicMessage* pMessage);
/* Called once per tape or library found: 0 goes on, non-zero stops the listing. */
typedef int (QV_STDCALL *YarmicCallbackTapeList)(void* pYourParam, const YarmicTapeFile* pTapeFile);
typedef int (QV_STDCALL *YarmicCallbackAPIList)(void* pYourParam, const YarmicAPIDLLFile* pAPIFile);

/* ---------------------------------------------------------------------------------------------
 * Exports
 * ------------------------------------------------------------------------------------------- */

unsigned int QV_STDCALL sYarmicAPIVersion(void);
int QV_STDCALL sYarmicGetVersion(unsigned int count, unsigned int* pWords);
/* Runs a whole tape on the calling thread and calls callbackFunction once per message.
 * pszFilename: a tape path (any name with a '.' or a '/'), a feed name (neither: the live shared
 * tape cache), an empty name (the feed of the first registered access server), or a saved-state
 * file. A tape path holds at most 259 characters and a feed name at most 63 (the fields of the
 * run's record): a longer name is refused with -2 after one QvCORESTATUS_ERROR status (StatusData
 * -2) whose text ends in the reason ("path longer than 259 characters", "feed name longer than 63
 * characters"); nothing else runs.
 * Returns 0 after a complete tape, the callback's stop value after a stop, or a negative code:
 * -2 bad arguments, -3 the run ended on an error, -4 the tape cannot be opened or is not a
 * regular file (a FIFO, a device or a folder is refused at once with one ERROR status whose text
 * ends in the reason), -5 no heap or decoder, or a refused saved-state file.
 * A saved state resumes only the tape it was saved from: after QvCORESTATUS_LOADED_STATE and
 * before the first message the run checks the tape's date and permission set and that it reaches
 * the saved position; when no tape file found (recorded path, feed, archive folder) is the saved
 * tape, the run returns -4 after one ERROR status whose text names the path and the reason (whole
 * in StatusDisplay during that callback, even past the status field's 63 characters). A file
 * that is a state by its name (".qvs", ".part") and shorter than 513 bytes, or of 1 to 3 bytes
 * that begin the saved-state magic, is refused with -5, never waited on as a growing tape.
 * A tape file is followed while it grows: a tape whose last block is incomplete, or whose closing
 * check word is damaged, is treated as a file still being written, and the run reports
 * QvCORESTATUS_WAITFORCOREACCESS waits (at intervals growing from 20 ms to 2 s) until more bytes
 * arrive, the callback stops the run, or the decoder clock reaches the end of the tape day. When
 * the day ends inside a block that is not whole, bytes after the day's last frame must close that
 * block (its check word); when they do not (a damaged closing check word) and the writer adds
 * nothing within 300 ms, the block's check error (QvCORESTATUS_ERROR, StatusData 14) is reported
 * before QvCORESTATUS_COMPLETE (unless QvCF_EXCLUDE_CRC_CHECK).
 * A live run reports QvCORESTATUS_WAITFORCOREACCESS while it waits: with StatusData 0 and the
 * second value 500 + the open's code when the feed cannot be opened (503: no cache), retried after
 * that many ms; with StatusData 7 and 507 when all 26 reader slots of the feed's cache are held by
 * live readers (slots of readers that are gone are taken back first); with 0 and 0 while the feed
 * is inactive or its writer is gone (the run then opens the feed again by name); with 0 and
 * 500 after every 500 ms at the writer's head that bring no bytes; and with 1 and 2000 after every
 * 2 s of waiting for the feed's bytes at its position elsewhere (its tape file on disk, or a
 * restarted feed that has not reached the position).
 * A live run ends with -4 after one QvCORESTATUS_ERROR status (StatusData -4, second value the
 * block it stands in) whose text ends in the reason when the feed's cache is stamped with a newer
 * version than this library ("tape cache of feed F: version ..."), when a feed it opens again (or
 * a resumed run opens) holds another tape than the run's ("feed F holds another tape: ..."), and
 * when the feed's tape file on disk cannot serve a position the ring has passed, for 5 s with the
 * feed alive ("tape file on disk PATH: ..."): never with QvCORESTATUS_COMPLETE or 0 over another
 * tape's bytes or a gap, and the process never stops for it. */
int QV_STDCALL sYarmicProcessTape(const char* pszFilename, const char* pMemoryAddr,
                                  unsigned int controlFlags, int UserData,
                                  YarmicCallback callbackFunction);
int QV_STDCALL sYarmicListTapes(unsigned int controlFlags, YarmicCallbackTapeList callbackList,
                                void* pYourParam);
int QV_STDCALL sYarmicListTapesFolder(const char* folder, YarmicCallbackTapeList callbackList,
                                      void* pYourParam);
int QV_STDCALL sYarmicListAPIDLLs(unsigned int controlFlags, YarmicCallbackAPIList callbackList,
                                  void* pYourParam);
int QV_STDCALL sYarmicListAPIDLLsFolder(const char* folder, YarmicCallbackAPIList callbackList,
                                        void* pYourParam);
int QV_STDCALL sYarmicSpinSymbols(unsigned short ListedExg, unsigned int controlFlags,
                                  unsigned int spinID, YarmicCallback tempCallback,
                                  int tempUserData);
/* From inside the callback: asks for the decoder's state to be saved to szStateFilename. The
 * capture is taken at the loop's next save step (after the current block; a request made in the
 * tape's last block is taken by the run's final step when the run ends by the tape's end; a run
 * that stops before the block's end ends the request without a file: an ERROR status ending in
 * "the run stopped before the state could be taken", then QvCSSAVESTATE_ERR_CREATEFILE),
 * reported by QvCORESTATUS_SAVING_STATE
 * with QvCSSAVESTATE_CAPTURE, then by exactly one more QvCORESTATUS_SAVING_STATE status:
 * QvCSSAVESTATE_COMPLETE once the file is whole under its name, or a negative
 * QvCSSAVESTATE_ERR_* code when the save failed and left no file (a save cancelled with
 * QvSAVESTATE_CANCEL ends with COMPLETE and leaves no file). The file is written as a partial
 * file of the save's own, "<name>.<pid>.part" (or "<name>.<pid>.<n>.part" when that name is
 * taken), created new so that nothing standing at that name (a planted link) is written through,
 * and renamed over the name when whole: a save that fails, is cancelled or is killed leaves the
 * earlier file under the name as it was. A save removes the ".part" files of its name that saves
 * killed in processes that no longer run left behind (never one that its writer still holds).
 * The state keeps the tape's absolute path (at most 259 characters: a longer one is refused at
 * the capture with an ERROR status, then QvCSSAVESTATE_ERR_CREATEFILE). 0 accepted, -12 a save
 * already pending, -2 a bad name or the running tape itself (by file identity: its path, another
 * spelling, a hard or symbolic link; an ERROR status ending in "the state file would be the
 * running tape" follows at the next block). A name that is the tape by the time of the capture,
 * or that is a folder (or a link to one), is refused there with an ERROR status that says so and
 * QvCSSAVESTATE_ERR_CREATEFILE. The Windows DLLs keep the same rules (their own file format,
 * file identity by volume serial number and file index). */
int QV_STDCALL sYarmicSaveState(const char* szStateFilename, unsigned int controlFlags);
int QV_STDCALL sYarmicGetStateData(char* buffer, int bufferSize, int stateType, int reportingExg,
                                   int unused, QvString* pqvsSymOrDateStrike);
int QV_STDCALL sYarmicStateGetLastTrade(YarmicStateTrade* pStateTrade,
                                        QvString* pqvsSymOrDateStrike);
int QV_STDCALL sYarmicStateGetExgQuotes(YarmicStateExgQuotes* pStateExgQuotes,
                                        QvString* pqvsSymOrDateStrike);
int QV_STDCALL sYarmicStateGetMMQuotes(unsigned short ReportingExg,
                                       YarmicStateMMQuotes* pStateMMQuotes,
                                       QvString* pqvsSymOrDateStrike);
double QV_STDCALL sYarmicPriceToDouble(int lPrice, unsigned char PriceType);
int QV_STDCALL sYarmicPriceFormat(char* szBuff, int lPrice, unsigned char PriceType,
                                  int expandWidth, bool bCommas);
int QV_STDCALL sYarmicPriceConvert(int lPrice, unsigned char PriceType,
                                   unsigned char PriceTypeNew);
void QV_STDCALL sYarmicDateFromNDays(QvDate* pqvDate);
void QV_STDCALL sYarmicDateFromYMD(QvDate* pqvDate);
const char* QV_STDCALL sYarmicGetDefinedString(int ixTable, int ixString);
int QV_STDCALL sYarmicGetTapeName(char* szBuffTapename, int nBufferBytes);
int QV_STDCALL sYarmicSignalWaitEvent(const YarmicSystem* pSystem, bool force);
YarmicCallback QV_STDCALL sYarmicSetCallback(YarmicCallback callbackFunction);
int QV_STDCALL sYarmicGetSymbolAtom32(void);
int QV_STDCALL sYarmicExcludeOpraExch(int opraId);

/* ---------------------------------------------------------------------------------------------
 * Function-pointer types of the exports, for clients that look them up by name
 * ------------------------------------------------------------------------------------------- */

typedef unsigned int (QV_STDCALL *YarmicAPIVersion)(void);
typedef int (QV_STDCALL *YarmicProcessTape)(const char* pszFilename, const char* pMemoryAddr,
                                            unsigned int controlFlags, int UserData,
                                            YarmicCallback callbackFunction);
typedef int (QV_STDCALL *YarmicListTapes)(unsigned int controlFlags,
                                          YarmicCallbackTapeList callbackList, void* pYourParam);
typedef int (QV_STDCALL *YarmicListAPIDLLs)(unsigned int controlFlags,
                                            YarmicCallbackAPIList callbackList, void* pYourParam);
typedef int (QV_STDCALL *YarmicSpinSymbols)(unsigned short ListedExg, unsigned int controlFlags,
                                            unsigned int spinID, YarmicCallback tempCallback,
                                            int tempUserData);
typedef int (QV_STDCALL *YarmicSaveState)(const char* szStateFilename, unsigned int controlFlags);
typedef YarmicCallback (QV_STDCALL *YarmicSetCallback)(YarmicCallback callbackFunction);
typedef int (QV_STDCALL *YarmicStateGetLastTrade)(YarmicStateTrade* pStateTrade,
                                                  QvString* pqvsSymOrDateStrike);
typedef int (QV_STDCALL *YarmicStateGetExgQuotes)(YarmicStateExgQuotes* pStateExgQuotes,
                                                  QvString* pqvsSymOrDateStrike);
typedef int (QV_STDCALL *YarmicStateGetMMQuotes)(unsigned short ReportingExg,
                                                 YarmicStateMMQuotes* pStateMMQuotes,
                                                 QvString* pqvsSymOrDateStrike);
typedef int (QV_STDCALL *YarmicGetStateData)(char* buffer, int bufferSize, int stateType,
                                             int reportingExg, int unused,
                                             QvString* pqvsSymOrDateStrike);
typedef int (QV_STDCALL *YarmicPriceConvert)(int lPrice, unsigned char PriceType,
                                             unsigned char PriceTypeNew);
typedef int (QV_STDCALL *YarmicPriceFormat)(char* szBuff, int lPrice, unsigned char PriceType,
                                            int expandWidth, bool bCommas);
typedef double (QV_STDCALL *YarmicPriceToDouble)(int lPrice, unsigned char PriceType);
typedef void (QV_STDCALL *YarmicDateFromNDays)(QvDate* pqvDate);
typedef void (QV_STDCALL *YarmicDateFromYMD)(QvDate* pqvDate);
typedef const char* (QV_STDCALL *YarmicGetDefinedString)(int ixTable, int ixString);
typedef int (QV_STDCALL *YarmicGetTapeName)(char* szBuffTapename, int nBufferBytes);
typedef int (QV_STDCALL *YarmicSignalWaitEvent)(const YarmicSystem* pSystem, bool force);
typedef int (QV_STDCALL *YarmicGetSymbolAtom32)(void);
typedef int (QV_STDCALL *YarmicExcludeOpraExch)(int opraId);

#ifdef __cplusplus
}
#endif

#endif /* YARMIC_API_H */
