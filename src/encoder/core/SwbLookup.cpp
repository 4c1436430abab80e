/*
 * Searches the tables in order; a rate between entries matches none.
 */
#include "SwbTables.h"

const SwbTable* swbTableForRate(int sampleRate)
{
    for (int i = 0; i < swbTableCount; i++)
        if (swbTables[i].sampleRate == sampleRate)
            return &swbTables[i];
    return nullptr;
}
