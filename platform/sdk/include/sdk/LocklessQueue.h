#pragma once
// Bounded multi-producer / multi-consumer ring of copyable elements (a task's inbound messages).
//
// Positions are free-running 32-bit counters that wrap modulo 2^32; a position's slot is
// position & mask. Invariant (modular order): consumer tail <= consumer head <= producer tail <=
// producer head, and producer head - consumer tail <= capacity.
//
// Each side claims positions by moving its head (compare-and-swap when the side may be used by
// several threads, a plain store when its owner promised a single thread), copies, then publishes
// by moving its tail. Publication is in claim order: a thread waits until the tail reaches the
// start of its claim. No lock and no allocation in claim or publish; the single-element calls
// allocate only on a thread's first call (they borrow a per-thread one-element vector).
#include <atomic>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace SDK {

namespace detail {
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Waits for an earlier claim of the same side to publish. The pause hint alone is right while the
// earlier thread is running; when it has been preempted between claiming and publishing, spinning
// only burns the core it needs, so after a short burst the waiter gives the CPU away.
inline void WaitTurn(const std::atomic<uint32_t>& tail, uint32_t position) {
    unsigned spins = 0;
    while (tail.load(std::memory_order_acquire) != position) {
        if (++spins < 128) {
            CpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
}
}  // namespace detail

template <typename T>
class LocklessQueue {
public:
    // `capacity`: most elements held at once; the slot array has the next power of two >= capacity
    // slots (capacity is limited to 2^31). Capacity 0, or an array that cannot be allocated, gives a
    // ring without storage that answers 0 to every operation.
    // `singleProducer`/`singleConsumer`: the owner's promise that only one thread at a time uses
    // that side. `clearOnDequeue`: a consumed slot drops its reference at once.
    // `startPosition` places all four counters at one value (all positions are relative, so any
    // start is valid; it lets a test run the counters across the 2^32 wrap).
    explicit LocklessQueue(unsigned int capacity, bool singleProducer = false, bool singleConsumer = false,
                           bool clearOnDequeue = true, uint32_t startPosition = 0)
        : m_prodHead(startPosition),
          m_prodTail(startPosition),
          m_consHead(startPosition),
          m_consTail(startPosition),
          m_singleProducer(singleProducer),
          m_singleConsumer(singleConsumer),
          m_slotCount(0),
          m_mask(0),
          m_capacity(0),
          m_clearOnDequeue(clearOnDequeue),
          m_slots(nullptr) {
        if (capacity == 0) return;
        if (capacity > (1u << 31)) capacity = 1u << 31;
        uint32_t slots = 1;
        while (slots < capacity) slots <<= 1;
        m_slots = new (std::nothrow) T[slots];
        if (m_slots == nullptr) return;
        m_slotCount = slots;
        m_mask = slots - 1;
        m_capacity = capacity;
    }

    LocklessQueue(const LocklessQueue&) = delete;
    LocklessQueue& operator=(const LocklessQueue&) = delete;

    virtual ~LocklessQueue() {
        delete[] m_slots;
        m_slots = nullptr;
    }

    // One element: 1 when queued, 0 when full or without storage.
    virtual unsigned int Enqueue(const T& item) {
        Scratch one;
        one.items.push_back(item);
        return EnqueueBulk(one.items, 1);
    }

    // Appends as many of `items`, in order, as there is room for; returns how many. The int is unused.
    virtual unsigned int EnqueueBulk(const std::vector<T>& items, int /*hint*/) {
        if (m_slots == nullptr) return 0;
        const uint32_t n = items.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(items.size());
        uint32_t h = 0;
        uint32_t k = 0;
        if (m_singleProducer) {
            h = m_prodHead.load(std::memory_order_relaxed);
            const uint32_t room = m_capacity + m_consTail.load(std::memory_order_acquire) - h;
            k = n < room ? n : room;
            if (k == 0) return 0;
            m_prodHead.store(h + k, std::memory_order_relaxed);
        } else {
            for (;;) {
                h = m_prodHead.load(std::memory_order_acquire);
                const uint32_t room = m_capacity + m_consTail.load(std::memory_order_acquire) - h;
                k = n < room ? n : room;
                if (k == 0) return 0;
                if (m_prodHead.compare_exchange_weak(h, h + k, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed)) {
                    break;
                }
            }
        }
        _EnqueueElements(h, items, k);
        if (!m_singleProducer) {
            // Acquire: a later publication must also carry the slots of this earlier claim.
            detail::WaitTurn(m_prodTail, h);
        }
        m_prodTail.store(h + k, std::memory_order_release);
        return k;
    }

    // One element into `item`: 1 when taken; 0 when empty (then `item` is left unchanged).
    virtual unsigned int Dequeue(T& item) {
        Scratch one;
        if (DequeueBulk(one.items, 1) != 1) return 0;
        item = std::move(one.items[0]);
        return 1;
    }

    // Removes up to `max` (compared unsigned: a negative value takes all) of the oldest elements
    // and appends them, oldest first, to `out`; returns how many.
    virtual unsigned int DequeueBulk(std::vector<T>& out, int max) {
        if (m_slots == nullptr) return 0;
        const uint32_t limit = static_cast<uint32_t>(max);
        uint32_t h = 0;
        uint32_t k = 0;
        if (m_singleConsumer) {
            h = m_consHead.load(std::memory_order_relaxed);
            const uint32_t avail = m_prodTail.load(std::memory_order_acquire) - h;
            k = limit < avail ? limit : avail;
            if (k == 0) return 0;
            m_consHead.store(h + k, std::memory_order_relaxed);
        } else {
            for (;;) {
                h = m_consHead.load(std::memory_order_acquire);
                const uint32_t avail = m_prodTail.load(std::memory_order_acquire) - h;
                k = limit < avail ? limit : avail;
                if (k == 0) return 0;
                if (m_consHead.compare_exchange_weak(h, h + k, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed)) {
                    break;
                }
            }
        }
        _DequeueElements(h, out, k);
        if (!m_singleConsumer) {
            detail::WaitTurn(m_consTail, h);
        }
        m_consTail.store(h + k, std::memory_order_release);
        return k;
    }

    unsigned int GetCapacity() const { return m_capacity; }
    unsigned int GetSlotCount() const { return m_slotCount; }
    bool HasStorage() const { return m_slots != nullptr; }
    // Elements published and not yet claimed by a consumer (a snapshot under concurrent use).
    unsigned int Size() const {
        // Consumer head first: it never passes the producer tail, which only grows after it is read.
        const uint32_t consumed = m_consHead.load(std::memory_order_acquire);
        return m_prodTail.load(std::memory_order_acquire) - consumed;
    }

    void _EnqueueElements(unsigned int position, const std::vector<T>& items, unsigned int count) {
        const uint32_t idx = position & m_mask;
        if (idx + count < m_slotCount) {
            for (uint32_t i = 0; i < count; ++i) m_slots[idx + i] = items[i];
        } else {
            // Up to the end of the array, the rest from slot 0 (the rest may be empty).
            const uint32_t first = m_slotCount - idx;
            uint32_t i = 0;
            for (; i < first; ++i) m_slots[idx + i] = items[i];
            for (uint32_t j = 0; i < count; ++i, ++j) m_slots[j] = items[i];
        }
    }

    void _DequeueElements(unsigned int position, std::vector<T>& out, unsigned int count) {
        const uint32_t idx = position & m_mask;
        out.reserve(out.size() + count);
        if (idx + count < m_slotCount) {
            for (uint32_t i = 0; i < count; ++i) Take(idx + i, out);
        } else {
            const uint32_t first = m_slotCount - idx;
            uint32_t i = 0;
            for (; i < first; ++i) Take(idx + i, out);
            for (uint32_t j = 0; i < count; ++i, ++j) Take(j, out);
        }
    }

private:
    static constexpr size_t kCacheLine = 64;

    // The one-element vector of Enqueue and Dequeue, borrowed from the calling thread so that a
    // single-element call allocates nothing after the thread's first. Borrowed by swapping: a
    // nested use on the same thread (a bulk override that calls back in) finds the spare empty and
    // allocates a vector of its own. Handed back empty, so the spare never keeps an element alive.
    struct Scratch {
        Scratch() {
            items.swap(Spare());
            items.reserve(1);
        }
        ~Scratch() {
            items.clear();
            items.swap(Spare());
        }
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        static std::vector<T>& Spare() {
            thread_local std::vector<T> spare;
            return spare;
        }
        std::vector<T> items;
    };

    void Take(uint32_t slot, std::vector<T>& out) {
        if (m_clearOnDequeue) {
            // Moved, not copied and then cleared: the same result without two reference-count
            // updates inside the claim-to-publish window.
            out.push_back(std::move(m_slots[slot]));
            m_slots[slot] = T();
        } else {
            out.push_back(m_slots[slot]);
        }
    }

    // Each counter on a cache line of its own: on one shared line every claim, publication and
    // poll of either side bounced the same line between all threads (a third less throughput
    // with four producers and four consumers). The fields below are read-only after construction.
    alignas(kCacheLine) std::atomic<uint32_t> m_prodHead;
    alignas(kCacheLine) std::atomic<uint32_t> m_prodTail;
    alignas(kCacheLine) std::atomic<uint32_t> m_consHead;
    alignas(kCacheLine) std::atomic<uint32_t> m_consTail;
    alignas(kCacheLine) const bool m_singleProducer;
    const bool m_singleConsumer;
    uint32_t m_slotCount;
    uint32_t m_mask;
    uint32_t m_capacity;
    const bool m_clearOnDequeue;
    T* m_slots;
};

}  // namespace SDK
