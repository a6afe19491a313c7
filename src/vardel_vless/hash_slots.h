// An open-addressing index over a list the caller keeps: each slot holds a
// 32-bit tag of a key's hash and the key's position in that list. A lookup
// compares tags first and then the keys themselves through the caller's
// test, so two keys whose hashes agree are still told apart.
#pragma once

#include <QHashFunctions>
#include <QStringView>
#include <QtGlobal>
#include <algorithm>
#include <bit>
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

    // The bytes of the slots an index holds once `keys` keys were added to
    // it one by one.
    static qint64 bytesFor(qsizetype keys) { return qint64(capacityFor(keys) * sizeof(Slot)); }

    // Asks the processor to fetch the slot a key with this hash starts at.
    void prefetch(size_t hash) const
    {
#if defined(__GNUC__)
        __builtin_prefetch(&_slots[tagOf(hash) & (_slots.size() - 1)]);
#else
        Q_UNUSED(hash);
#endif
    }

    // Qt's seeded hash (AES based where the processor has it, else SipHash):
    // made for keys from outside, so that without the seed no set of keys
    // can be made to share a hash or a slot. A seed of 0 is no key at all.
    // The length goes into the seed: the AES path pads a short input with
    // zeros, so that "a" and "a\0" would hash alike.
    static size_t textHash(QStringView text, size_t seed)
    {
        return bytesHash(text.utf16(), size_t(text.size()) * sizeof(char16_t), seed);
    }
    static size_t bytesHash(const void *data, size_t size, size_t seed)
    {
        return qHashBits(data, size, qHash(quint64(size), seed));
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
