// A hash index beside a list of records that begin with type, authority and value, so that
// finding an equal record while a policy is read does not walk the whole list. The list stays
// the record graph (order and next links as before); the index only points into it.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gaa_internal.h"

template <typename T>
class RecordIndex {
  public:
    RecordIndex() = default;
    RecordIndex(const RecordIndex &) = delete;  // owns its table
    RecordIndex &operator=(const RecordIndex &) = delete;
    ~RecordIndex() { release(); }

    // The record equal to record (gaa_triples_equal) when there is one; otherwise record is
    // indexed and returned.
    T *find_or_insert(T *record) {
        if (2 * (count_ + 1) > capacity()) grow();
        size_t h = hash(record);
        size_t mask = capacity() - 1;
        size_t i = h & mask;
        for (; slot(i).record != nullptr; i = (i + 1) & mask) {
            const Slot &s = slot(i);
            if (s.hash == h && gaa_triples_equal(s.record, record)) return s.record;
        }
        slot(i) = Slot{record, h};
        ++count_;
        return record;
    }

    // Makes room for about count records at once, sparing the growth steps on the way.
    void reserve(size_t count) {
        size_t slots = kFirstCapacity;
        while (slots < 2 * count && slots < kReserveLimit) slots *= 2;
        if (slots > capacity_) grow(slots);
    }

    // Forgets every record (their memory is not the index's).
    void release() {
        free(table_);
        table_ = nullptr;
        capacity_ = count_ = 0;
    }

  private:
    struct Slot {
        T *record;
        size_t hash;
    };

    // One table: the policy's records are not malloc blocks of their own, so a large block no
    // longer makes the allocator sort out many small ones on every check.
    static constexpr size_t kFirstCapacity = 32;
    // A guess from the size of a file reserves no more than this; beyond, the table grows.
    static constexpr size_t kReserveLimit = size_t{1} << 16;

    size_t capacity() const { return capacity_; }
    Slot &slot(size_t i) const { return table_[i]; }

    // The value tells the records of a policy apart; type and authority are compared on a hit.
    // Eight bytes a step with a multiply: the values are short, and a general string hash
    // cost more than the rest of the lookup.
    static size_t hash(const T *r) {
        if (r->value == nullptr) return 0;
        const char *p = r->value;
        size_t n = strlen(p);
        uint64_t h = 0x9e3779b97f4a7c15u ^ n;
        for (; n >= 8; n -= 8, p += 8) {
            uint64_t x;
            memcpy(&x, p, 8);
            h = (h ^ x) * 0xff51afd7ed558ccdu;
            h ^= h >> 32;
        }
        uint64_t tail = 0;
        memcpy(&tail, p, n);
        h = (h ^ tail) * 0xc4ceb9fe1a85ec53u;
        return static_cast<size_t>(h ^ (h >> 29));
    }

    // To capacity slots (a power of two), or to twice the slots there are.
    void grow(size_t capacity = 0) {
        if (capacity == 0) capacity = capacity_ == 0 ? kFirstCapacity : 2 * capacity_;
        Slot *old = table_;
        size_t old_capacity = capacity_;
        table_ = static_cast<Slot *>(GAA_CALLOC(capacity, sizeof(Slot)));
        capacity_ = capacity;
        size_t mask = capacity - 1;
        for (size_t k = 0; k < old_capacity; ++k) {
            const Slot &s = old[k];
            if (s.record == nullptr) continue;
            size_t i = s.hash & mask;
            while (table_[i].record != nullptr) i = (i + 1) & mask;
            table_[i] = s;
        }
        free(old);
    }

    Slot *table_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
};
