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
        size_t pages = 1;
        while (pages * kPageSlots < 2 * count && pages * kPageSlots < kReserveLimit) pages *= 2;
        if (pages > page_count_) grow(pages);
    }

    // Forgets every record (their memory is not the index's).
    void release() {
        free_table(dirs_, page_count_, top_size_);
        dirs_ = nullptr;
        page_count_ = count_ = top_size_ = 0;
    }

  private:
    struct Slot {
        T *record;
        size_t hash;
    };

    // The table is kept in pages below a kilobyte each, reached through two levels of
    // directories of the same size: a large block would make the allocator sort out the
    // policy's many small records again on every check.
    static constexpr size_t kPageShift = 5;  // 32 slots of 16 bytes
    static constexpr size_t kPageSlots = size_t{1} << kPageShift;
    static constexpr size_t kDirShift = 6;  // 64 pointers
    static constexpr size_t kDirSize = size_t{1} << kDirShift;
    static constexpr size_t kMostPages = kDirSize * kDirSize;  // with the smallest top
    // A guess from the size of a file reserves no more than this; beyond, the table grows.
    static constexpr size_t kReserveLimit = size_t{1} << 16;

    size_t capacity() const { return page_count_ * kPageSlots; }
    Slot *page(size_t p) const { return dirs_[p >> kDirShift][p & (kDirSize - 1)]; }
    Slot &slot(size_t i) const { return page(i >> kPageShift)[i & (kPageSlots - 1)]; }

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

    // To page_count pages (a power of two), or to twice the pages there are.
    void grow(size_t page_count = 0) {
        size_t old_count = page_count_;
        Slot ***old_dirs = dirs_;
        size_t old_top = top_size_;
        if (page_count == 0) page_count = old_count == 0 ? 1 : 2 * old_count;
        // Only a file of tens of thousands of records needs a larger top directory.
        top_size_ = page_count > kMostPages ? page_count / kDirSize : kDirSize;
        dirs_ = static_cast<Slot ***>(GAA_CALLOC(top_size_, sizeof(Slot **)));
        for (size_t p = 0; p < page_count; ++p) {
            Slot **&dir = dirs_[p >> kDirShift];
            if (dir == nullptr) dir = static_cast<Slot **>(GAA_CALLOC(kDirSize, sizeof(Slot *)));
            dir[p & (kDirSize - 1)] = static_cast<Slot *>(GAA_CALLOC(kPageSlots, sizeof(Slot)));
        }
        page_count_ = page_count;
        size_t mask = capacity() - 1;
        for (size_t p = 0; p < old_count; ++p) {
            Slot *old_page = old_dirs[p >> kDirShift][p & (kDirSize - 1)];
            for (size_t k = 0; k < kPageSlots; ++k) {
                const Slot &s = old_page[k];
                if (s.record == nullptr) continue;
                size_t i = s.hash & mask;
                while (slot(i).record != nullptr) i = (i + 1) & mask;
                slot(i) = s;
            }
        }
        free_table(old_dirs, old_count, old_top);
    }

    static void free_table(Slot ***dirs, size_t page_count, size_t top_size) {
        if (dirs == nullptr) return;
        for (size_t p = 0; p < page_count; ++p) free(dirs[p >> kDirShift][p & (kDirSize - 1)]);
        for (size_t d = 0; d < top_size; ++d) free(dirs[d]);
        free(dirs);
    }

    Slot ***dirs_ = nullptr;
    size_t top_size_ = 0;
    size_t page_count_ = 0;
    size_t count_ = 0;
};
