// The text of a failed database call as a Fault document, built from the error records of the
// calling thread's last failed call.
#pragma once

#include "DbTypes.h"

#include <string>

// "<Fault><faultstring>...</faultstring></Fault>": each record's description in double quotes,
// back to back; without records the constraint text for a constraint violation, else
// "No OLE DB Error Information found: hr = 0x1\n".
std::string FormatOleDbFault(DbStatus status);
