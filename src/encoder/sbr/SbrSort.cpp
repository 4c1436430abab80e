/*
 * Sorts int and float arrays in place through one shared template.
 */
#include "SbrSort.h"

namespace
{

template <typename T> void shellSort(T* values, int n)
{
    int h = 1;
    // For n = 20, h grows 1, 4, 13; dividing by 3 then retraces 4, 1 and ends at 0.
    while (3 * h + 1 < n)
        h = 3 * h + 1;
    for (; h > 0; h /= 3)
    {
        for (int i = h; i < n; ++i)
        {
            const T v = values[i];
            int j = i;
            while (j >= h && values[j - h] > v)
            {
                values[j] = values[j - h];
                j -= h;
            }
            values[j] = v;
        }
    }
}

} // namespace

void sortIntsAscending(int* values, int n)
{
    shellSort(values, n);
}

void sortFloatsAscending(float* values, int n)
{
    shellSort(values, n);
}
