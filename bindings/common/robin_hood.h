// robin_hood.h - the flat open-addressing hash maps used by the language bindings.
//
// The bindings name their maps robin_hood::unordered_flat_map / unordered_flat_set; this header
// maps those names onto the system's header-only robin-hood hash table (tsl::robin_map and
// tsl::robin_set from robin-map-dev), so the implementation can be swapped in one place.
// An iterator's `->second` is const: change a mapped value through `it.value()` or `map[key]`.
#ifndef QV_BINDINGS_ROBIN_HOOD_H
#define QV_BINDINGS_ROBIN_HOOD_H

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include <functional>
#include <memory>
#include <utility>

namespace robin_hood {

template <class Key, class T, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
using unordered_flat_map = tsl::robin_map<Key, T, Hash, KeyEqual>;

template <class Key, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
using unordered_flat_set = tsl::robin_set<Key, Hash, KeyEqual>;

template <class Key, class T, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
using unordered_map = unordered_flat_map<Key, T, Hash, KeyEqual>;

}  // namespace robin_hood

#endif  // QV_BINDINGS_ROBIN_HOOD_H
