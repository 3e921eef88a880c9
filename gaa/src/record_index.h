// A hash index beside a list of records that begin with type, authority and value, so that
// finding an equal record while a policy is read does not walk the whole list. The list stays
// the record graph (order and next links as before); the index only points into it.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string_view>

#include "gaa_internal.h"

template <typename T>
class RecordIndex {
  public:
    RecordIndex() = default;
    RecordIndex(const RecordIndex &) = delete;  // owns its slot array
    RecordIndex &operator=(const RecordIndex &) = delete;
    ~RecordIndex() { release(); }

    // The record equal to record (gaa_triples_equal) when there is one; otherwise record is
    // indexed and returned.
    T *find_or_insert(T *record) {
        size_t h = hash(record);
        if (slots_ == nullptr) {
            // A few records are compared in place: most policies are small, and a table would
            // cost more than it saves.
            for (size_t i = 0; i < count_; ++i) {
                if (few_[i].hash == h && gaa_triples_equal(few_[i].record, record)) {
                    return few_[i].record;
                }
            }
            if (count_ < kFew) {
                few_[count_++] = Slot{record, h};
                return record;
            }
            grow();
        } else if (2 * (count_ + 1) > capacity_) {
            grow();
        }
        size_t i = h & mask_;
        for (; slots_[i].record != nullptr; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.hash == h && gaa_triples_equal(s.record, record)) return s.record;
        }
        slots_[i] = Slot{record, h};
        ++count_;
        return record;
    }

    // Forgets every record (their memory is not the index's).
    void release() {
        free(slots_);
        slots_ = nullptr;
        capacity_ = mask_ = count_ = 0;
    }

  private:
    struct Slot {
        T *record;
        size_t hash;
    };

    // The value tells the records of a policy apart; type and authority are compared on a hit.
    static size_t hash(const T *r) {
        return r->value == nullptr ? 0 : std::hash<std::string_view>()(r->value);
    }

    static void place(Slot *slots, size_t mask, Slot slot) {
        size_t i = slot.hash & mask;
        while (slots[i].record != nullptr) i = (i + 1) & mask;
        slots[i] = slot;
    }

    void grow() {
        size_t capacity = capacity_ == 0 ? 256 : 2 * capacity_;
        Slot *slots = static_cast<Slot *>(GAA_CALLOC(capacity, sizeof(Slot)));
        if (slots_ == nullptr) {
            for (size_t i = 0; i < count_; ++i) place(slots, capacity - 1, few_[i]);
        } else {
            for (size_t i = 0; i < capacity_; ++i) {
                if (slots_[i].record != nullptr) place(slots, capacity - 1, slots_[i]);
            }
        }
        free(slots_);
        slots_ = slots;
        capacity_ = capacity;
        mask_ = capacity - 1;
    }

    static constexpr size_t kFew = 16;
    Slot few_[kFew];
    Slot *slots_ = nullptr;
    size_t capacity_ = 0;
    size_t mask_ = 0;
    size_t count_ = 0;
};
