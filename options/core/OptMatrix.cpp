#include "OptMatrix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "OptHost.h"

namespace qvopt {

// The library's private chain index of a matrix: a map from the series-chain string to its chain,
// and the chain found last (a spin delivers the contracts of one root together). Matrices made by
// NewMatrix are registered with their index; a matrix the library did not make has none (its
// chains are searched one by one), and nothing is ever read beyond a caller's record.
struct MatrixIndex {
  std::unordered_map<const QvString*, uint32_t> chains;
  uint32_t last = 0;
};

namespace {

using IndexMap = std::unordered_map<const OptionMatrix*, MatrixIndex*>;

// The indexes of the matrices this library made, under the shared lock. The table is made with
// the first matrix and freed with every index still in it when the library is unloaded (or the
// program ends): a client may load and free the library any number of times, and no load keeps
// a byte. Once it is gone no matrix is indexed any more (a matrix deleted later, from a static
// destructor that runs after this one, is still freed whole).
struct Registry {
  IndexMap* map = nullptr;
  bool closed = false;
  ~Registry() {
    IndexMap* gone = nullptr;
    {
      SharedScope lock;
      gone = map;
      map = nullptr;
      closed = true;
    }
    if (!gone) return;
    for (auto& entry : *gone) delete entry.second;
    delete gone;
  }
};
constinit Registry g_registry;

MatrixIndex* IndexOf(const OptionMatrix* m) {
  SharedScope lock;
  if (!g_registry.map) return nullptr;
  auto it = g_registry.map->find(m);
  return it == g_registry.map->end() ? nullptr : it->second;
}

// Registers the index of a new matrix; false (the index is not kept) when it cannot be.
bool Register(const OptionMatrix* m, MatrixIndex* ix) {
  SharedScope lock;
  if (g_registry.closed) return false;
  try {
    if (!g_registry.map) g_registry.map = new IndexMap();
    g_registry.map->emplace(m, ix);
    return true;
  } catch (...) {
    return false;
  }
}

// Takes the index of a matrix out of the table (null when it has none); the last one out frees
// the table.
MatrixIndex* Unregister(const OptionMatrix* m) {
  IndexMap* empty = nullptr;
  MatrixIndex* ix = nullptr;
  {
    SharedScope lock;
    if (!g_registry.map) return nullptr;
    auto it = g_registry.map->find(m);
    if (it != g_registry.map->end()) {
      ix = it->second;
      g_registry.map->erase(it);
    }
    if (g_registry.map->empty()) {
      empty = g_registry.map;
      g_registry.map = nullptr;
    }
  }
  delete empty;
  return ix;
}

// A zeroed array of n records, the first `keep` copied from old (then freed); null on failure
// (old is left alone).
template <class T>
T* Grow(T* old, size_t keep, size_t n) {
  T* p = static_cast<T*>(std::calloc(n, sizeof(T)));
  if (!p) return nullptr;
  if (old && keep) std::memcpy(static_cast<void*>(p), old, keep * sizeof(T));
  std::free(old);
  return p;
}

int32_t FindChain(OptionMatrix* m, MatrixIndex* ix, const QvString* chain) {
  if (ix) {
    if (ix->last < m->ChainCount && m->pChains[ix->last].pqvsSeriesChain == chain) return int32_t(ix->last);
    auto it = ix->chains.find(chain);
    if (it == ix->chains.end() || it->second >= m->ChainCount) return -1;
    ix->last = it->second;
    return int32_t(it->second);
  }
  for (uint32_t i = m->ChainCount; i-- > 0;)
    if (m->pChains[i].pqvsSeriesChain == chain) return int32_t(i);
  return -1;
}

int32_t AppendChain(OptionMatrix* m, MatrixIndex* ix, const QvOptionHdr* h) {
  if (m->ChainCount >= m->ChainCapacity) {
    if (m->ChainCapacity >= kMaxChains) return -1;
    const uint32_t cap =
        m->ChainCapacity == 0 ? kFirstChainCapacity : std::min<uint32_t>(uint32_t(m->ChainCapacity) * 2u, kMaxChains);
    MatrixChain* p = Grow(m->pChains, m->ChainCount, cap);
    if (!p) return -1;
    m->pChains = p;
    m->ChainCapacity = uint16_t(cap);
  }
  const uint32_t i = m->ChainCount;
  if (ix) {
    ix->chains.emplace(h->pqvsSeriesChain, i);  // may throw: nothing is changed yet
    ix->last = i;
  }
  MatrixChain& c = m->pChains[i];
  c.pqvsSeriesChain = h->pqvsSeriesChain;
  c.pqvsUnderlying = h->pqvsUnderlying;
  c.exgUnderlying = h->exgUnderlying;
  c.expirationCycle = h->expirationCycle;
  c.SeriesCount = 0;
  c.pSeries = nullptr;
  m->ChainCount = uint16_t(i + 1);
  return int32_t(i);
}

bool UpperLetter(char c) { return c >= 'A' && c <= 'Z'; }

// Length of s, or limit + 1 when it is longer than limit.
size_t BoundedLength(const char* s, size_t limit) {
  size_t n = 0;
  while (n <= limit && s[n] != '\0') ++n;
  return n;
}

}  // namespace

OptionMatrix* NewMatrix() {
  OptionMatrix* m = static_cast<OptionMatrix*>(std::calloc(1, sizeof(OptionMatrix)));
  if (!m) return nullptr;
  // Without an index the chains are searched one by one.
  if (MatrixIndex* ix = new (std::nothrow) MatrixIndex())
    if (!Register(m, ix)) delete ix;
  return m;
}

void DeleteMatrix(OptionMatrix* m) {
  if (!m) return;
  for (uint32_t c = 0; c < m->ChainCount && m->pChains; ++c) {
    MatrixChain& chain = m->pChains[c];
    for (uint32_t s = 0; s < chain.SeriesCount && chain.pSeries; ++s) {
      MatrixSeries& series = chain.pSeries[s];
      for (uint32_t e = 0; e < series.ExpirationCount && series.pExpirations; ++e)
        std::free(series.pExpirations[e].pStrikes);
      std::free(series.pExpirations);
    }
    std::free(chain.pSeries);
  }
  std::free(m->pChains);
  delete Unregister(m);
  std::free(m);
}

bool FindSeriesItem(std::string_view chain, std::string_view pattern, size_t* itemStart, size_t* itemEnd) {
  if (pattern.empty()) return false;
  size_t from = 0;
  while (from <= chain.size()) {
    const size_t hit = chain.find(pattern, from);
    if (hit == std::string_view::npos) return false;
    const bool atItemStart = hit == 0 || chain[hit - 1] == '|';
    const size_t after = hit + pattern.size();
    const bool letterFollows = after < chain.size() && UpperLetter(chain[after]);
    if (atItemStart && !letterFollows) {
      *itemStart = hit;
      const size_t bar = chain.find('|', after);
      *itemEnd = bar == std::string_view::npos ? chain.size() : bar;
      return true;
    }
    if (atItemStart) {
      // A longer root: go on at the next item.
      const size_t bar = chain.find('|', hit);
      if (bar == std::string_view::npos) return false;
      from = bar + 1;
    } else {
      from = hit + 1;
    }
  }
  return false;
}

int AddMatrixContract(const YarmicSystem* sys, const YarmicMessage* msg, OptionMatrix* m) {
  if (!sys || !msg || !m) return 0;
  return AddMatrixContract(sys, msg, m, IndexOf(m));
}

MatrixIndex* MatrixIndexOf(const OptionMatrix* m) { return IndexOf(m); }

int AddMatrixContract(const YarmicSystem* sys, const YarmicMessage* msg, OptionMatrix* m, MatrixIndex* ix) {
  if (!sys || !msg || !m) return 0;
  const QvOptionHdr* h = msg->coreHeader.pqvOptionHdr;
  if (!h || !h->pqvsSeriesChain) return 0;

  // Counted whether or not it is placed.
  if (m->ContractsAdded < INT32_MAX) ++m->ContractsAdded;
  if (m->ContractsAdded == 1) {
    m->qvDate = sys->qvDate;
    m->DLLVersion = sys->DLLVersion;
  }
  if (sys->qvTime.MsOfDay != m->qvTime.MsOfDay) m->qvTime = sys->qvTime;
  m->ContractsOpen = m->ContractsAdded;

  int32_t ci = FindChain(m, ix, h->pqvsSeriesChain);
  if (ci < 0) ci = AppendChain(m, ix, h);
  if (ci < 0) return 0;
  MatrixChain& chain = m->pChains[ci];

  const QvString* sym = msg->coreHeader.pqvStringSymbol;
  if (!sym) return 0;
  const size_t symLen = BoundedLength(sym->String, kMaxSymbolText);
  if (symLen < 2 || symLen > kMaxSymbolText) return 0;
  const std::string_view pattern(sym->String + 1, symLen - 1);
  const std::string_view text(h->pqvsSeriesChain->String);
  size_t itemStart = 0, itemEnd = 0;
  if (!FindSeriesItem(text, pattern, &itemStart, &itemEnd)) return 0;
  const size_t stars = size_t(std::count(text.begin() + long(itemStart), text.begin() + long(itemEnd), '*'));
  if (stars > kMaxSeriesIndex) return 0;
  const uint32_t index = uint32_t(stars);

  if (index >= chain.SeriesCount) {
    MatrixSeries* p = Grow(chain.pSeries, chain.SeriesCount, index + 1);
    if (!p) return 0;
    chain.pSeries = p;
    chain.SeriesCount = uint8_t(index + 1);
  }
  MatrixSeries& series = chain.pSeries[index];

  const uint16_t year = h->qvExpirationDate.Year;
  const uint8_t month = h->qvExpirationDate.Month, day = h->qvExpirationDate.Day;
  int64_t ei = -1;
  for (uint32_t e = series.ExpirationCount; e-- > 0;) {
    const MatrixExpiration& x = series.pExpirations[e];
    if (x.Year == year && x.Month == month && x.Day == day) {
      ei = e;
      break;
    }
  }
  if (ei < 0) {
    const uint32_t n = series.ExpirationCount;
    if (n >= kMaxExpirations) return 0;
    if (n % 2 == 0) {
      MatrixExpiration* p = Grow(series.pExpirations, n, n + 2);
      if (!p) return 0;
      series.pExpirations = p;
    }
    MatrixExpiration& x = series.pExpirations[n];
    x.Year = year;
    x.Month = month;
    x.Day = day;
    x.StrikeCount = 0;
    x.pStrikes = nullptr;
    series.ExpirationCount = uint16_t(n + 1);
    ei = n;
  }
  MatrixExpiration& exp = series.pExpirations[ei];

  const int32_t strike = h->strikePrice != 0 ? h->strikePrice : h->strikePriceEst;
  int64_t si = -1;
  for (int32_t s = exp.StrikeCount; s-- > 0;) {
    if (exp.pStrikes[s].Strike == strike) {
      si = s;
      break;
    }
  }
  if (si < 0) {
    const int32_t n = exp.StrikeCount;
    if (n >= kMaxStrikes) return 0;
    if (n % 5 == 0) {
      MatrixStrike* p = Grow(exp.pStrikes, size_t(n), size_t(n) + 5);
      if (!p) return 0;
      exp.pStrikes = p;
    }
    exp.pStrikes[n].Strike = strike;
    exp.StrikeCount = n + 1;
    si = n;
  }
  // The latest contract wins the series' settlement and unit and the strike's symbol.
  series.pqvsSpecialSettle = h->pqvsSpecialSettle;
  series.contractUnit = h->contractUnit;
  MatrixStrike& st = exp.pStrikes[si];
  st.pqvsSymbol = const_cast<QvString*>(sym);
  if (h->PutCall != 0)
    st.pqvsPut = h->pqvsDateAndStrike;
  else
    st.pqvsCall = h->pqvsDateAndStrike;
  return 1;
}

void SortMatrix(OptionMatrix* m) {
  if (!m) return;
  for (uint32_t c = 0; c < m->ChainCount; ++c) {
    MatrixChain& chain = m->pChains[c];
    for (uint32_t s = 0; s < chain.SeriesCount; ++s) {
      MatrixSeries& series = chain.pSeries[s];
      MatrixExpiration* e = series.pExpirations;
      std::stable_sort(e, e + series.ExpirationCount, [](const MatrixExpiration& a, const MatrixExpiration& b) {
        if (a.Year != b.Year) return a.Year < b.Year;
        if (a.Month != b.Month) return a.Month < b.Month;
        return a.Day < b.Day;
      });
      for (uint32_t x = 0; x < series.ExpirationCount; ++x) {
        MatrixStrike* k = e[x].pStrikes;
        std::stable_sort(k, k + std::max(e[x].StrikeCount, 0),
                         [](const MatrixStrike& a, const MatrixStrike& b) { return a.Strike < b.Strike; });
      }
    }
  }
}

}  // namespace qvopt
