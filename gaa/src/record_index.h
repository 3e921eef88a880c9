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
    RecordIndex(const RecordIndex &) = delete;  // owns its slot array
    RecordIndex &operator=(const RecordIndex &) = delete;
    ~RecordIndex() { free(slots_); }

    // The record equal to record (gaa_triples_equal), or null.
    T *find(const T *record) const {
        if (count_ == 0) return nullptr;
        for (size_t i = hash(record) & mask_;; i = (i + 1) & mask_) {
            T *e = slots_[i];
            if (e == nullptr) return nullptr;
            if (gaa_triples_equal(e, record)) return e;
        }
    }

    // Indexes a record that find() did not know.
    void insert(T *record) {
        if (2 * (count_ + 1) > capacity_) grow();
        place(slots_, mask_, record);
        ++count_;
    }

    void clear() {
        if (slots_ != nullptr) memset(slots_, 0, capacity_ * sizeof(T *));
        count_ = 0;
    }

  private:
    static uint64_t mix(uint64_t h, const char *s) {
        // FNV-1a; the terminator is hashed too, so the three fields cannot run into each other.
        if (s == nullptr) return h * 31;
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s);; ++p) {
            h = (h ^ *p) * 0x100000001b3ULL;
            if (*p == '\0') return h;
        }
    }
    static size_t hash(const T *r) {
        uint64_t h = 0xcbf29ce484222325ULL;
        h = mix(mix(mix(h, r->type), r->authority), r->value);
        return static_cast<size_t>(h ^ (h >> 29));
    }
    static void place(T **slots, size_t mask, T *record) {
        size_t i = hash(record) & mask;
        while (slots[i] != nullptr) i = (i + 1) & mask;
        slots[i] = record;
    }
    void grow() {
        size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
        T **slots = static_cast<T **>(GAA_CALLOC(capacity, sizeof(T *)));
        for (size_t i = 0; i < capacity_; ++i) {
            if (slots_[i] != nullptr) place(slots, capacity - 1, slots_[i]);
        }
        free(slots_);
        slots_ = slots;
        capacity_ = capacity;
        mask_ = capacity - 1;
    }

    T **slots_ = nullptr;
    size_t capacity_ = 0;
    size_t mask_ = 0;
    size_t count_ = 0;
};
