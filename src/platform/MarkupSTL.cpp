/*
 * Walks and builds a pugixml tree through three node handles: parent, main and child. Searches go
 * forward from the current handle, and additions go in right after it, so a run of calls reads or
 * writes elements in document order. IntoElem and OutOfElem shift the handles by one level.
 * Replacing the document invalidates the handles, so each reset of it is followed by ResetPos.
 */
#include "MarkupSTL.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace
{
bool IsElement(pugi::xml_node node)
{
    return node.type() == pugi::node_element;
}

// pugixml prints in pieces; this joins them into one string.
struct StringWriter : pugi::xml_writer
{
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};
} // namespace

CMarkupSTL::CMarkupSTL()
{
    ResetPos();
}

CMarkupSTL::CMarkupSTL(const char* text)
{
    SetDoc(text);
}

bool CMarkupSTL::SetDoc(const char* text)
{
    return Parse(text, text ? std::strlen(text) : 0);
}

bool CMarkupSTL::Parse(const char* data, size_t size)
{
    m_doc.reset();
    m_error.clear();
    ResetPos();
    // Handled here because pugixml reports a document without a root element as an error.
    if (size == 0)
        return true;
    // The encoding comes from a byte order mark or the declaration; the values read are UTF-8.
    const pugi::xml_parse_result result =
        m_doc.load_buffer(data, size, pugi::parse_default | pugi::parse_declaration, pugi::encoding_auto);
    if (!result)
    {
        m_error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
        // A failed parse can leave a partial tree, which is dropped so that callers find an empty
        // document.
        m_doc.reset();
        ResetPos();
        return false;
    }
    return true;
}

bool CMarkupSTL::Load(const char* fileName)
{
    std::ifstream in(fileName ? fileName : "", std::ios::binary);
    if (!in)
    {
        m_doc.reset();
        ResetPos();
        m_error = std::string("cannot open ") + (fileName ? fileName : "");
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    // Passing the size keeps zero bytes, as in a UTF-16 file, from ending the text early.
    return Parse(text.data(), text.size());
}

std::string CMarkupSTL::GetDoc() const
{
    StringWriter writer;
    // Printing a node adds no declaration of its own; one appears only if parsing kept it as a
    // node.
    m_doc.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return writer.text;
}

pugi::xml_node CMarkupSTL::NextElement(pugi::xml_node from, pugi::xml_node parent, const char* name)
{
    // Without a starting node the search begins at the parent's first child; otherwise the
    // starting node itself is passed over.
    pugi::xml_node node = from ? from.next_sibling() : parent.first_child();
    for (; node; node = node.next_sibling())
    {
        if (IsElement(node) && (name == nullptr || *name == '\0' || std::strcmp(node.name(), name) == 0))
            return node;
    }
    return {};
}

// A failed search leaves the positions alone. Among siblings a, b, a, FindElem("a") finds the
// first, then the third, then returns false and stays on the third.
bool CMarkupSTL::FindElem(const char* name)
{
    const pugi::xml_node found = NextElement(m_main, m_parent, name);
    if (!found)
        return false;
    m_main = found;
    // The old child lies inside the previous main element.
    m_child = pugi::xml_node();
    return true;
}

bool CMarkupSTL::FindChildElem(const char* name)
{
    if (!m_main && !FindElem())
        return false;
    const pugi::xml_node found = NextElement(m_child, m_main, name);
    if (!found)
        return false;
    m_child = found;
    return true;
}

// Succeeds without a child position too: the main position is then empty, and the next FindElem
// starts at the first element inside. For <r><a/></r>, FindElem, IntoElem, FindElem ends on a.
bool CMarkupSTL::IntoElem()
{
    if (!m_main)
        return false;
    m_parent = m_main;
    m_main = m_child;
    m_child = pugi::xml_node();
    return true;
}

bool CMarkupSTL::OutOfElem()
{
    // The top level has no element to go back to.
    if (m_parent == m_doc || !m_parent)
        return false;
    // Keeps the place, so the next FindChildElem goes on after the element just left.
    m_child = m_main;
    m_main = m_parent;
    m_parent = m_parent.parent();
    return true;
}

void CMarkupSTL::ResetPos()
{
    m_parent = m_doc;
    m_main = pugi::xml_node();
    m_child = pugi::xml_node();
}

void CMarkupSTL::ResetMainPos()
{
    m_main = pugi::xml_node();
    m_child = pugi::xml_node();
}

void CMarkupSTL::ResetChildPos()
{
    m_child = pugi::xml_node();
}

std::string CMarkupSTL::GetTagName() const
{
    return m_main ? m_main.name() : "";
}

std::string CMarkupSTL::GetChildTagName() const
{
    return m_child ? m_child.name() : "";
}

std::string CMarkupSTL::GetAttrib(const char* name) const
{
    return m_main && name ? m_main.attribute(name).value() : "";
}

std::string CMarkupSTL::GetChildAttrib(const char* name) const
{
    return m_child && name ? m_child.attribute(name).value() : "";
}

// Joins the node's direct text and CDATA parts: x<b>y</b><![CDATA[z]]> gives "xz", as text of
// nested elements is left out.
std::string CMarkupSTL::TextOf(pugi::xml_node node)
{
    std::string text;
    for (pugi::xml_node part = node.first_child(); part; part = part.next_sibling())
    {
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata)
            text += part.value();
    }
    return text;
}

std::string CMarkupSTL::GetData() const
{
    return m_main ? TextOf(m_main) : "";
}

std::string CMarkupSTL::GetChildData() const
{
    return m_child ? TextOf(m_child) : "";
}

bool CMarkupSTL::SetText(pugi::xml_node node, const char* data)
{
    // No text node is made for empty data, and that counts as success.
    if (data == nullptr || *data == '\0')
        return true;
    return node.append_child(pugi::node_pcdata).set_value(data);
}

bool CMarkupSTL::AddElem(const char* name, const char* data)
{
    if (name == nullptr || *name == '\0')
        return false;
    // Only at document level, where a single root element is allowed.
    if (m_parent == m_doc && m_doc.document_element())
        return false;
    // With the main position on a in a, b, adding x gives a, x, b. Without one, x goes last, which
    // puts a new root after a declaration.
    pugi::xml_node added = m_main ? m_parent.insert_child_after(name, m_main) : m_parent.append_child(name);
    if (!added)
        return false;
    m_main = added;
    m_child = pugi::xml_node();
    return SetText(added, data);
}

bool CMarkupSTL::AddElem(const char* name, int data)
{
    return AddElem(name, std::to_string(data).c_str());
}

bool CMarkupSTL::AddChildElem(const char* name, const char* data)
{
    if (!m_main || name == nullptr || *name == '\0')
        return false;
    // The same rule one level down; since the new child becomes the position, repeated calls
    // append in call order.
    pugi::xml_node added = m_child ? m_main.insert_child_after(name, m_child) : m_main.append_child(name);
    if (!added)
        return false;
    m_child = added;
    return SetText(added, data);
}

bool CMarkupSTL::AddChildElem(const char* name, int data)
{
    return AddChildElem(name, std::to_string(data).c_str());
}

namespace
{
bool SetAttribute(pugi::xml_node node, const char* name, const char* value)
{
    // An empty node means that the main or child position is not set.
    if (!node || name == nullptr || *name == '\0')
        return false;
    // Reusing an existing attribute keeps its name from occurring twice in the element.
    pugi::xml_attribute attr = node.attribute(name);
    if (!attr)
        attr = node.append_attribute(name);
    return attr.set_value(value ? value : "");
}
} // namespace

bool CMarkupSTL::AddAttrib(const char* name, const char* value)
{
    return SetAttribute(m_main, name, value);
}

bool CMarkupSTL::AddAttrib(const char* name, int value)
{
    return AddAttrib(name, std::to_string(value).c_str());
}

bool CMarkupSTL::AddChildAttrib(const char* name, const char* value)
{
    return SetAttribute(m_child, name, value);
}

bool CMarkupSTL::AddChildAttrib(const char* name, int value)
{
    return AddChildAttrib(name, std::to_string(value).c_str());
}
