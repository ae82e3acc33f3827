// The growable array the parser's buffers are made of. Allocation failures throw
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace marlune::parser {

// A growable block of plain data, not zero-filled on growth, that shrinks only when asked.
template <class T>
class Buffer {
   public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept { swap(other); }
    Buffer& operator=(Buffer&& other) noexcept {
        swap(other);
        return *this;
    }
    ~Buffer() { std::free(data_); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void clear() { size_ = 0; }
    void set_size(size_t n) { size_ = n; }
    T& operator[](size_t i) { return data_[i]; }

    // Capacity down to n, when it is larger and holds no more than n elements; keeps the
    // block when the smaller one cannot be had.
    void shrink(size_t n) {
        if (n >= capacity_ || size_ > n || n == 0) return;
        void* p = std::realloc(data_, n * sizeof(T));
        if (!p) return;
        data_ = static_cast<T*>(p);
        capacity_ = n;
    }
    const T& operator[](size_t i) const { return data_[i]; }

    // Capacity of at least n: the largest of n, twice the capacity (but not beyond most),
    // and 8.
    void reserve(size_t n, size_t most = SIZE_MAX) {
        if (n <= capacity_) return;
        size_t want = capacity_ > most / 2 ? most : capacity_ * 2;
        if (want < n) want = n;
        if (want < 8) want = 8;
        if (want > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = std::realloc(data_, want * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        capacity_ = want;
    }

   private:
    void swap(Buffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace marlune::parser
