#pragma once
// 16-byte aligned storage for the encoder's float buffers and filter taps, from the standard
// aligned operator new (no hand-kept raw pointers).

#include <cstddef>
#include <new>
#include <vector>

template <class T, std::size_t Alignment = 16> struct AlignedAllocator
{
    using value_type = T;
    AlignedAllocator() noexcept = default;
    template <class U> AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}
    template <class U> struct rebind
    {
        using other = AlignedAllocator<U, Alignment>;
    };
    T* allocate(std::size_t n)
    {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(Alignment)));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(Alignment)); }
    template <class U> bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept { return true; }
    template <class U> bool operator!=(const AlignedAllocator<U, Alignment>&) const noexcept { return false; }
};

using AlignedFloats = std::vector<float, AlignedAllocator<float>>;

// Resizes v to n zeros; false (v left empty) when memory is short.
inline bool alignedAssign(AlignedFloats& v, std::size_t n)
{
    try
    {
        v.assign(n, 0.0f);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        v.clear();
        return false;
    }
}
