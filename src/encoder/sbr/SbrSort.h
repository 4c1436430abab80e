#pragma once
// In-place ascending sorts of short arrays (band widths, slot borders): a diminishing-increment
// insertion sort with the increments 1, 4, 13, 40, ...

void sortIntsAscending(int* values, int n);
void sortFloatsAscending(float* values, int n);
