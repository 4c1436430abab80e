// The SQL-XML command: runs one procedure statement on the product database and reads its answer
// as one XML text ("<ROOT>answer</ROOT>"); callers read the first element inside ROOT.
#pragma once

#include "DbTypes.h"

#include <string>

class CProductDatabase;

class CSqlXmlCommand
{
public:
    // The session is not owned.
    explicit CSqlXmlCommand(CProductDatabase& session) : m_session(session) {}

    // Runs the statement text; the result code (negative on failure, with the error records of
    // the calling thread set for FormatOleDbFault).
    DbStatus Execute(const std::string& statement);
    // The whole result: the answer inside ROOT; empty without a successful Execute.
    std::string ReadResult() const;

private:
    CProductDatabase& m_session;
    bool m_haveResult = false;
    std::string m_result;
};

// Runs one query: the first element inside ROOT (ok true; empty when there is none), or a Fault
// document built by FormatOleDbFault (ok false).
std::string RunSqlXmlQuery(CProductDatabase& session, const std::string& statement, bool& ok);
