// Lifting one time-critical thread above the rest of its process. Real-time scheduling where the
// process may use it, else a lower nice value, else nothing: the thread works the same either way,
// only its answers wait longer behind other work when the machine is busy.
#pragma once

enum class ThreadPriority
{
    RealTime, // first-in first-out real-time class
    Raised,   // normal class, lower nice value
    Unchanged,
};

ThreadPriority RaiseCurrentThreadPriority();
// A new thread inherits its creator's class and nice value: worker threads started by a lifted
// thread go back to the process's own.
void ResetInheritedThreadPriority();
const char* ThreadPriorityText(ThreadPriority priority);
