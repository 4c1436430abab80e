/*
 * Runs the image's statements and change tracking updates on the shared session and turns their
 * results into the status codes of ISigSource.
 */
#include "SigDbSource.h"

#include "ProductDatabase.h"
#include "SqlXmlCommand.h"

int CSigDbSource::Query(const char* statement, std::string& xml)
{
    if (!m_session)
        return QUERY_FAILED;
    CSqlXmlCommand command(*m_session);
    if (command.Execute(statement) < 0)
        return QUERY_FAILED;
    xml = command.ReadResult();
    return xml.empty() ? QUERY_NO_OUTPUT : QUERY_OK;
}

int CSigDbSource::UpdateChangeTrackNum(int32_t serviceId, int32_t number)
{
    // Starts non-zero, so a call that sets nothing does not read as success.
    int returnValue = 1;
    if (!m_session || m_session->UpdateServiceChangeTrackNum(serviceId, number, returnValue) < 0)
        return -1;
    return returnValue;
}
