// An open-addressing index over a list the caller keeps: each slot holds a
// 32-bit tag of a key's hash and the key's position in that list. A lookup
// compares tags first and then the keys themselves through the caller's
// test, so two keys whose hashes agree are still told apart.
#pragma once

#include <QStringView>
#include <QtGlobal>
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

class HashSlots {
public:
    // Room for `expected` keys before the first growth.
    explicit HashSlots(qsizetype expected = 0) { _slots.resize(capacityFor(expected)); }

    // The position stored for a key with this hash that `same(position)`
    // accepts, or -1.
    template <typename Same>
    qsizetype find(size_t hash, Same &&same) const
    {
        const quint32 tag = tagOf(hash);
        const size_t mask = _slots.size() - 1;
        for (size_t at = tag & mask;; at = (at + 1) & mask) {
            const Slot &slot = _slots[at];
            if (slot.position < 0)
                return -1;
            if (slot.tag == tag && same(qsizetype(slot.position)))
                return slot.position;
        }
    }

    // As `find`; when no stored key matches, stores `position` for this key
    // and gives -1.
    template <typename Same>
    qsizetype findOrInsert(size_t hash, qsizetype position, Same &&same)
    {
        Q_ASSERT(position >= 0 && position <= std::numeric_limits<qint32>::max());
        if (2 * (_count + 1) > qsizetype(_slots.size()))
            grow();
        const quint32 tag = tagOf(hash);
        const size_t mask = _slots.size() - 1;
        for (size_t at = tag & mask;; at = (at + 1) & mask) {
            Slot &slot = _slots[at];
            if (slot.position < 0) {
                slot = Slot{tag, qint32(position)};
                ++_count;
                return -1;
            }
            if (slot.tag == tag && same(qsizetype(slot.position)))
                return slot.position;
        }
    }

    qsizetype size() const { return _count; }

    // Asks the processor to fetch the slot a key with this hash starts at.
    void prefetch(size_t hash) const
    {
#if defined(__GNUC__)
        __builtin_prefetch(&_slots[tagOf(hash) & (_slots.size() - 1)]);
#else
        Q_UNUSED(hash);
#endif
    }

    // A seeded hash of text, 16 bytes a step in two lanes: much quicker than
    // qHash on text of a hundred characters, and with a random seed as hard
    // to flood.
    static quint64 textHash(QStringView text, quint64 seed)
    {
        return bytesHash(text.utf16(), size_t(text.size()) * sizeof(char16_t), seed);
    }
    static quint64 bytesHash(const void *data, size_t size, quint64 seed)
    {
        constexpr quint64 k1 = 0x9E3779B97F4A7C15ull;
        constexpr quint64 k2 = 0xC2B2AE3D27D4EB4Full;
        const auto *bytes = static_cast<const unsigned char *>(data);
        size_t left = size;
        quint64 a = seed ^ k2;
        quint64 b = std::rotl(seed, 29) ^ k1 ^ left;
        const auto step = [](quint64 lane, quint64 word, quint64 k) { return std::rotl((lane ^ word) * k, 31); };
        for (; left >= 16; left -= 16, bytes += 16) {
            quint64 x;
            quint64 y;
            std::memcpy(&x, bytes, 8);
            std::memcpy(&y, bytes + 8, 8);
            a = step(a, x, k1);
            b = step(b, y, k2);
        }
        quint64 tail[2] = {0, 0};
        if (left > 0)
            std::memcpy(tail, bytes, left);
        a = step(a, tail[0], k1);
        b = step(b, tail[1], k2);
        // The finaliser of MurmurHash3.
        quint64 h = a ^ std::rotl(b, 17) ^ (quint64(size) * k1);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 33;
        return h;
    }

private:
    struct Slot {
        quint32 tag = 0;
        qint32 position = -1; // -1: empty
    };

    static quint32 tagOf(size_t hash) { return quint32(hash ^ (quint64(hash) >> 32)); }

    // A power of two at least twice the keys, at least 16.
    static size_t capacityFor(qsizetype keys) { return std::bit_ceil(size_t(std::max<qsizetype>(keys, 8)) * 2); }

    void grow()
    {
        std::vector<Slot> old(capacityFor(qsizetype(_slots.size())));
        old.swap(_slots);
        const size_t mask = _slots.size() - 1;
        for (const Slot &slot : old) {
            if (slot.position < 0)
                continue;
            size_t at = slot.tag & mask;
            while (_slots[at].position >= 0)
                at = (at + 1) & mask;
            _slots[at] = slot;
        }
    }

    std::vector<Slot> _slots;
    qsizetype _count = 0;
};
