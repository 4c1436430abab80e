/*
 * Turns the calling thread's error records, or a fixed text when there are none, into the printed
 * XML of a small Fault document.
 */
#include "OleDbFault.h"

#include "DbConnection.h"

#include <pugixml.hpp>

#include <cstdio>
#include <sstream>

std::string FormatOleDbFault(DbStatus status)
{
    const std::vector<std::string>& records = DbThreadErrorRecords();
    std::string text;
    if (records.empty())
    {
        // The status matters only here: once there are records, they alone make up the text.
        if (status == DB_E_INTEGRITYVIOLATION)
            text = "Value violated the integrity constraints for a column or table";
        else
        {
            // No error object: the lookup answers S_FALSE.
            char buf[64];
            std::snprintf(buf, sizeof buf, "No OLE DB Error Information found: hr = 0x%x\n", 1u);
            text = buf;
        }
    }
    else
        for (const auto& r : records)
            text += "\"" + r + "\"";
    pugi::xml_document doc;
    // Setting the text through pugixml gets characters such as '<' and '&' in a record escaped on
    // printing.
    doc.append_child("Fault").append_child("faultstring").text().set(text.c_str());
    std::ostringstream out;
    doc.document_element().print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}
