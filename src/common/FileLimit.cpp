/*
 * Neither failure is fatal: an unreadable limit gives 0, and a refused raise leaves the old soft
 * limit, which is returned.
 */
#include "FileLimit.h"

#include <sys/resource.h>

size_t RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max)
    {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return static_cast<size_t>(limit.rlim_cur);
}
