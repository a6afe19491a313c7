// The object type of Json: members in the order they were added, as in
// nlohmann::ordered_map, and past a few members a hashed index of their
// positions, so that finding or adding a member does not search them all.
// Adding a key that is there already keeps the first member, as ordered_map
// does; erasing moves the members after it down and indexes them anew.
#pragma once

#include "vardel_vless/hash_slots.h"

#include <QHashSeed>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// A namespace of its own: Json's argument-dependent lookup looks in it.
namespace json_index {

// The comparator parameter is unused: nlohmann's basic_json passes one to its object type, while
// keys here are compared for equality alone. Members must be added through emplace or insert so
// that the index stays in step with the vector.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedMap : std::vector<std::pair<const Key, T>, Allocator> {
    static_assert(std::is_same_v<Key, std::string>, "keys are UTF-8 text");

    using key_type = Key;
    using mapped_type = T;
    using Container = std::vector<std::pair<const Key, T>, Allocator>;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using size_type = typename Container::size_type;
    using value_type = typename Container::value_type;
    using key_compare = std::equal_to<>;

    // Up to this many members a lookup compares keys one by one.
    static constexpr size_type linearMembers = 16;

    IndexedMap() noexcept(noexcept(Container())) : Container{} {}
    explicit IndexedMap(const Allocator &alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
    template <class It>
    IndexedMap(It first, It last, const Allocator &alloc = Allocator()) : Container{alloc}
    {
        insert(first, last);
    }
    IndexedMap(std::initializer_list<value_type> init, const Allocator &alloc = Allocator()) : Container{alloc}
    {
        insert(init.begin(), init.end());
    }
    // A memberwise copy is enough: the index holds positions and hash tags, not pointers, so it
    // fits the copied members too.
    IndexedMap(const IndexedMap &) = default;
    IndexedMap(IndexedMap &&other) noexcept : Container(std::move(other)), _index(std::move(other._index))
    {
        other.Container::clear();
        // A moved-from optional stays engaged, here around an index whose slots are gone; a lookup
        // through it would take its mask from a size of zero.
        other._index.reset();
    }
    IndexedMap &operator=(const IndexedMap &) = default;
    IndexedMap &operator=(IndexedMap &&other) noexcept
    {
        // On self-assignment the clearing below would wipe the map's own members.
        if (this != &other) {
            Container::operator=(std::move(other));
            _index = std::move(other._index);
            other.Container::clear();
            other._index.reset();
        }
        return *this;
    }
    ~IndexedMap() = default;

    // Looks the key up first and appends only if it is absent; otherwise neither argument is moved
    // from. An append can reallocate the storage, so iterators and references taken earlier may
    // dangle.
    template <class KeyType>
    std::pair<iterator, bool> emplace(KeyType &&key, T &&t)
    {
        const std::string_view name(key);
        // Hashed before the key is forwarded, since moving the string away could leave the view
        // without its text.
        const size_t hash = hashOf(name);
        if (const size_type at = positionOf(name, hash); at != npos)
            return {this->begin() + difference(at), false};
        Container::emplace_back(std::forward<KeyType>(key), std::forward<T>(t));
        indexLast(hash);
        return {std::prev(this->end()), true};
    }

    template <class KeyType>
    T &operator[](KeyType &&key)
    {
        // T{} is built even when the key exists and is then dropped; a missing key gets it as its
        // value.
        return emplace(std::forward<KeyType>(key), T{}).first->second;
    }
    template <class KeyType>
    const T &operator[](KeyType &&key) const
    {
        return at(std::forward<KeyType>(key));
    }

    template <class KeyType>
    T &at(KeyType &&key)
    {
        const auto found = find(std::forward<KeyType>(key));
        if (found == this->end())
            throw std::out_of_range("key not found");
        return found->second;
    }
    template <class KeyType>
    const T &at(KeyType &&key) const
    {
        const auto found = find(std::forward<KeyType>(key));
        if (found == this->end())
            throw std::out_of_range("key not found");
        return found->second;
    }

    template <class KeyType>
    size_type count(KeyType &&key) const
    {
        return find(std::forward<KeyType>(key)) == this->end() ? 0 : 1;
    }

    template <class KeyType>
    iterator find(KeyType &&key)
    {
        const std::string_view name(key);
        const size_type at = positionOf(name, hashOf(name));
        return at == npos ? this->end() : this->begin() + difference(at);
    }
    template <class KeyType>
    const_iterator find(KeyType &&key) const
    {
        const std::string_view name(key);
        const size_type at = positionOf(name, hashOf(name));
        return at == npos ? this->end() : this->begin() + difference(at);
    }

    // An iterator would also match a forwarded key, so iterators are excluded here and reach the
    // overloads below.
    template <class KeyType, std::enable_if_t<!std::is_convertible_v<KeyType, const_iterator>, int> = 0>
    size_type erase(KeyType &&key)
    {
        const auto found = find(std::forward<KeyType>(key));
        if (found == this->end())
            return 0;
        erase(found);
        return 1;
    }
    iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
    iterator erase(iterator first, iterator last)
    {
        // With nothing to remove, the loop would build a member from itself just after destroying
        // it.
        if (first == last)
            return first;
        const auto removed = std::distance(first, last);
        const auto offset = std::distance(this->begin(), first);
        // The keys are const: the members after the gap are built anew in place.
        for (auto it = first; std::next(it, removed) != this->end(); ++it) {
            // With a, b, c, d, e and b, c erased, removed is 2: d and e are rebuilt at positions 1
            // and 2, and the resize drops the two leftovers at the end. The const key is copied,
            // the value moved.
            it->~value_type();
            new (&*it) value_type{std::move(*std::next(it, removed))};
        }
        Container::resize(this->size() - size_type(removed));
        // Members after the gap have new positions, so the stored ones are stale. This also drops
        // the index when 16 or fewer members remain.
        reindex();
        return this->begin() + offset;
    }

    void clear() noexcept
    {
        Container::clear();
        _index.reset();
    }

    // The key is const in the pair and so gets copied; the value is moved, and only when the key
    // is new.
    std::pair<iterator, bool> insert(value_type &&value) { return emplace(value.first, std::move(value.second)); }
    std::pair<iterator, bool> insert(const value_type &value)
    {
        const std::string_view name(value.first);
        const size_t hash = hashOf(name);
        if (const size_type at = positionOf(name, hash); at != npos)
            return {this->begin() + difference(at), false};
        Container::push_back(value);
        indexLast(hash);
        return {std::prev(this->end()), true};
    }
    template <typename InputIt,
              typename = std::enable_if_t<std::is_convertible_v<
                  typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
    void insert(InputIt first, InputIt last)
    {
        // Each element passes the duplicate check, so a range holding "a" twice keeps the first
        // value.
        for (auto it = first; it != last; ++it)
            insert(*it);
    }

private:
    // Changes that would pass by the index.
    using Container::assign;
    using Container::emplace_back;
    using Container::pop_back;
    using Container::push_back;
    using Container::resize;
    using Container::swap;

    static constexpr size_type npos = size_type(-1);

    static typename Container::difference_type difference(size_type at)
    {
        return typename Container::difference_type(at);
    }
    // Stored tags depend on this process-wide seed: changing it while indexed maps exist would
    // make their lookups miss. Sharing it is what lets a copied index keep working.
    static size_t hashOf(std::string_view name)
    {
        return size_t(HashSlots::bytesHash(name.data(), name.size(), QHashSeed::globalSeed()));
    }
    const Key &keyAt(size_type at) const { return this->data()[at].first; }

    // An index, when present, must cover every member, because a miss there is final and no scan
    // follows.
    size_type positionOf(std::string_view name, size_t hash) const
    {
        if (_index) {
            const qsizetype at = _index->find(hash, [this, name](qsizetype position) {
                return keyAt(size_type(position)) == name;
            });
            return at < 0 ? npos : size_type(at);
        }
        for (size_type at = 0; at < this->size(); ++at) {
            if (keyAt(at) == name)
                return at;
        }
        return npos;
    }

    // Indexes the member just appended; the index is built once the members
    // pass linearMembers. Without an index the lookups stay correct, only slow.
    void indexLast(size_t hash)
    {
        // The 17th member triggers the first build, which takes in that member as well.
        if (!_index) {
            if (this->size() > linearMembers)
                reindex();
            return;
        }
        try {
            // The caller has already found the key absent, so the test refuses every match and the
            // position goes into a free slot.
            _index->findOrInsert(hash, qsizetype(this->size() - 1), [](qsizetype) { return false; });
        } catch (...) {
            // Growing the slots can throw after the member was appended. An index without it would
            // report the key as absent, so the index is dropped and lookups scan until a later
            // append rebuilds it.
            _index.reset();
            throw;
        }
    }

    void reindex()
    {
        _index.reset();
        if (this->size() <= linearMembers)
            return;
        try {
            // Sized up front so that the loop never grows it: 17 members get 64 slots, and growth
            // starts only past half full.
            _index.emplace(qsizetype(this->size()));
            for (size_type at = 0; at < this->size(); ++at)
                _index->findOrInsert(hashOf(keyAt(at)), qsizetype(at), [](qsizetype) { return false; });
        } catch (...) {
            _index.reset();
            throw;
        }
    }

    // Empty for up to 16 members or after a failed build; otherwise it must match the positions in
    // the vector exactly.
    std::optional<HashSlots> _index;
};

} // namespace json_index
