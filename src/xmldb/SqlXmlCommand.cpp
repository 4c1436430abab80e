/*
 * Runs a statement, wraps its answer in one ROOT element so that it parses under a single top
 * node, and hands back the first element inside or a Fault.
 */
#include "SqlXmlCommand.h"

#include "OleDbFault.h"
#include "ProductDatabase.h"

#include <pugixml.hpp>

#include <sstream>

DbStatus CSqlXmlCommand::Execute(const std::string& statement)
{
    // The old answer goes first, so a failed run cannot leave it readable.
    m_haveResult = false;
    m_result.clear();
    CProcAnswer answer = m_session.RunStatement(statement);
    if (answer.status < 0)
        return answer.status;
    m_result = "<ROOT>" + answer.xml + "</ROOT>";
    m_haveResult = true;
    return answer.status;
}

std::string CSqlXmlCommand::ReadResult() const
{
    return m_haveResult ? m_result : std::string();
}

std::string RunSqlXmlQuery(CProductDatabase& session, const std::string& statement, bool& ok)
{
    CSqlXmlCommand command(session);
    DbStatus status = command.Execute(statement);
    if (status < 0)
    {
        ok = false;
        // The records belong to the thread's last failed call, so no other database call may come
        // between.
        return FormatOleDbFault(status);
    }
    ok = true;
    pugi::xml_document doc;
    std::string text = command.ReadResult();
    if (!doc.load_buffer(text.data(), text.size()))
        return {};
    // Text in front of the first element is passed over.
    pugi::xml_node first =
        doc.document_element().find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
    if (!first)
        return {};
    std::ostringstream out;
    first.print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}
