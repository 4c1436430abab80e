#pragma once

#include <cstddef>

// Memory source of the psychoacoustic create functions; tests inject failures through it.
struct PsyAllocator
{
    void* (*allocate)(void* context, size_t bytes); // null on failure
    void (*release)(void* context, void* block);
    void* context;
};

// The process heap; used when a create function is given a null allocator.
const PsyAllocator* psyDefaultAllocator();

// A zero-filled block of the given size, or null.
void* psyAllocZeroed(const PsyAllocator* allocator, size_t bytes);
void psyRelease(const PsyAllocator* allocator, void* block);
