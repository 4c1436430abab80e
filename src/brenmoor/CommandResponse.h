// The envelope of the command responses Brenmoor's CA and SIG threads send to Corvane.
#pragma once

#include "MarkupSTL.h"

// Writes Sonavex-Envelope / Kestrom-Message / content:CommandResponse of the type into an empty
// document and leaves xml inside the response, ready for its first element.
inline void BeginCommandResponse(CMarkupSTL& xml, const char* type)
{
    xml.AddElem("Sonavex-Envelope");
    xml.IntoElem();
    xml.AddElem("Kestrom-Message");
    xml.IntoElem();
    xml.AddElem("content:CommandResponse");
    xml.AddAttrib("xmlns:content", "urn:content");
    xml.AddAttrib("type", type);
    xml.IntoElem();
}
