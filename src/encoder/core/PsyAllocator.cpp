/*
 * Supplies a malloc-backed default allocator and two helpers that call whichever allocator they
 * are given, passing its context along.
 */
#include "PsyAllocator.h"

#include <cstdlib>
#include <cstring>

namespace
{

void* heapAllocate(void*, size_t bytes)
{
    return std::malloc(bytes);
}

void heapRelease(void*, void* block)
{
    std::free(block);
}

// The context is null because both heap functions ignore it.
const PsyAllocator heapAllocator = {heapAllocate, heapRelease, nullptr};

} // namespace

const PsyAllocator* psyDefaultAllocator()
{
    return &heapAllocator;
}

void* psyAllocZeroed(const PsyAllocator* allocator, size_t bytes)
{
    void* block = allocator->allocate(allocator->context, bytes);
    if (block)
        std::memset(block, 0, bytes);
    return block;
}

void psyRelease(const PsyAllocator* allocator, void* block)
{
    // A null block never reaches the release callback, so custom allocators need not handle it.
    if (block)
        allocator->release(allocator->context, block);
}
