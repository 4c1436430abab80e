// The service-information image's data from the product database, through the SQL-XML command
// the broker's threads use.
#pragma once

#include "SigImage.h"

class CProductDatabase;

class CSigDbSource : public ISigSource
{
public:
    // The session is not owned and is shared with the broker's other threads; without one every
    // query fails.
    explicit CSigDbSource(CProductDatabase* session) : m_session(session) {}

    int Query(const char* statement, std::string& xml) override;
    int UpdateChangeTrackNum(int32_t serviceId, int32_t number) override;

private:
    CProductDatabase* m_session;
};
